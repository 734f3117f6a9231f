// Where every node of a config file lies in its text: PyYAML's parser events carry exact marks
// (in code points), from which the nodes' spans are built.
#include "modules/edit/splice.h"

#include "core/yaml/py_text.h"

#include <algorithm>
#include <map>

namespace morvane::edit {

// Copies each character of the str into a UTF-32 string, whatever width the str stores internally,
// so positions here count the same units as the parser's mark indexes.
std::u32string code_points(py::handle text) {
    return yaml::visit_text(text.ptr(), [](auto view) {
        std::u32string out(static_cast<size_t>(view.size), U'\0');
        for (Py_ssize_t i = 0; i < view.size; ++i) out[static_cast<size_t>(i)] = static_cast<char32_t>(view[i]);
        return out;
    });
}

// Builds a str from the 4-byte code points; a failed build raises the pending Python error, and
// reinterpret_steal takes ownership of the new reference.
py::str str_of(const std::u32string &text) {
    PyObject *made = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(made);
}

size_t Layout::line_of(size_t pos) const {
    auto after = std::upper_bound(line_starts.begin(), line_starts.end(), pos);
    return after == line_starts.begin() ? 0 : static_cast<size_t>(after - line_starts.begin()) - 1;
}

// A line past the last one starts at text.size(), so the search finds nothing and the end is the
// text's end; on a "\r\n" line the end sits after the '\r'.
size_t Layout::line_end(size_t line) const {
    size_t at = text.find(U'\n', line_start(line));
    return at == std::u32string::npos ? text.size() : at;
}

size_t Layout::first_nonspace(size_t line) const {
    size_t at = line_start(line), end = line_end(line);
    while (at < end && (text[at] == U' ' || text[at] == U'\t')) ++at;
    return at;
}

// A line counts as blank when only spaces or tabs come before its break, or those followed by a
// lone '\r'.
bool Layout::blank_line(size_t line) const {
    size_t at = first_nonspace(line);
    return at == line_end(line) || (text[at] == U'\r' && at + 1 == line_end(line));
}

bool Layout::comment_line(size_t line) const {
    size_t at = first_nonspace(line);
    return at < line_end(line) && text[at] == U'#';
}

namespace {

// Reads the index of the event's start_mark or end_mark.
size_t mark_index(py::handle event, const char *which) { return event.attr(which).attr("index").cast<size_t>(); }

bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

// Nodes are appended in event order, so a parent always has a smaller index than its children.
// open_ is the stack of collections still waiting for their end event, and anchors_ maps each
// anchor name to its node so later aliases can find it.
class Builder {
public:
    explicit Builder(Layout &layout) : layout_(layout) {
        scalar_ = import_from("yaml.events", "ScalarEvent");
        alias_ = import_from("yaml.events", "AliasEvent");
        mapping_start_ = import_from("yaml.events", "MappingStartEvent");
        sequence_start_ = import_from("yaml.events", "SequenceStartEvent");
        collection_end_ = import_from("yaml.events", "CollectionEndEvent");
        document_start_ = import_from("yaml.events", "DocumentStartEvent");
    }

