// The text of numbers: str() of an int, repr() of a float with represent_float's ".0", and the
// shortest text of a short decimal worked out from its digits alone.
#include "core/yaml/number_text.h"

#include "core/function/py.h"
#include "core/yaml/py_text.h"

#include <charconv>
#include <cmath>

namespace morvane::yaml {

std::string integer_text(PyObject *value) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (!overflow) {
        if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
        char buffer[24];
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, small);
        (void)error;
        return std::string(buffer, end);
    }
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value));
    if (!text) throw py::error_already_set();
    return utf8_of(text);
}

namespace {

/// repr() of the float whose shortest round-trip digits are `digits` (no leading or trailing
/// zero but for zero itself), with `point` of them before the decimal point: fixed notation for
/// 1e-4 <= |value| < 1e16, else an exponent of at least two digits; and represent_float's ".0"
/// where repr has no point.
NumberText repr_text(bool negative, const char *digits, int count, int point) {
    NumberText result;
    char *out = result.data;
    if (negative) *out++ = '-';
    if (point <= -4 || point > 16) {
        *out++ = digits[0];
        *out++ = '.';
        if (count > 1) {
            std::memcpy(out, digits + 1, static_cast<size_t>(count - 1));
            out += count - 1;
        } else {
            *out++ = '0';
        }
        int shown = point - 1;
        *out++ = 'e';
        *out++ = shown < 0 ? '-' : '+';
        if (shown < 0) shown = -shown;
        if (shown >= 100) *out++ = static_cast<char>('0' + shown / 100);
        *out++ = static_cast<char>('0' + shown / 10 % 10);
        *out++ = static_cast<char>('0' + shown % 10);
    } else if (point <= 0) {
        *out++ = '0';
        *out++ = '.';
        for (int i = 0; i < -point; ++i) *out++ = '0';
        std::memcpy(out, digits, static_cast<size_t>(count));
        out += count;
    } else if (point < count) {
        std::memcpy(out, digits, static_cast<size_t>(point));
        out += point;
        *out++ = '.';
        std::memcpy(out, digits + point, static_cast<size_t>(count - point));
        out += count - point;
    } else {
        std::memcpy(out, digits, static_cast<size_t>(count));
        out += count;
        for (int i = count; i < point; ++i) *out++ = '0';
        *out++ = '.';
        *out++ = '0';
    }
    result.size = static_cast<unsigned char>(out - result.data);
    return result;
}

}  // namespace

NumberText float_text(double number) {
    if (std::isnan(number)) return NumberText(".nan");
    if (std::isinf(number)) return NumberText(number > 0 ? ".inf" : "-.inf");
    char scientific[48];  // d.ddde±XX: the shortest digits that read back to the same value
    const char *end = std::to_chars(scientific, scientific + sizeof scientific, number, std::chars_format::scientific).ptr;
    const char *at = scientific;
    const bool negative = *at == '-';
    if (negative) ++at;
    char digits[24];
    int count = 0;
    for (; at < end && *at != 'e'; ++at)
        if (*at != '.') digits[count++] = *at;
    ++at;  // the 'e'
    const bool exponent_negative = *at++ == '-';
    int exponent = 0;
    for (; at < end; ++at) exponent = exponent * 10 + (*at - '0');
    return repr_text(negative, digits, count, (exponent_negative ? -exponent : exponent) + 1);
}

bool decimal_float_text(std::string_view decimal, NumberText &text) {
    constexpr int MAX_DIGITS = 15;  // DBL_DIG: decimals this short read back from their double
    size_t at = 0;
    const bool negative = at < decimal.size() && decimal[at] == '-';
    if (negative) ++at;
    char digits[MAX_DIGITS];
    int count = 0, point = 0;  // significant digits, and where the point stands among them
    bool in_fraction = false, significant = false;
    int trailing_zeros = 0;
    for (; at < decimal.size(); ++at) {
        const char ch = decimal[at];
        if (ch == '.') {
            in_fraction = true;
            continue;
        }
        if (ch < '0' || ch > '9') break;
        if (!significant && ch == '0') {  // a leading zero
            if (in_fraction) --point;
            continue;
        }
        significant = true;
        if (ch == '0') {
            ++trailing_zeros;  // kept only if another digit follows
        } else {
            if (count + trailing_zeros + 1 > MAX_DIGITS) return false;
            for (; trailing_zeros > 0; --trailing_zeros) digits[count++] = '0';
            digits[count++] = ch;
        }
        if (!in_fraction) ++point;
    }
    if (at < decimal.size()) {  // the exponent
        ++at;
        const bool exponent_negative = at < decimal.size() && decimal[at] == '-';
        if (at < decimal.size() && (decimal[at] == '-' || decimal[at] == '+')) ++at;
        int exponent = 0;
        for (; at < decimal.size(); ++at) {
            exponent = exponent * 10 + (decimal[at] - '0');
            if (exponent > 1000) return false;
        }
        point += exponent_negative ? -exponent : exponent;
    }
    if (count == 0) {  // zero, whatever its exponent
        text = NumberText(negative ? "-0.0" : "0.0");
        return true;
    }
    // Well inside the range of normal doubles, where the digits read back unchanged.
    if (point < -290 || point > 290) return false;
    text = repr_text(negative, digits, count, point);
    return true;
}

}  // namespace morvane::yaml
