// Text helpers for YAML comments: free text to indented comment lines, and dedenting.
#pragma once

#include "core/function/py.h"

#include <string>

namespace morvane {

/// `text` stripped, each line stripped and written as `<indent*level spaces># <line>`, joined by "\n";
/// "" for blank text. A non-integer `indent` fails with the interpreter's TypeError.
py::str convert_text_to_comment(py::handle comment_text, py::handle indent, py::handle indent_level);

/// The block that convert_text_to_comment(comment_text, indent, indent_level) gives, as UTF-8 text
/// that stays a comment in YAML (yaml::comment_block_text of it); empty for blank text.
std::string comment_block(py::handle comment_text, py::handle indent, long indent_level);

/// Removes the indentation of the first non-blank line from every non-blank line.
py::str remove_intent_of_text(py::handle text);

}  // namespace morvane
