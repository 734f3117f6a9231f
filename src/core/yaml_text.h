// Views of interpreter strings by code unit width, and UTF-8 output, shared by the YAML engine.
#pragma once

#include "core/py.h"

#include <string>

namespace morvane::yaml {

/// The code points of a str in its own storage width (Py_UCS1, Py_UCS2 or Py_UCS4), or of an ASCII buffer.
template <typename Char>
struct Text {
    const Char *data;
    Py_ssize_t size;
    bool ascii;

    Py_UCS4 operator[](Py_ssize_t index) const { return data[index]; }
};

/// Calls `visit(Text<Char>)` with the view of `text` (a str) in its storage width.
template <typename Visit>
decltype(auto) visit_text(PyObject *text, Visit &&visit) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) throw py::error_already_set();
#endif
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return visit(Text<Py_UCS1>{PyUnicode_1BYTE_DATA(text), size, PyUnicode_IS_ASCII(text) != 0});
        case PyUnicode_2BYTE_KIND:
            return visit(Text<Py_UCS2>{PyUnicode_2BYTE_DATA(text), size, false});
        default:
            return visit(Text<Py_UCS4>{PyUnicode_4BYTE_DATA(text), size, false});
    }
}

/// True for the characters that YAML reads as line breaks.
inline bool is_yaml_break(Py_UCS4 ch) { return ch == '\n' || ch == 0x85 || ch == 0x2028 || ch == 0x2029; }

/// True for the characters that PyYAML's reader accepts in a stream.
inline bool is_yaml_printable(Py_UCS4 ch) {
    return ch == '\t' || ch == '\n' || ch == '\r' || (ch >= 0x20 && ch <= 0x7E) || ch == 0x85 ||
           (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) || (ch >= 0x10000 && ch <= 0x10FFFF);
}

/// Appends one code point as UTF-8 (surrogates are encoded as they are).
void append_utf8(std::string &out, Py_UCS4 ch);

/// Appends the code points [start, end) of `text` as UTF-8.
template <typename Char>
void append_range(std::string &out, const Text<Char> &text, Py_ssize_t start, Py_ssize_t end) {
    if (start >= end) return;
    if (text.ascii) {
        out.append(reinterpret_cast<const char *>(text.data + start), static_cast<size_t>(end - start));
        return;
    }
    size_t bytes = 0;
    for (Py_ssize_t i = start; i < end; ++i) {
        Py_UCS4 ch = text.data[i];
        bytes += ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    }
    size_t at = out.size();
    out.resize(at + bytes);
    char *write = &out[at];
    for (Py_ssize_t i = start; i < end; ++i) {
        Py_UCS4 ch = text.data[i];
        if (ch < 0x80) {
            *write++ = static_cast<char>(ch);
        } else if (ch < 0x800) {
            *write++ = static_cast<char>(0xC0 | (ch >> 6));
            *write++ = static_cast<char>(0x80 | (ch & 0x3F));
        } else if (ch < 0x10000) {
            *write++ = static_cast<char>(0xE0 | (ch >> 12));
            *write++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            *write++ = static_cast<char>(0x80 | (ch & 0x3F));
        } else {
            *write++ = static_cast<char>(0xF0 | (ch >> 18));
            *write++ = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
            *write++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            *write++ = static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
}

/// The UTF-8 bytes of a str; lone surrogates pass through encoded as they are.
std::string utf8_of(py::handle text);

/// The UTF-8 bytes of a str without copying, valid while `text` lives; lone surrogates raise.
std::string_view utf8_view(py::handle text);

/// A str from UTF-8 bytes (as produced by utf8_of or the emitter).
py::str str_of(const std::string &utf8);

}  // namespace morvane::yaml
