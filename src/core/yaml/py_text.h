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

/// `data.decode()` of a bytes object: its str, with the interpreter's error for bytes that are
/// not UTF-8.
py::str decoded_bytes(py::handle data);

}  // namespace morvane::yaml
