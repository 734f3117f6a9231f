// Plain scalar resolution of the native YAML loader. The matchers accept exactly the strings that
// PyYAML's implicit resolver expressions accept, and the builders follow SafeConstructor.
#include "core/yaml_load_scalar.h"

#include "core/yaml_load_scanner.h"

#include <datetime.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace morvane::yaml_load {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_underscore(char c) { return is_digit(c) || c == '_'; }
bool is_hex_or_underscore(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
}
bool has_sign(std::string_view v) { return !v.empty() && (v[0] == '-' || v[0] == '+'); }

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> choices) {
    for (std::string_view choice : choices)
        if (v == choice) return true;
    return false;
}

// Returns the first index at or after i whose character `accept` rejects, or v.size(); an i
// already at or past the end comes back unchanged. Example: skip_while("12_3a", 0,
// is_digit_or_underscore) stops at 4, on the 'a'.
std::size_t skip_while(std::string_view v, std::size_t i, bool (*accept)(char)) {
    while (i < v.size() && accept(v[i])) ++i;
    return i;
}

// `(?:[eE][-+][0-9]+)?$` from position i.
bool exponent_then_end(std::string_view v, std::size_t i) {
    // Reaching the end right here is what makes the exponent optional. "1.5e+" fails below because
    // no digit follows the sign, so end stays at i + 2.
    if (i == v.size()) return true;
    if (v[i] != 'e' && v[i] != 'E') return false;
    if (i + 1 >= v.size() || (v[i + 1] != '-' && v[i + 1] != '+')) return false;
    std::size_t end = skip_while(v, i + 2, is_digit);
    return end > i + 2 && end == v.size();
}

// `(?::[0-5]?[0-9])+` from position i, followed by one of `followers` or by the end when
// `end_allowed`; returns the position after the groups, or npos.
std::size_t sexagesimal_groups(std::string_view v, std::size_t i, char follower, bool end_allowed) {
    // Worked example: v = "1:30:59.5", i = 1, follower '.': ":30" moves i to 4, where the ':'
    // continues the loop; ":59" moves i to 7, where '.' ends it, and 7 is returned. For "1:75" the
    // '7' is above '5', so only one digit is taken, and the following '5' is neither ':' nor the
    // follower, giving npos.
    std::size_t groups = 0;
    while (i < v.size() && v[i] == ':') {
        std::size_t j = i + 1;
        if (j < v.size() && is_digit(v[j])) {
            // Two digits when the first is 0-5 and a second one follows, else one.
            if (v[j] <= '5' && j + 1 < v.size() && is_digit(v[j + 1])) j += 2;
            else j += 1;
        } else {
            return std::string_view::npos;
        }
        i = j;
        ++groups;
        // Only integers pass end_allowed, so "1:30" ends here as an int. A float needs the
        // follower '.' after its last group.
        if (i == v.size()) return end_allowed ? i : std::string_view::npos;
        if (v[i] != ':' && v[i] != follower) return std::string_view::npos;
    }
    // If there was no ':' at i at all, there are no groups, and the result is npos.
    return groups ? i : std::string_view::npos;
}

