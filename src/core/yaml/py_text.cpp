// UTF-8 conversions between interpreter strings and the YAML engine's byte buffers.
#include "core/yaml/py_text.h"

#include <cstdint>
#include <cstring>

namespace morvane::yaml {

std::string utf8_of(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected str, got " + std::string(Py_TYPE(text.ptr())->tp_name));
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data) return std::string(data, static_cast<size_t>(size));
    PyErr_Clear();
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string_view utf8_view(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected str, got " + std::string(Py_TYPE(text.ptr())->tp_name));
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string_view(data, static_cast<size_t>(size));
}

namespace {

/// Decodes UTF-8 (surrogates allowed) into `out`, which has room for `count` characters; false,
/// with `out` partly written, when a sequence is not whole and well-formed.
bool decode_utf8(const unsigned char *p, const unsigned char *end, Py_UCS4 *out, size_t count) {
    Py_UCS4 *const out_end = out + count;
    while (p < end) {
        while (end - p >= 8 && out_end - out >= 8) {  // runs of ASCII, eight bytes at a time
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ULL) break;
            for (int i = 0; i < 8; ++i) out[i] = p[i];
            p += 8;
            out += 8;
        }
        if (p >= end) break;
        if (out == out_end) return false;
        const unsigned char c = *p;
        if (c < 0x80) {
            *out++ = c;
            p += 1;
            continue;
        }
        const int length = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || end - p < length) return false;
        for (int i = 1; i < length; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        if (length == 2) {
            *out++ = ((c & 0x1F) << 6) | (p[1] & 0x3F);
        } else if (length == 3) {
            if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
            *out++ = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        } else {
            if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return false;  // overlong, too large
            *out++ = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        }
        p += length;
    }
    return out == out_end;
}

}  // namespace

// The interpreter's decoder starts narrow and widens at the first wider character, copying what it
// has: a long text with characters beyond U+FFFF ends up in a four-byte str after passing through
// a one-byte and a two-byte buffer, the last two held at once. Such a text is allocated once, at
// its width, and decoded here; narrower texts keep the interpreter's fast decoder.
py::str str_of(std::string_view utf8) {
    const auto *begin = reinterpret_cast<const unsigned char *>(utf8.data());
    const auto *end = begin + utf8.size();
    unsigned char largest = 0;
    for (const unsigned char *p = begin; p < end; ++p) largest = *p > largest ? *p : largest;
    if (largest >= 0xF0 && largest < 0xF5) {  // a character beyond U+FFFF, if the text is well-formed
        size_t continuations = 0;
        for (const unsigned char *p = begin; p < end; ++p) continuations += (*p & 0xC0) == 0x80;
        const size_t count = utf8.size() - continuations;
        py::object text = py::reinterpret_steal<py::object>(PyUnicode_New(static_cast<Py_ssize_t>(count), 0x10FFFF));
        if (!text) throw py::error_already_set();
        if (decode_utf8(begin, end, PyUnicode_4BYTE_DATA(text.ptr()), count)) return py::reinterpret_steal<py::str>(text.release());
    }
    PyObject *text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace morvane::yaml
