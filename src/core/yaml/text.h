// Views of interpreter strings by code unit width, and UTF-8 output, shared by the YAML engine.
#pragma once

#include "core/function/py.h"

#include <cstring>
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

/// Writes the code points [start, end) of `text` as UTF-8 at `out`, which has room for four bytes
/// a code point (one for ASCII text); returns the end of what it wrote.
template <typename Char>
char *encode_utf8(char *out, const Text<Char> &text, Py_ssize_t start, Py_ssize_t end) {
    if (sizeof(Char) == 1 && text.ascii) {
        if (start < end) std::memcpy(out, text.data + start, static_cast<size_t>(end - start));
        return out + (end > start ? end - start : 0);
    }
    for (Py_ssize_t i = start; i < end; ++i) {
        Py_UCS4 ch = text.data[i];
        if (ch < 0x80) {
            *out++ = static_cast<char>(ch);
        } else if (ch < 0x800) {
            *out++ = static_cast<char>(0xC0 | (ch >> 6));
            *out++ = static_cast<char>(0x80 | (ch & 0x3F));
        } else if (ch < 0x10000) {
            *out++ = static_cast<char>(0xE0 | (ch >> 12));
            *out++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (ch & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | (ch >> 18));
            *out++ = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

/// The room that encode_utf8 needs for `count` code points of `text`.
template <typename Char>
size_t utf8_room(const Text<Char> &text, Py_ssize_t count) {
    return static_cast<size_t>(count) * (sizeof(Char) == 1 && text.ascii ? 1 : sizeof(Char) == 1 ? 2 : sizeof(Char) == 2 ? 3 : 4);
}

/// Appends the code points [start, end) of `text` as UTF-8.
template <typename Char>
void append_range(std::string &out, const Text<Char> &text, Py_ssize_t start, Py_ssize_t end) {
    if (start >= end) return;
    size_t at = out.size();
    out.resize(at + utf8_room(text, end - start));
    char *stop = encode_utf8(&out[at], text, start, end);
    out.resize(static_cast<size_t>(stop - out.data()));
}

/// The UTF-8 bytes of a str; lone surrogates pass through encoded as they are.
std::string utf8_of(py::handle text);

/// The UTF-8 bytes of a str without copying, valid while `text` lives; lone surrogates raise.
std::string_view utf8_view(py::handle text);

/// A str from UTF-8 bytes (as produced by utf8_of or the emitter).
py::str str_of(std::string_view utf8);

}  // namespace morvane::yaml
