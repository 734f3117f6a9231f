// Plain scalars of the native YAML loader: the shared resolver decides the type, and the builders
// follow SafeConstructor.
#include "core/load/plain_scalar.h"

#include "core/load/load_scanner.h"
#include "core/yaml/py_text.h"
#include "core/yaml/resolver.h"

#include <datetime.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace morvane::yaml_load {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }


struct TimestampParts {
    int year = 0, month = 0, day = 0;
    bool has_time = false;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    char tz = 0;  // 0 none, 'Z', '+' or '-'
    int tz_hour = 0, tz_minute = 0;
};

// Reads `count` to `count + optional` digits at i as a number.
bool read_digits(std::string_view v, std::size_t &i, int count, int optional, int &out) {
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
    if (!read_digits(v, i, 1, 1, t.hour) || i >= v.size() || v[i] != ':') return false;
    ++i;
    std::size_t start = i;
    if (!read_digits(v, i, 2, 0, t.minute) || i - start != 2 || i >= v.size() || v[i] != ':') return false;
    ++i;
    start = i;
    if (!read_digits(v, i, 2, 0, t.second) || i - start != 2) return false;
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
    if (i == v.size()) return true;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i >= v.size()) return false;
    if (v[i] == 'Z') {
        t.tz = 'Z';
        return i + 1 == v.size();
    }
    if (v[i] != '+' && v[i] != '-') return false;
    t.tz = v[i++];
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
    if (base == 10 && digits.size() <= 18) {
        long long value = 0;
        for (char c : digits) value = value * 10 + (c - '0');
        return built(PyLong_FromLongLong(negative ? -value : value));
    }
    char *end = nullptr;
    py::object value = built(PyLong_FromString(digits.c_str(), &end, base));
    if (end != digits.c_str() + digits.size()) throw Unsupported{};
    return negative ? built(PyNumber_Negative(value.ptr())) : value;
}

double parse_double(const std::string &text) {
    char *end = nullptr;
    double value = PyOS_string_to_double(text.c_str(), &end, nullptr);
    if (PyErr_Occurred()) built(nullptr);
    if (end != text.c_str() + text.size()) throw Unsupported{};
    return value;
}

}  // namespace

py::object built(PyObject *object) {
    if (object) return py::reinterpret_steal<py::object>(object);
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        throw Unsupported{};
    }
    throw py::error_already_set();
}

// The scanner's texts are well-formed UTF-8 without surrogates, so the shared decoder, which
// allocates the str at its final width at once, gives what a strict decode gives. Texts of one byte
// are the interpreter's cached characters.
py::object make_str(std::string_view utf8) {
    if (utf8.size() <= 1) return built(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr));
    return yaml::str_of(utf8);
}

py::object PlainScalarBuilder::build(std::string_view value) {
    const yaml::Text<Py_UCS1> text = yaml::bytes_text(value.data(), value.size());
    switch (yaml::resolve_plain(text)) {
        case yaml::ImplicitType::string: return make_str(value);
        case yaml::ImplicitType::null: return py::none();
        case yaml::ImplicitType::boolean: return py::bool_(yaml::boolean_value(text));
        case yaml::ImplicitType::integer: return build_int(value);
        case yaml::ImplicitType::real: return build_float(value);
        case yaml::ImplicitType::timestamp: return build_timestamp(value);
        // `<<` is a merge key and `=` a value key, which the safe loader treats specially; `!`, `&`
        // and `*` never reach here as plain scalars.
        default: throw Unsupported{};
    }
}

ExplicitTag explicit_tag(std::string_view suffix) {
    static constexpr std::pair<std::string_view, ExplicitTag> TAGS[] = {
        {"str", ExplicitTag::str},   {"int", ExplicitTag::int_}, {"float", ExplicitTag::float_}, {"bool", ExplicitTag::bool_},
        {"null", ExplicitTag::null}, {"seq", ExplicitTag::seq},  {"map", ExplicitTag::map}};
    for (const auto &[name, tag] : TAGS)
        if (suffix == name) return tag;
    return ExplicitTag::none;
}

