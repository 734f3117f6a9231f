// A YAML text being commented: its lines, where its keys are, and the comment blocks placed so far.
#pragma once

#include "core/emit/emitted_yaml.h"
#include "core/function/py.h"

#include <memory>
#include <string>

namespace morvane::yaml {

class YamlDocument {
public:
    /// The spaced form of freshly emitted text: the `header` lines (unless null) and every line
    /// followed by an empty line, except where the next line continues a multi-line scalar.
    static YamlDocument spaced(EmittedYaml emitted, std::shared_ptr<const std::string> header);
    /// Any text, taken line for line, with its structure found by scanning.
    static YamlDocument verbatim(std::string text);

    /// The key `key` (UTF-8) directly below the key `parent` (KeyTree::ROOT for the top level), or
    /// KeyTree::NONE when the text has no such key.
    size_t key_below(size_t parent, std::string_view key) const { return keys_.child(parent, key); }
    /// The line of a key that key_below found; KeyTree::NONE for none.
    size_t key_line(size_t key) const { return keys_.line(key); }
    /// Puts `block` (lines joined by '\n') directly above `line`, below blocks placed there before.
    /// With `line_feed_before`, an extra line feed precedes the block: the comment template of a
    /// nested key starts with one. A render that collapses runs of empty lines keeps it where it
    /// makes the only empty line: between two blocks stacked above the same key.
    void place_above(size_t line, std::shared_ptr<const std::string> block, bool line_feed_before = false);
    /// A placement was tried: the rendered text loses its leading blank lines and trailing white space.
    void mark_placement_tried() { strip_ = true; }

    /// The text. With `collapse_blank_runs`, runs of two or more empty lines outside
    /// multi-line scalars become one.
    py::str render(bool collapse_blank_runs) const;
    /// The same for a document that is done with: its own text goes once the str is built.
    py::str render_last(bool collapse_blank_runs);

private:
    YamlDocument(EmittedYaml layout, std::shared_ptr<const std::string> header, bool spaced);
    /// The rendered UTF-8 text, written into `buffer`.
    std::string_view render_into(std::unique_ptr<char[]> &buffer, bool collapse_blank_runs) const;
    /// Feeds the rendered text to `sink` piece by piece: sink.text(bytes, length) and sink.line_feed().
    template <typename Sink>
    void render_pieces(Sink &sink, bool collapse_blank_runs) const;

    /// Lines put before the text, which is then numbered from the line after them; may be null.
    std::shared_ptr<const std::string> header_;
    std::string text_;
    KeyTree keys_;
    std::vector<size_t> joined_;  ///< ascending: lines that continue a multi-line scalar
    bool spaced_;
    struct Placed {
        size_t line;
        std::shared_ptr<const std::string> block;
        bool line_feed_before;
    };
    std::vector<Placed> blocks_;
    bool strip_ = false;
};

}  // namespace morvane::yaml
