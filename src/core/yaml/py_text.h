// Interpreter strings and the YAML engine's UTF-8 buffers: views by storage width and conversions.
#pragma once

#include "core/function/py.h"
#include "core/yaml/text.h"

#include <string>
#include <string_view>

namespace morvane::yaml {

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

/// The UTF-8 bytes of a str; lone surrogates pass through encoded as they are.
std::string utf8_of(py::handle text);

/// The UTF-8 bytes of a str without copying, valid while `text` lives; lone surrogates raise.
std::string_view utf8_view(py::handle text);

/// A str from UTF-8 bytes (as produced by utf8_of or the emitter).
py::str str_of(std::string_view utf8);

/// What a str built from UTF-8 pieces needs to know of them beforehand: how many of their bytes
/// continue a character (the rest each start one) and their largest byte (which tells the width
/// of the largest character).
struct Utf8Tally {
    size_t continuations = 0;
    unsigned char largest = 0;

    void add(std::string_view utf8);
};

/// A str of a length and width known beforehand (see Utf8Tally), written from pieces of UTF-8
/// straight into its own storage: the pieces are never joined into one buffer first.
class StrBuilder {
public:
    /// Room for `characters` characters of UTF-8 whose largest byte is `largest_byte`; none where
    /// no well-formed UTF-8 has that largest byte (every append then fails).
    StrBuilder(size_t characters, unsigned char largest_byte);
    /// Appends UTF-8 (surrogates allowed); false, and the builder gives no str, where the piece is
    /// not well-formed or does not fit.
    bool append(std::string_view utf8);
    /// The str once exactly filled; else null.
    py::object finish();

private:
    template <typename Unit>
    bool append_units(const unsigned char *p, const unsigned char *end, Unit *units);

    py::object text_;
    int kind_ = 0;  ///< 0 for ASCII, else the str's kind
    void *data_ = nullptr;
    size_t written_ = 0, size_ = 0;
};

/// `data.decode()` of a bytes object: its str, with the interpreter's error for bytes that are
/// not UTF-8.
py::str decoded_bytes(py::handle data);

}  // namespace morvane::yaml
