// Comment text: free text to indented comment lines, and comment blocks that stay comments in YAML.
#pragma once

#include "core/function/py.h"
#include "core/yaml/text.h"

#include <optional>
#include <string>

namespace morvane {

/// `text` stripped, each line stripped and written as `<indent*level spaces># <line>`, joined by "\n";
/// "" for blank text. A non-integer `indent` fails with the interpreter's TypeError.
py::str convert_text_to_comment(py::handle comment_text, py::handle indent, py::handle indent_level);

/// The indentation of the comment blocks of one dump, read once: spaces per level where the
/// dump's indent is an int, else the caller's object, which convert_text_to_comment multiplies.
struct CommentIndent {
    std::optional<long long> width;
    py::object object;  ///< the indent handed on to comment methods: `width` as an int, or the caller's object
};

/// The block that convert_text_to_comment(comment_text, indent.object, indent_level) gives, as
/// UTF-8 text that stays a comment in YAML (yaml::comment_block_text of it); empty for blank text.
std::string comment_block(py::handle comment_text, const CommentIndent &indent, long indent_level);

namespace yaml {

/// A comment block as UTF-8 text that stays a comment in YAML: other line breaks than "\n"
/// inside it start a new comment line with the same prefix, and characters that a YAML
/// stream may not hold are written as escapes.
std::string comment_block_text(py::handle block);
/// comment_block_text for the code points of `block`.
template <typename Char>
std::string comment_block_utf8(const Text<Char> &block);

}  // namespace yaml

}  // namespace morvane
