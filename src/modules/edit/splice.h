// Editing a config file's text in place: where every node lies in the text, how a value is spelled
// in the file's own style, and the splices that turn the old data into the new.
#pragma once

#include "modules/edit/edit.h"

#include <cstddef>
#include <string>
#include <vector>

namespace morvane::edit {

/// A plan that cannot be made exactly; the change then goes through the round-trip tree.
struct NoSplice {};

// ---------------------------------------------------------------- the layout (text_layout.cpp)

/// One node of the document as PyYAML's parser saw it, with its place in the text (code points).
struct LayoutNode {
    enum class Kind { scalar, mapping, sequence, alias } kind = Kind::scalar;
    size_t start = 0;    ///< its first property (anchor, tag) or its first character
    size_t content = 0;  ///< its first character after the properties
    size_t end = 0;      ///< just after its last character (a block scalar's trailing breaks excluded)
    bool flow = false;
    bool tagged = false;   ///< carries an explicit tag
    bool aliased = false;  ///< an alias elsewhere names it
    char style = 0;        ///< a scalar's style: 0 plain, '\'', '"', '|', '>'
    std::u32string value;  ///< a scalar's value
    std::vector<size_t> children;  ///< mapping: key, value, key, value...; sequence: the items
    size_t target = 0;             ///< an alias: the node it names
};

/// A text's lines and the document's nodes; the root node is nodes[0].
struct Layout {
    std::u32string text;
    std::vector<size_t> line_starts;
    std::vector<LayoutNode> nodes;

    size_t line_of(size_t pos) const;
    size_t line_start(size_t line) const { return line < line_starts.size() ? line_starts[line] : text.size(); }
    /// Where the line's break is (or the text's end).
    size_t line_end(size_t line) const;
    size_t line_count() const { return line_starts.size(); }
    size_t column(size_t pos) const { return pos - line_start(line_of(pos)); }
    bool blank_line(size_t line) const;
    bool comment_line(size_t line) const;
    /// The first character of the line that is not a space or tab.
    size_t first_nonspace(size_t line) const;
};

/// Code points of a str, and back.
std::u32string code_points(py::handle text);
py::str str_of(const std::u32string &text);

/// The layout of one block-or-flow document; throws NoSplice for text the splicer does not take
/// (several documents, a root that is not a mapping).
Layout read_layout(const std::u32string &text);

// ---------------------------------------------------------------- spelling (value_text.cpp)

/// How this file writes what it writes more than one way.
struct FileStyle {
    std::u32string true_text = U"true", false_text = U"false";
    std::u32string null_text = U"null";
    char32_t quote = U'\'';
    size_t mapping_indent = 2;   ///< a nested mapping's keys, right of its key
    size_t sequence_offset = 0;  ///< a nested sequence's dashes, right of its key
    size_t item_offset = 2;      ///< an item's content, right of its dash
};

FileStyle file_style(const Layout &layout);

enum class Context { block, flow, key };

/// A scalar's text: `head` goes where the value goes; `lines` (for a literal block) are whole
/// lines that follow, already indented.
struct Spelled {
    std::u32string head;
    std::u32string lines;
};

class Speller {
public:
    explicit Speller(const FileStyle &style) : style_(style) {}

    /// A scalar (None, bool, int, float, str) in the style of `old` where the value allows it;
    /// `indent` is the column of a literal block's lines.
    Spelled scalar(py::handle value, const LayoutNode *old, Context context, size_t indent) const;
    /// A value on one line: scalars, and collections in flow style.
    std::u32string flow(py::handle value) const;
    /// Mapping entries at column `column`, as whole lines.
    std::u32string entries(py::handle mapping, size_t column) const;
    /// Sequence items with their dashes at `dash`, as whole lines.
    std::u32string items(py::handle sequence, size_t dash, size_t offset) const;
    /// A value standing alone at `column` (its first line indented too), as whole lines.
    std::u32string block(py::handle value, size_t column) const;
    /// The text of a new key.
    std::u32string key(py::handle key) const;

    const FileStyle &style() const { return style_; }

private:
    std::u32string entry_value(py::handle value, size_t column) const;

    const FileStyle &style_;
};

/// `count` spaces, for indentation.
inline std::u32string spaces(size_t count) { return std::u32string(count, U' '); }

/// A list or a dict.
bool is_collection(py::handle value);

// ---------------------------------------------------------------- the plan (splice.cpp)

/// The body with the change from `old_data` to `new_data` spliced in; throws NoSplice when the
/// change cannot be made in place exactly.
std::u32string splice_changes(const std::u32string &body, py::handle old_data, py::handle new_data);

}  // namespace morvane::edit