// SafeConstructor reads the scalar's text whatever its style: `!!int "12"` is 12. Texts that
// its constructors read but the implicit resolver does not type the same way (`!!int 0o7`,
// `!!float 1e5`) are left to it.
py::object PlainScalarBuilder::build_tagged(std::string_view value, ExplicitTag tag) {
    const yaml::Text<Py_UCS1> text = yaml::bytes_text(value.data(), value.size());
    switch (tag) {
        case ExplicitTag::str: return make_str(value);
        case ExplicitTag::null: return py::none();
        case ExplicitTag::bool_: {
            // bool_values[value.lower()]: any spelling of the six words.
            std::string lower;
            for (char c : value) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            if (lower == "yes" || lower == "true" || lower == "on") return py::bool_(true);
            if (lower == "no" || lower == "false" || lower == "off") return py::bool_(false);
            throw Unsupported{};
        }
        case ExplicitTag::int_:
            if (!value.empty() && yaml::resolve_plain(text) == yaml::ImplicitType::integer) return build_int(value);
            throw Unsupported{};
        case ExplicitTag::float_: {
            // float() of an integer's text, sexagesimal ones included, is that number.
            auto type = value.empty() ? yaml::ImplicitType::string : yaml::resolve_plain(text);
            if (type == yaml::ImplicitType::real || type == yaml::ImplicitType::integer) return build_float(value);
            throw Unsupported{};
        }
        default: throw Unsupported{};
    }
}

py::object PlainScalarBuilder::build_int(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (char c : value)
        if (c != '_') text.push_back(c);
    bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+') text.erase(0, 1);
    if (text == "0") return built(PyLong_FromLong(0));
    if (text.compare(0, 2, "0b") == 0) return int_from_digits(text.substr(2), 2, negative);
    if (text.compare(0, 2, "0x") == 0) return int_from_digits(text.substr(2), 16, negative);
    if (text[0] == '0') return int_from_digits(text, 8, negative);
    if (text.find(':') == std::string::npos) return int_from_digits(text, 10, negative);
    // Sexagesimal: each part is a digit in base 60, most significant first.
    long long total = 0;
    std::size_t start = 0;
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

void PlainScalarBuilder::prepare() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    // Found in sys.modules without the import machinery, which an application may have hooked;
    // imported only when it is not there.
    static PyObject *const module_name = interned_name("yaml.constructor");
    py::object constructor = loaded_module(module_name);
    if (!constructor) constructor = py::module_::import("yaml.constructor");
    nan_ = constructor.attr("SafeConstructor").attr("nan_value");
}

py::object PlainScalarBuilder::build_float(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (char c : value)
        if (c != '_') text.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    double sign = text[0] == '-' ? -1.0 : 1.0;
    if (text[0] == '-' || text[0] == '+') text.erase(0, 1);
    if (text == ".inf") return built(PyFloat_FromDouble(sign * std::numeric_limits<double>::infinity()));
    if (text == ".nan") return nan_;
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
    if (parts.size() > 14) throw Unsupported{};
    double total = 0.0, base = 1.0;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        volatile double term = *part * base;  // no fused multiply-add: Python rounds twice
        total += term;
        base *= 60.0;
    }
    return built(PyFloat_FromDouble(sign * total));
}

py::object PlainScalarBuilder::build_timestamp(std::string_view value) {
    TimestampParts t;
    if (!parse_timestamp(value, t)) throw Unsupported{};  // the resolver and this reading disagree
    if (!t.has_time) return built(PyDate_FromDate(t.year, t.month, t.day));
    py::object tzinfo = py::none();
    if (t.tz == 'Z') {
        tzinfo = py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
    } else if (t.tz) {
        int seconds = t.tz_hour * 3600 + t.tz_minute * 60;
        py::object offset = built(PyDelta_FromDSU(0, t.tz == '-' ? -seconds : seconds, 0));
        tzinfo = built(PyTimeZone_FromOffset(offset.ptr()));
    }
    return built(PyDateTimeAPI->DateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                                          t.microsecond, tzinfo.ptr(), PyDateTimeAPI->DateTimeType));
}

}  // namespace morvane::yaml_load
