// What YAML 1.1 made of a plain scalar, said where it explains a validation problem.
#pragma once

#include "core/validation/model_structure.h"
#include "modules/files/positions.h"

#include <string>

namespace morvane::files {

/// When `input`, the value that failed, is a boolean, number, date or null that the resolver
/// read from the plain scalar `text`, and `expected` (a core schema) wanted text (a string, a
/// text literal or a text enum): "YAML read the plain NO as the boolean False; write 'NO' to
/// keep the text". Empty otherwise.
std::string yaml_reading_hint(const std::string &text, py::handle input, py::handle expected);

/// The text of the plain scalar that `where` reached in a file; empty when it reached no plain scalar.
std::string plain_text_at(DocumentPositions &positions, const Location &where);

/// What a problem's message adds to pydantic's, each note in brackets: how YAML 1.1 read `plain`
/// (the text of the plain scalar that failed, or empty), the union member tried, and, with
/// `where`, the alias or merge key that brought the value in.
std::string problem_notes(const validation::ReadLocation &read, py::handle input, const std::string &plain,
                          const Location *where);

}  // namespace morvane::files
