// What YAML 1.1 made of a plain scalar, said where it explains a validation problem.
#pragma once

#include "modules/files/positions.h"

#include <string>

namespace morvane::files {

/// When `input`, the value that failed, is a boolean, number, date or null that the resolver
/// read from the plain scalar `text`, and `expected` (a core schema) wanted text (a string, a
/// text literal or a text enum): "YAML read the plain NO as the boolean False; write 'NO' to
/// keep the text". Empty otherwise.
std::string yaml_reading_hint(const std::string &text, py::handle input, py::handle expected);

}  // namespace morvane::files
