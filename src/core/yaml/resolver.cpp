// Implicit typing of plain YAML scalars. Each matcher is a hand-written, anchored form of one
// of PyYAML's implicit resolver patterns; the resolvers apply by the scalar's first character, in
// the order PyYAML registers them (bool, float, int, merge, null, timestamp, value, yaml).
#include "core/yaml/resolver.h"

#include <initializer_list>

namespace morvane::yaml {

namespace {

// Digits here are ASCII only, so a code point from another script's digits never counts toward a
// number or timestamp.
bool is_digit(Py_UCS4 ch) { return ch >= '0' && ch <= '9'; }
bool is_digit_or_underscore(Py_UCS4 ch) { return is_digit(ch) || ch == '_'; }
bool is_sign(Py_UCS4 ch) { return ch == '-' || ch == '+'; }

// The whole text must equal the word: the cast keeps code units above 0x7F from matching a
// negative char, and the final check rejects a longer text, so "nope" does not equal "no".
template <typename Char>
bool equals(const Text<Char> &text, const char *word) {
    Py_ssize_t i = 0;
    for (; word[i]; ++i)
        if (i >= text.size || text[i] != static_cast<unsigned char>(word[i])) return false;
    return i == text.size;
}

template <typename Char>
bool equals_any(const Text<Char> &text, std::initializer_list<const char *> words) {
    for (const char *word : words)
        if (equals(text, word)) return true;
    return false;
}

/// Length of the run of digits starting at `at`.
template <typename Char>
Py_ssize_t digit_run(const Text<Char> &text, Py_ssize_t at) {
    Py_ssize_t end = at;
    while (end < text.size && is_digit(text[end])) ++end;
    return end - at;
}

/// Skips sexagesimal groups `(:[0-5]?[0-9])+` from `at`; returns the end or -1 when malformed.
template <typename Char>
Py_ssize_t skip_sexagesimal(const Text<Char> &text, Py_ssize_t at) {
    if (at >= text.size || text[at] != ':') return -1;
    while (at < text.size && text[at] == ':') {
        ++at;
        Py_ssize_t run = digit_run(text, at);
        if (run == 2 && text[at] > '5') return -1;
        if (run != 1 && run != 2) return -1;
        at += run;
    }
    return at;
}

/// Skips an optional exponent `[eE][-+][0-9]+` at `at`; returns where the match ends.
template <typename Char>
Py_ssize_t skip_exponent(const Text<Char> &text, Py_ssize_t at) {
    // At least three characters must remain; otherwise `at` comes back unchanged. Callers compare
    // the result with the size, so "1.0e+" stops at 'e' and fails.
    if (at + 2 < text.size && (text[at] == 'e' || text[at] == 'E') && is_sign(text[at + 1]) &&
        is_digit(text[at + 2]))
        return at + 2 + digit_run(text, at + 2);
    return at;
}

template <typename Char>
bool is_bool(const Text<Char> &text) {
    switch (text.size) {  // the words by length: most texts have none to compare with
        case 2: return equals_any(text, {"no", "No", "NO", "on", "On", "ON"});
        case 3: return equals_any(text, {"yes", "Yes", "YES", "off", "Off", "OFF"});
        case 4: return equals_any(text, {"true", "True", "TRUE"});
        case 5: return equals_any(text, {"false", "False", "FALSE"});
        default: return false;
    }
}

template <typename Char>
bool is_float(const Text<Char> &text) {
    const Py_ssize_t n = text.size;
    // Reading text[0] needs a non-empty text, which resolve_plain ensures by returning null for an
    // empty one first. The .nan form takes no sign.
    if (n == 4 && equals_any(text, {".nan", ".NaN", ".NAN"})) return true;
    Py_ssize_t at = is_sign(text[0]) ? 1 : 0;
    if (at < n && text[at] == '.') {
        // Exactly ".inf" in one of three spellings must follow the optional sign, so "-.inf" is a
        // float but "-.info" is not.
        if (at + 4 == n && (text[at + 1] == 'i' || text[at + 1] == 'I')) {
            // [-+]?\.(inf|Inf|INF)
            Py_UCS4 a = text[at + 1], b = text[at + 2], c = text[at + 3];
            if ((a == 'i' && b == 'n' && c == 'f') || (a == 'I' && b == 'n' && c == 'f') ||
                (a == 'I' && b == 'N' && c == 'F'))
                return true;
        }
        // \.[0-9][0-9_]*([eE][-+][0-9]+)?  (no sign)
        if (at != 0 || at + 1 >= n || !is_digit(text[at + 1])) return false;
        Py_ssize_t end = at + 2;
        while (end < n && is_digit_or_underscore(text[end])) ++end;
        return skip_exponent(text, end) == n;
    }
    if (at >= n || !is_digit(text[at])) return false;
    Py_ssize_t end = at + 1;
    while (end < n && is_digit_or_underscore(text[end])) ++end;
    // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*  (no exponent) or
    // [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
    bool sexagesimal = end < n && text[end] == ':';
    // skip_sexagesimal returns -1 on a malformed group, and the next check rejects that.
    if (sexagesimal) end = skip_sexagesimal(text, end);
    // Both integer-part forms need a dot, so "12" is left to is_int. For "1:30.5", the groups end
    // at 4 on '.', and the fraction runs to the size.
    if (end < 0 || end >= n || text[end] != '.') return false;
    ++end;
    while (end < n && is_digit_or_underscore(text[end])) ++end;
    // The fraction may be empty ("1." is a float). Only the non-sexagesimal form may take an
    // exponent, so "1:30.5e+3" fails.
    return end == n || (!sexagesimal && skip_exponent(text, end) == n);
}

template <typename Char>
bool is_int(const Text<Char> &text) {
    const Py_ssize_t n = text.size;
    Py_ssize_t at = is_sign(text[0]) ? 1 : 0;
    if (at >= n || !is_digit(text[at])) return false;
    auto all_from = [&](Py_ssize_t from, auto accept) {
        if (from >= n) return false;
        for (Py_ssize_t i = from; i < n; ++i)
            if (!accept(text[i])) return false;
        return true;
    };
    // A leading zero picks the base: "0" alone, lowercase "0b" binary, "0x" hexadecimal, or else
    // octal digits. all_from rejects an empty remainder, so "0x" is a string, and "0:30" fails
    // because ':' is not octal.
    if (text[at] == '0') {
        if (at + 1 == n) return true;
        if (text[at + 1] == 'b') return all_from(at + 2, [](Py_UCS4 c) { return c == '0' || c == '1' || c == '_'; });
        if (text[at + 1] == 'x')
            return all_from(at + 2, [](Py_UCS4 c) {
                return is_digit_or_underscore(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
        return all_from(at + 1, [](Py_UCS4 c) { return (c >= '0' && c <= '7') || c == '_'; });
    }
    Py_ssize_t end = at + 1;
    while (end < n && is_digit_or_underscore(text[end])) ++end;
    if (end == n) return true;
    // After the first digit run, only sexagesimal groups may follow: "190:20:30" is an int, "1:60"
    // is not.
    return skip_sexagesimal(text, end) == n;
}

template <typename Char>
bool is_timestamp(const Text<Char> &text) {
    const Py_ssize_t n = text.size;
    auto digits_at = [&](Py_ssize_t at, Py_ssize_t count) {
        if (at + count > n) return false;
        for (Py_ssize_t i = at; i < at + count; ++i)
            if (!is_digit(text[i])) return false;
        return true;
    };
    // Every timestamp form starts with four digits and '-'. digits_at checks bounds, and n < 5
    // guards the read of text[4].
    if (!digits_at(0, 4) || n < 5 || text[4] != '-') return false;
    // [0-9]{4}-[0-9]{2}-[0-9]{2}
    if (n == 10 && digits_at(5, 2) && text[7] == '-' && digits_at(8, 2)) return true;
    // [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?
    //     ([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?
    Py_ssize_t at = 5;
    Py_ssize_t run = digit_run(text, at);
    if (run < 1 || run > 2) return false;
    at += run;
    if (at >= n || text[at] != '-') return false;
    ++at;
    run = digit_run(text, at);
    if (run < 1 || run > 2) return false;
    at += run;
    if (at >= n) return false;
    // Exactly one 'T' or 't', or a run of spaces and tabs, separates the date from the time.
    if (text[at] == 'T' || text[at] == 't') {
        ++at;
    } else if (text[at] == ' ' || text[at] == '\t') {
        while (at < n && (text[at] == ' ' || text[at] == '\t')) ++at;
    } else {
        return false;
    }
    run = digit_run(text, at);
    if (run < 1 || run > 2) return false;
    at += run;
    // Minutes and seconds are exactly two digits. Adding 3 skips the ':' and both digits.
    if (at >= n || text[at] != ':' || digit_run(text, at + 1) != 2) return false;
    at += 3;
    if (at >= n || text[at] != ':' || digit_run(text, at + 1) != 2) return false;
    at += 3;
    // The fraction's digits may be empty, so "…:43." still matches.
    if (at < n && text[at] == '.') {
        ++at;
        at += digit_run(text, at);
    }
    if (at == n) return true;
    while (at < n && (text[at] == ' ' || text[at] == '\t')) ++at;
    // Blanks with no zone after them fail: the zone is optional only without them.
    if (at >= n) return false;
    if (text[at] == 'Z') return at + 1 == n;
    if (!is_sign(text[at])) return false;
    ++at;
    run = digit_run(text, at);
    if (run < 1 || run > 2) return false;
    at += run;
    if (at == n) return true;
    // "2001-12-14 21:59:43.10 -5" ends at the hour of the offset; "-05:30" needs exactly two
    // digits after ':' to reach the end.
    return text[at] == ':' && digit_run(text, at + 1) == 2 && at + 3 == n;
}

}  // namespace

template <typename Char>
ImplicitType resolve_plain(const Text<Char> &text) {
    // An empty plain scalar reads as null.
    if (text.size == 0) return ImplicitType::null;
    Py_UCS4 first = text[0];
    switch (first) {
        case 'y': case 'Y': case 'n': case 'N': case 't': case 'T': case 'f': case 'F': case 'o': case 'O':
            // Booleans are tried before null, so "No" is a boolean, and only four-letter n/N words
            // can be null.
            if (is_bool(text)) return ImplicitType::boolean;
            if ((first == 'n' || first == 'N') && text.size == 4 && equals_any(text, {"null", "Null", "NULL"}))
                return ImplicitType::null;
            return ImplicitType::string;
        case '~': return text.size == 1 ? ImplicitType::null : ImplicitType::string;
        case '<': return equals(text, "<<") ? ImplicitType::merge : ImplicitType::string;
        case '=': return text.size == 1 ? ImplicitType::value : ImplicitType::string;
        case '!': case '&': case '*': return text.size == 1 ? ImplicitType::yaml : ImplicitType::string;
        case '.': return is_float(text) ? ImplicitType::real : ImplicitType::string;
        case '-': case '+':
            // Float comes before int. A lone "-" fails both, because each needs a digit or dot
            // after the sign.
            if (is_float(text)) return ImplicitType::real;
            return is_int(text) ? ImplicitType::integer : ImplicitType::string;
        default:
            // Only a digit start can be a timestamp. "2001-12-14" fails is_float and is_int at the
            // '-', then matches as a timestamp.
            if (!is_digit(first)) return ImplicitType::string;
            if (is_float(text)) return ImplicitType::real;
            if (is_int(text)) return ImplicitType::integer;
            return is_timestamp(text) ? ImplicitType::timestamp : ImplicitType::string;
    }
}

// resolve_plain is defined only in this file, so these three storage widths are the only ones
// other files can link against.
template ImplicitType resolve_plain(const Text<Py_UCS1> &);
template ImplicitType resolve_plain(const Text<Py_UCS2> &);
template ImplicitType resolve_plain(const Text<Py_UCS4> &);

}  // namespace morvane::yaml