    void event(py::handle event) {
        if (is_instance(event, document_start_)) {
            // A second document start means a multi-document stream, which the splicer does not
            // take.
            if (++documents_ > 1) throw NoSplice{};
            return;
        }
        // A flow collection ends at its closing bracket's mark. A block collection's span instead
        // stops at its last child's end. A block collection with no children gets no span.
        if (is_instance(event, collection_end_)) {
            LayoutNode &node = layout_.nodes[open_.back()];
            if (node.flow) node.end = mark_index(event, "end_mark");
            else if (!node.children.empty()) node.end = layout_.nodes[node.children.back()].end;
            else throw NoSplice{};
            open_.pop_back();
            return;
        }
        // Marks give the span; content starts at start and moves past any properties below.
        LayoutNode node;
        node.start = mark_index(event, "start_mark");
        node.end = mark_index(event, "end_mark");
        node.content = node.start;
        if (is_instance(event, alias_)) {
            node.kind = LayoutNode::Kind::alias;
            auto target = anchors_.find(event.attr("anchor").cast<std::string>());
            // An alias naming no recorded anchor gives up on the splice.
            if (target == anchors_.end()) throw NoSplice{};
            node.target = target->second;
            layout_.nodes[target->second].aliased = true;
        } else {
            bool scalar = is_instance(event, scalar_);
            if (scalar) {
                node.kind = LayoutNode::Kind::scalar;
                py::object style = event.attr("style");
                // A None style is plain (0); otherwise the first character of PyYAML's style
                // string ('\'', '"', '|' or '>') is kept.
                node.style = style.is_none() ? 0 : style.cast<std::string>()[0];
                node.value = code_points(event.attr("value"));
            } else if (is_instance(event, mapping_start_) || is_instance(event, sequence_start_)) {
                node.kind = is_instance(event, mapping_start_) ? LayoutNode::Kind::mapping : LayoutNode::Kind::sequence;
                node.flow = truthy(event.attr("flow_style"));
            } else {
                // Stream and document events other than the first document start make no node.
                return;  // stream and document boundaries
            }
            py::object tag = event.attr("tag");
            // A bare "!" counts as untagged.
            node.tagged = !tag.is_none() && tag.cast<std::string>() != "!";
            // Properties (`&anchor`, `!tag`) come first; the node itself follows them.
            const std::u32string &text = layout_.text;
            // Skips each property word and the space after it; for "&a !t value", content ends at
            // 'v'.
            while (node.content < text.size() && (text[node.content] == U'&' || text[node.content] == U'!')) {
                while (node.content < text.size() && !is_space(text[node.content])) ++node.content;
                while (node.content < text.size() && is_space(text[node.content])) ++node.content;
            }
            // The header runs up to the first space, tab, break or '#'. A '+' in it (as in "|+" or
            // "|2+") keeps trailing breaks, so the end moves back to the last break. Otherwise
            // trailing whitespace is trimmed, but always at least one character past the indicator
            // is kept.
            if (scalar && (node.style == '|' || node.style == '>')) {
                // The breaks after a block scalar are the next lines' unless its header keeps them (`|+`).
                size_t header_end = text.find_first_of(U" \t\n#", node.content);
                bool keep = text.substr(node.content, header_end - node.content).find(U'+') != std::u32string::npos;
                if (keep) {
                    size_t last_break = text.rfind(U'\n', node.end - 1);
                    if (last_break != std::u32string::npos && last_break > node.content) node.end = last_break;
                } else {
                    while (node.end > node.content + 1 && is_space(text[node.end - 1])) --node.end;
                }
            }
            // A collection's real end is set when its end event arrives.
            if (!scalar) node.end = node.start;
        }
        size_t index = layout_.nodes.size();
        py::object anchor = event.attr("anchor");
        // An alias event's anchor is the name it refers to, not a new anchor.
        if (!anchor.is_none() && node.kind != LayoutNode::Kind::alias) anchors_[anchor.cast<std::string>()] = index;
        layout_.nodes.push_back(std::move(node));
        // Each node joins the innermost open collection. With none open, only the first node, the
        // root, is allowed.
        if (!open_.empty()) layout_.nodes[open_.back()].children.push_back(index);
        else if (index != 0) throw NoSplice{};
        LayoutNode &added = layout_.nodes[index];
        if (added.kind == LayoutNode::Kind::mapping || added.kind == LayoutNode::Kind::sequence) open_.push_back(index);
    }

private:
    Layout &layout_;
    py::object scalar_, alias_, mapping_start_, sequence_start_, collection_end_, document_start_;
    std::vector<size_t> open_;
    std::map<std::string, size_t> anchors_;
    int documents_ = 0;
};

}  // namespace

// A line start follows each '\n' except a final one, so "a: 1\nb: 2\n" gives {0, 5} and no empty
// last line.
Layout read_layout(const std::u32string &text) {
    Layout layout;
    layout.text = text;
    layout.line_starts.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == U'\n' && i + 1 < text.size()) layout.line_starts.push_back(i + 1);
    Builder builder(layout);
    // A parse error comes out of the loop as a Python exception, not as NoSplice.
    py::object events = import_from("yaml", "parse")(str_of(text), "Loader"_a = import_from("yaml", "SafeLoader"));
    for (auto event : events) builder.event(event);
    // No nodes, or a root that is not a mapping, leaves nothing the splicer can work on.
    if (layout.nodes.empty() || layout.nodes[0].kind != LayoutNode::Kind::mapping) throw NoSplice{};
    return layout;
}

}  // namespace morvane::edit