// Only these exact spellings count, so mixed case such as "tRUE" falls through and becomes a str
// in build.
bool is_bool(std::string_view v, bool &value) {
    if (is_one_of(v, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
        value = true;
        return true;
    }
    if (is_one_of(v, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
        value = false;
        return true;
    }
    return false;
}

// The forms are tried in order: NaN, which takes no sign; signed infinity; a leading-dot number,
// which takes no sign; digits with a dot; and sexagesimal with a fraction. For example, "-.inf"
// passes through the unsigned ".inf" check, while "+.nan" is rejected because the NaN check sees
// the whole string.
bool is_float(std::string_view v) {
    if (is_one_of(v, {".nan", ".NaN", ".NAN"})) return true;
    std::size_t start = has_sign(v) ? 1 : 0;
    std::string_view unsigned_part = v.substr(start);
    if (is_one_of(unsigned_part, {".inf", ".Inf", ".INF"})) return true;
    // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?   (no sign)
    if (start == 0 && v.size() >= 2 && v[0] == '.' && is_digit(v[1]))
        if (exponent_then_end(v, skip_while(v, 2, is_digit_or_underscore))) return true;
    // Every remaining form needs a digit right after the optional sign. A value with neither '.'
    // nor ':', such as "1_000", then gets npos from sexagesimal_groups and is left to is_int.
    if (start >= v.size() || !is_digit(v[start])) return false;
    std::size_t i = skip_while(v, start + 1, is_digit_or_underscore);
    // [-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?
    if (i < v.size() && v[i] == '.' && exponent_then_end(v, skip_while(v, i + 1, is_digit_or_underscore)))
        return true;
    // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
    std::size_t after = sexagesimal_groups(v, i, '.', false);
    // With end_allowed false, a result other than npos is always below v.size(), so reading
    // v[after] stays in range. Example: "1:30.5" has groups ending at index 4 on the '.', then "5"
    // runs to the end.
    return after != std::string_view::npos && v[after] == '.' &&
           skip_while(v, after + 1, is_digit_or_underscore) == v.size();
}

// The "0b" and "0x" prefixes are checked before "0" and octal, because all of them start with '0'.
// No uppercase prefix is accepted.
bool is_int(std::string_view v) {
    std::string_view r = v.substr(has_sign(v) ? 1 : 0);
    if (r.empty() || !is_digit(r[0])) return false;
    auto rest_is = [&](std::size_t from, bool (*accept)(char)) {
        // At least one character must follow the prefix, so "0x" or "0b" alone is not an int.
        return r.size() > from && skip_while(r, from, accept) == r.size();
    };
    if (r.size() >= 2 && r[0] == '0' && r[1] == 'b')
        return rest_is(2, [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (r.size() >= 2 && r[0] == '0' && r[1] == 'x') return rest_is(2, is_hex_or_underscore);
    if (r == "0") return true;
    // A leading zero means octal. "09" fails here and, starting with a digit, goes on to
    // build_timestamp, which hands it back as a str.
    if (r[0] == '0') return rest_is(1, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    std::size_t i = skip_while(r, 1, is_digit_or_underscore);
    if (i == r.size()) return true;
    // Example: "190:20:30" has its decimal run end at 3, and the ':' groups then reach the end.
    return sexagesimal_groups(r, i, ':', true) == r.size();
}

// Filled by parse_timestamp. has_time is false for a date alone, and the tz_ fields matter only
// when tz is '+' or '-'.
struct TimestampParts {
    int year = 0, month = 0, day = 0;
    bool has_time = false;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    char tz = 0;  // 0 none, 'Z', '+' or '-'
    int tz_hour = 0, tz_minute = 0;
};

// Reads `count` to `count + optional` digits at i as a number.
bool read_digits(std::string_view v, std::size_t &i, int count, int optional, int &out) {
    // `out` receives whatever was accumulated even when too few digits were found. Reading stops
    // at the first non-digit. Example: count 1, optional 1 on "7-" reads 7, advances i by one and
    // succeeds.
    int value = 0, read = 0;
    while (read < count + optional && i < v.size() && is_digit(v[i])) {
        value = value * 10 + (v[i] - '0');
        ++i;
        ++read;
    }
    out = value;
    return read >= count;
}

bool parse_timestamp(std::string_view v, TimestampParts &t) {
    if (v.size() < 8 || !is_digit(v[0])) return false;
    std::size_t i = 0;
    if (!read_digits(v, i, 4, 0, t.year) || i >= v.size() || v[i] != '-') return false;
    ++i;
    std::size_t month_start = i;
    if (!read_digits(v, i, 1, 1, t.month) || i >= v.size() || v[i] != '-') return false;
    bool two_digit_month = i - month_start == 2;
    ++i;
    std::size_t day_start = i;
    if (!read_digits(v, i, 1, 1, t.day)) return false;
    // A date without a time needs two-digit month and day. With a time, a single digit is allowed
    // for either.
    if (i == v.size()) return two_digit_month && i - day_start == 2;  // date only: YYYY-MM-DD
    // Date and time.
    if (v[i] == 'T' || v[i] == 't') {
        ++i;
    } else if (v[i] == ' ' || v[i] == '\t') {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    } else {
        return false;
    }
    t.has_time = true;
    // The hour may have one or two digits, while minutes and seconds need exactly two.
    if (!read_digits(v, i, 1, 1, t.hour) || i >= v.size() || v[i] != ':') return false;
    ++i;
    std::size_t start = i;
    if (!read_digits(v, i, 2, 0, t.minute) || i - start != 2 || i >= v.size() || v[i] != ':') return false;
    ++i;
    start = i;
    if (!read_digits(v, i, 2, 0, t.second) || i - start != 2) return false;
    // The fraction is optional. ".5" gives taken = 1, value 5, padded to 500000. For ".1234567"
    // the seventh digit is consumed but dropped, leaving 123456.
    if (i < v.size() && v[i] == '.') {
        ++i;
        // The first six digits, zero-padded to six, are microseconds.
        int taken = 0;
        while (i < v.size() && is_digit(v[i])) {
            if (taken < 6) {
                t.microsecond = t.microsecond * 10 + (v[i] - '0');
                ++taken;
            }
            ++i;
        }
        for (; taken < 6; ++taken) t.microsecond *= 10;
    }
    // No zone means the datetime is built naive.
    if (i == v.size()) return true;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    // Whitespace after the time must lead to a zone, so trailing blanks alone are rejected.
    if (i >= v.size()) return false;
    if (v[i] == 'Z') {
        t.tz = 'Z';
        return i + 1 == v.size();
    }
    if (v[i] != '+' && v[i] != '-') return false;
    t.tz = v[i++];
    // The zone hour has one or two digits, and its minutes are optional but exactly two digits
    // when present. Example: "+5:30" gives tz_hour 5 and tz_minute 30.
    if (!read_digits(v, i, 1, 1, t.tz_hour)) return false;
    if (i == v.size()) return true;
    if (v[i] != ':') return false;
    ++i;
    start = i;
    return read_digits(v, i, 2, 0, t.tz_minute) && i - start == 2 && i == v.size();
}

// Parses the digits of `text` (no sign, no underscores) in `base` as a Python int.
py::object int_from_digits(const std::string &digits, int base, bool negative) {
    if (digits.empty()) throw Unsupported{};  // int('', base) fails in PyYAML
    // Eighteen decimal digits always fit in a long long, so this path skips the string conversion.
    // Longer or non-decimal digit strings go through PyLong_FromString. Example: "777" in base 8
    // there gives 511.
    if (base == 10 && digits.size() <= 18) {
        long long value = 0;
        for (char c : digits) value = value * 10 + (c - '0');
        return built(PyLong_FromLongLong(negative ? -value : value));
    }
    char *end = nullptr;
    py::object value = built(PyLong_FromString(digits.c_str(), &end, base));
    // Characters that PyLong_FromString did not consume mean the whole string was not a number in
    // `base`.
    if (end != digits.c_str() + digits.size()) throw Unsupported{};
    return negative ? built(PyNumber_Negative(value.ptr())) : value;
}

double parse_double(const std::string &text) {
    char *end = nullptr;
    double value = PyOS_string_to_double(text.c_str(), &end, nullptr);
    // built(nullptr) always throws here: Unsupported for ValueError or OverflowError, otherwise
    // the pending error propagates.
    if (PyErr_Occurred()) built(nullptr);
    // A partial parse, with text left after the number, is not accepted as a float.
    if (end != text.c_str() + text.size()) throw Unsupported{};
    return value;
}

}  // namespace

// Takes ownership of a new reference. A null result means a Python error is pending: value and
// overflow errors are cleared and become Unsupported, and any other error stays set and is
// rethrown.
py::object built(PyObject *object) {
    if (object) return py::reinterpret_steal<py::object>(object);
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        throw Unsupported{};
    }
    throw py::error_already_set();
}

py::object make_str(std::string_view utf8) {
    // Invalid UTF-8 raises UnicodeDecodeError, a ValueError subclass, so built turns it into
    // Unsupported.
    return built(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
}

// Dispatching on the first character means only plausible matchers run, and anything unmatched
// falls through to a str. An empty plain scalar resolves to None.
py::object PlainScalarBuilder::build(std::string_view value) {
    if (value.empty()) return py::none();
    switch (value[0]) {
        case 'y': case 'Y': case 'n': case 'N': case 't': case 'T': case 'f': case 'F': case 'o': case 'O': {
            bool truth;
            if (is_bool(value, truth)) return py::bool_(truth);
            if (is_one_of(value, {"null", "Null", "NULL"})) return py::none();
            break;
        }
        case '~':
            // Only a lone "~" is null, so "~x" stays a str.
            if (value.size() == 1) return py::none();
            break;
        case '-': case '+': case '.':
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            // Float is tried before int, so "1:30.0" is a float while "1:30" fails is_float and is
            // taken as an int.
            if (is_float(value)) return build_float(value);
            if (is_int(value)) return build_int(value);
            // Only digit-led values can be timestamps, and build_timestamp returns a str when the
            // parse fails.
            if (is_digit(value[0])) return build_timestamp(value);
            break;
        // `<<` is a merge key and `=` a value key, which the safe loader treats specially.
        case '<':
            if (value == "<<") throw Unsupported{};
            break;
        case '=':
            if (value.size() == 1) throw Unsupported{};
            break;
        default: break;
    }
    return make_str(value);
}

py::object PlainScalarBuilder::build_int(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (char c : value)
        if (c != '_') text.push_back(c);
    // Underscores are already gone here. For example, "-0b1_01" becomes "-0b101", and then "101"
    // in base 2 with negative set gives -5.
    bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+') text.erase(0, 1);
    if (text == "0") return built(PyLong_FromLong(0));
    if (text.compare(0, 2, "0b") == 0) return int_from_digits(text.substr(2), 2, negative);
    if (text.compare(0, 2, "0x") == 0) return int_from_digits(text.substr(2), 16, negative);
    // Example: "017" passes the whole text, leading zero included, in base 8, giving 15.
    if (text[0] == '0') return int_from_digits(text, 8, negative);
    if (text.find(':') == std::string::npos) return int_from_digits(text, 10, negative);
    // Sexagesimal: each part is a digit in base 60, most significant first.
    long long total = 0;
    std::size_t start = 0;
    // Each part is folded into total as total * 60 + part. For "1:30", total goes 0 → 1 → 90. An
    // overflow of long long abandons the value with Unsupported instead of wrapping.
    for (;;) {
        std::size_t colon = text.find(':', start);
        std::string_view part(text.data() + start, (colon == std::string::npos ? text.size() : colon) - start);
        if (part.size() > 18) throw Unsupported{};
        long long digit = 0;
        for (char c : part) digit = digit * 10 + (c - '0');
        if (__builtin_mul_overflow(total, 60LL, &total) || __builtin_add_overflow(total, digit, &total))
            throw Unsupported{};
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return built(PyLong_FromLongLong(negative ? -total : total));
}

py::object PlainScalarBuilder::build_float(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (char c : value)
        if (c != '_') text.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    double sign = text[0] == '-' ? -1.0 : 1.0;
    if (text[0] == '-' || text[0] == '+') text.erase(0, 1);
    if (text == ".inf") return built(PyFloat_FromDouble(sign * std::numeric_limits<double>::infinity()));
    if (text == ".nan") {
        // The NaN object is fetched from SafeConstructor.nan_value on first use and reused for
        // every later NaN built by this builder. No sign is applied to it.
        if (!nan_) nan_ = built(PyObject_GetAttrString(import_from("yaml.constructor", "SafeConstructor").ptr(), "nan_value"));
        return nan_;
    }
    // Example: "1_0.5e+2" becomes "10.5e+2" and parses to 1050.0.
    if (text.find(':') == std::string::npos) return built(PyFloat_FromDouble(sign * parse_double(text)));
    // Sexagesimal, summed from the least significant part as SafeConstructor does; 60**13 is
    // the last power that a double holds exactly.
    std::vector<double> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        parts.push_back(parse_double(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start)));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // With at most 14 parts, the largest base multiplied in is 60**13.
    if (parts.size() > 14) throw Unsupported{};
    double total = 0.0, base = 1.0;
    // Parts are summed from the last one. Example: "1:30.5" gives parts [1, 30.5], so the total is
    // 30.5 * 1 + 1 * 60 = 90.5.
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        volatile double term = *part * base;  // no fused multiply-add: Python rounds twice
        total += term;
        base *= 60.0;
    }
    return built(PyFloat_FromDouble(sign * total));
}

py::object PlainScalarBuilder::build_timestamp(std::string_view value) {
    TimestampParts t;
    if (!parse_timestamp(value, t)) return make_str(value);
    // The datetime C API is imported lazily, on the first timestamp. A failed import leaves its
    // Python error set for error_already_set.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    // Out-of-range fields such as month 13 make the constructor raise ValueError, which built
    // turns into Unsupported.
    if (!t.has_time) return built(PyDate_FromDate(t.year, t.month, t.day));
    py::object tzinfo = py::none();
    if (t.tz == 'Z') {
        tzinfo = py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
    } else if (t.tz) {
        // Example: "-5:30" gives 5 * 3600 + 30 * 60 = 19800 seconds, negated into the offset. 'Z'
        // uses the UTC singleton instead, and no zone leaves tzinfo as None.
        int seconds = t.tz_hour * 3600 + t.tz_minute * 60;
        py::object offset = built(PyDelta_FromDSU(0, t.tz == '-' ? -seconds : seconds, 0));
        tzinfo = built(PyTimeZone_FromOffset(offset.ptr()));
    }
    return built(PyDateTimeAPI->DateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                                          t.microsecond, tzinfo.ptr(), PyDateTimeAPI->DateTimeType));
}

}  // namespace morvane::yaml_load
