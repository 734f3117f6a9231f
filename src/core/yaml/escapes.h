// The escapes of double-quoted YAML scalars: one table for every reader and writer of them.
#pragma once

#include "core/yaml/text.h"

#include <cstddef>

namespace morvane::yaml {

/// A backslash escape of one character: `\name` stands for `code`.
struct NamedEscape {
    char name;
    Py_UCS4 code;
    bool written;  ///< the escape a writer uses for `code` (readers also take the others)
};

/// PyYAML's escapes, as its scanner reads them and its emitter writes them.
inline constexpr NamedEscape NAMED_ESCAPES[] = {
    {'0', 0x00, true},   {'a', 0x07, true},    {'b', 0x08, true},    {'t', 0x09, true},   {'\t', 0x09, false},
    {'n', 0x0A, true},   {'v', 0x0B, true},    {'f', 0x0C, true},    {'r', 0x0D, true},   {'e', 0x1B, true},
    {' ', 0x20, false},  {'"', '"', true},     {'\\', '\\', true},   {'/', '/', false},   {'N', 0x85, true},
    {'_', 0xA0, true},   {'L', 0x2028, true},  {'P', 0x2029, true},
};

/// Written as it is inside double quotes (with allow_unicode): everything else is escaped.
inline bool is_raw_in_double_quotes(Py_UCS4 ch) {
    if (ch == '"' || ch == '\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 || ch == 0xFEFF) return false;
    return (ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD);
}

/// The character that `\name` stands for; -1 when `name` does not name one.
inline long unescape_named(Py_UCS4 name) {
    for (const NamedEscape &escape : NAMED_ESCAPES)
        if (static_cast<Py_UCS4>(static_cast<unsigned char>(escape.name)) == name) return static_cast<long>(escape.code);
    return -1;
}

/// The name written after the backslash for `code`; 0 when `code` is written as a hexadecimal escape.
inline char escape_name(Py_UCS4 code) {
    for (const NamedEscape &escape : NAMED_ESCAPES)
        if (escape.written && escape.code == code) return escape.name;
    return 0;
}

/// The number of hexadecimal digits after `\x`, `\u` or `\U`; 0 for any other escape.
inline int hex_escape_digits(Py_UCS4 name) { return name == 'x' ? 2 : name == 'u' ? 4 : name == 'U' ? 8 : 0; }

/// The value of a hexadecimal digit, either case; -1 for any other character.
inline int hex_digit_value(Py_UCS4 ch) {
    if (ch >= '0' && ch <= '9') return static_cast<int>(ch - '0');
    if (ch >= 'a' && ch <= 'f') return static_cast<int>(ch - 'a' + 10);
    if (ch >= 'A' && ch <= 'F') return static_cast<int>(ch - 'A' + 10);
    return -1;
}

/// Room for the longest hexadecimal escape, `\UXXXXXXXX`.
constexpr size_t MAX_HEX_ESCAPE = 10;

/// Writes the escape of `code` with upper-case digits at `out` (MAX_HEX_ESCAPE bytes of room):
/// `\xXX` up to U+00FF, `\uXXXX` up to U+FFFF, else `\UXXXXXXXX`; returns its length.
inline size_t write_hex_escape(char *out, Py_UCS4 code) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    const int digits = code <= 0xFF ? 2 : code <= 0xFFFF ? 4 : 8;
    out[0] = '\\';
    out[1] = digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
    for (int i = 0; i < digits; ++i) out[2 + i] = DIGITS[(code >> (4 * (digits - 1 - i))) & 0xF];
    return static_cast<size_t>(digits + 2);
}

/// Writes the escape a double-quoted scalar uses for `code` at `out` (MAX_HEX_ESCAPE bytes of
/// room): its name where it has one, else its hexadecimal form; returns its length.
inline size_t write_escape(char *out, Py_UCS4 code) {
    if (char name = escape_name(code)) {
        out[0] = '\\';
        out[1] = name;
        return 2;
    }
    return write_hex_escape(out, code);
}

}  // namespace morvane::yaml
