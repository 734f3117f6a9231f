// Views of interpreter string storage by code unit width, and the UTF-8 layer of the YAML engine.
#pragma once

#include <Python.h>

#include <cstdint>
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

/// Well-formed UTF-8 bytes of a text that holds characters beyond ASCII, with their count.
struct Utf8Text {
    const char *data;
    size_t size;        ///< bytes
    size_t characters;  ///< code points
};

/// UTF-8 bytes seen as code units of one byte: the implicit YAML types are all spelt in ASCII,
/// so a byte of a multi-byte character never matches where a code point would not.
inline Text<Py_UCS1> bytes_text(const char *data, size_t size) {
    return Text<Py_UCS1>{reinterpret_cast<const Py_UCS1 *>(data), static_cast<Py_ssize_t>(size), false};
}

/// True for the characters that YAML reads as line breaks.
/// A text for one line of output (a problem line, an end-of-line comment): its line breaks written
/// as `\n` and `\r`, so that nothing it holds starts a line of its own.
inline std::string on_one_line(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

inline bool is_yaml_break(Py_UCS4 ch) { return ch == '\n' || ch == 0x85 || ch == 0x2028 || ch == 0x2029; }

/// True for the characters that PyYAML's reader accepts in a stream.
inline bool is_yaml_printable(Py_UCS4 ch) {
    return ch == '\t' || ch == '\n' || ch == '\r' || (ch >= 0x20 && ch <= 0x7E) || ch == 0x85 ||
           (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) || (ch >= 0x10000 && ch <= 0x10FFFF);
}

/// Writes one code point as UTF-8 at `out` (room for four bytes; surrogates are encoded as they
/// are); returns the end of what it wrote.
inline char *encode_utf8(char *out, Py_UCS4 ch) {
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
    return out;
}

/// Appends one code point as UTF-8.
inline void append_utf8(std::string &out, Py_UCS4 ch) {
    char buffer[4];
    out.append(buffer, static_cast<size_t>(encode_utf8(buffer, ch) - buffer));
}

/// Writes the code points [start, end) of `text` as UTF-8 at `out`, which has room for
/// utf8_room(text, end - start) bytes; returns the end of what it wrote.
template <typename Char>
char *encode_utf8(char *out, const Text<Char> &text, Py_ssize_t start, Py_ssize_t end) {
    if (sizeof(Char) == 1 && text.ascii) {
        if (start < end) std::memcpy(out, text.data + start, static_cast<size_t>(end - start));
        return out + (end > start ? end - start : 0);
    }
    for (Py_ssize_t i = start; i < end; ++i) out = encode_utf8(out, text.data[i]);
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

/// True for the bytes that continue a multi-byte UTF-8 sequence.
inline bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

/// Decodes the UTF-8 sequence of a non-ASCII character at [at, end) into `ch`; returns its length,
/// or 0 for a malformed, truncated or overlong sequence or one beyond U+10FFFF. Surrogates pass.
inline int decode_utf8(const unsigned char *at, const unsigned char *end, Py_UCS4 &ch) {
    const unsigned char lead = at[0];
    // The usual three-byte characters (U+1000..U+FFFF) first: they have no overlong form to rule out.
    if (lead > 0xE0 && lead < 0xF0 && end - at >= 3 && is_utf8_continuation(at[1]) && is_utf8_continuation(at[2])) {
        ch = ((lead & 0x0F) << 12) | ((at[1] & 0x3F) << 6) | (at[2] & 0x3F);
        return 3;
    }
    const int length = lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || end - at < length) return 0;
    for (int i = 1; i < length; ++i)
        if (!is_utf8_continuation(at[i])) return 0;
    if (length == 2) {
        ch = ((lead & 0x1F) << 6) | (at[1] & 0x3F);
    } else if (length == 3) {
        if (lead == 0xE0 && at[1] < 0xA0) return 0;  // overlong
        ch = ((lead & 0x0F) << 12) | ((at[1] & 0x3F) << 6) | (at[2] & 0x3F);
    } else {
        if ((lead == 0xF0 && at[1] < 0x90) || (lead == 0xF4 && at[1] >= 0x90)) return 0;  // overlong, too large
        ch = ((lead & 0x07) << 18) | ((at[1] & 0x3F) << 12) | ((at[2] & 0x3F) << 6) | (at[3] & 0x3F);
    }
    return length;
}

/// decode_utf8 as a strict decoder takes it (bytes.decode()): surrogates are refused too.
inline int decode_utf8_strict(const unsigned char *at, const unsigned char *end, Py_UCS4 &ch) {
    const int length = decode_utf8(at, end, ch);
    return length == 0 || (ch >= 0xD800 && ch <= 0xDFFF) ? 0 : length;
}

/// Decodes the non-ASCII character at `at` of UTF-8 already found well-formed; returns its length.
inline int decode_valid_utf8(const unsigned char *at, Py_UCS4 &ch) {
    const unsigned char lead = at[0];
    if (lead < 0xE0) {
        ch = ((lead & 0x1F) << 6) | (at[1] & 0x3F);
        return 2;
    }
    if (lead < 0xF0) {
        ch = ((lead & 0x0F) << 12) | ((at[1] & 0x3F) << 6) | (at[2] & 0x3F);
        return 3;
    }
    ch = ((lead & 0x07) << 18) | ((at[1] & 0x3F) << 12) | ((at[2] & 0x3F) << 6) | (at[3] & 0x3F);
    return 4;
}

/// The length of the well-formed UTF-8 sequence of a non-ASCII character at [at, end), as a strict
/// decoder (bytes.decode()) takes it; 0 for a malformed, truncated, overlong or surrogate sequence
/// or one beyond U+10FFFF. The common leads of two- and three-byte characters are checked directly.
inline int strict_utf8_length(const unsigned char *at, const unsigned char *end) {
    const unsigned char lead = at[0];
    if (lead >= 0xC2 && lead < 0xE0)
        return end - at >= 2 && is_utf8_continuation(at[1]) ? 2 : 0;
    if (lead > 0xE0 && lead < 0xF0 && lead != 0xED)
        return end - at >= 3 && is_utf8_continuation(at[1]) && is_utf8_continuation(at[2]) ? 3 : 0;
    Py_UCS4 ch = 0;
    return decode_utf8_strict(at, end, ch);
}


}  // namespace morvane::yaml
