// A YAML text being commented: its lines, where its keys are, and the comment blocks placed so far.
#pragma once

#include "core/yaml_emitter.h"

#include <optional>

namespace morvane::yaml {

class YamlDocument {
public:
    /// The spaced form of freshly emitted text: the `header` lines (if any) and every line
    /// followed by an empty line, except where the next line continues a multi-line scalar.
    static YamlDocument spaced(EmittedYaml emitted, const std::optional<std::string> &header);
    /// Any text, taken line for line, with its structure found by scanning.
    static YamlDocument verbatim(std::string text);

    /// The line of the key at `path` (UTF-8 keys from the root), if the text has that key.
    std::optional<size_t> key_line(const std::vector<std::string_view> &path) const { return keys_.line_of(path); }
    /// Puts `block` (lines joined by '\n') directly above `line`, below blocks placed there before.
    void place_above(size_t line, std::string block);
    /// A placement was tried: the rendered text loses its leading blank lines and trailing white space.
    void mark_placement_tried() { strip_ = true; }

    /// The text. With `collapse_blank_runs`, runs of two or more empty lines outside
    /// multi-line scalars become one.
    std::string render(bool collapse_blank_runs) const;

private:
    struct Line {
        size_t begin, end;
        unsigned char line_feeds;  ///< written after the line: 0 (last piece), 1 or 2
        bool joined;               ///< continues the scalar of the previous line
    };

    YamlDocument(EmittedYaml layout, size_t first_body_line, bool spaced);

    std::string text_;
    std::vector<Line> lines_;
    KeyTree keys_;
    std::vector<std::pair<size_t, std::string>> blocks_;
    bool strip_ = false;
};

/// A comment block as UTF-8 text that stays a comment in YAML: other line breaks than "\n"
/// inside it start a new comment line with the same prefix, and characters that a YAML
/// stream may not hold are written as escapes.
std::string comment_block_text(py::handle block);

}  // namespace morvane::yaml
