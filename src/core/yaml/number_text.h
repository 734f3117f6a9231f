// The text of numbers as PyYAML's safe representer writes them.
#pragma once

#include <Python.h>

#include <cstring>
#include <string>
#include <string_view>

namespace morvane::yaml {

/// The text of a number, short enough to live on the stack.
struct NumberText {
    char data[40];
    unsigned char size = 0;

    NumberText() = default;
    explicit NumberText(std::string_view text) : size(static_cast<unsigned char>(text.size())) {
        std::memcpy(data, text.data(), text.size());
    }
    operator std::string_view() const { return std::string_view(data, size); }
};

/// str(value) for an int, as PyYAML writes it.
std::string integer_text(PyObject *value);
/// PyYAML's SafeRepresenter.represent_float for a float's value.
NumberText float_text(double value);
/// float_text(float(decimal)) for the text of a decimal number (JSON's number syntax) that has at
/// most 15 significant digits and a moderate exponent, without converting it: such a decimal is
/// the shortest that reads back to its double. False for any other decimal.
bool decimal_float_text(std::string_view decimal, NumberText &text);

}  // namespace morvane::yaml
