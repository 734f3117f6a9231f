// Text helpers for YAML comments: free text to indented comment lines, and dedenting.
#pragma once

#include "core/py.h"

namespace morvane {

/// `text` stripped, each line stripped and written as `<indent*level spaces># <line>`, joined by "\n";
/// "" for blank text. A non-integer `indent` fails with the interpreter's TypeError.
py::str convert_text_to_comment(py::handle comment_text, py::handle indent, py::handle indent_level);

/// Removes the indentation of the first non-blank line from every non-blank line.
py::str remove_intent_of_text(py::handle text);

}  // namespace morvane
