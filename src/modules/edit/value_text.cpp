// Values spelled as this file spells them: its booleans (yes/no, on/off, True), its nulls, its
// quotes and its indentation; a changed scalar keeps its own style where the new value allows it.
#include "modules/edit/splice.h"

#include "core/emit/string_style.h"
#include "core/yaml/escapes.h"
#include "core/yaml/loaded_plain_type.h"
#include "core/yaml/number_text.h"
#include "core/yaml/py_text.h"

#include <map>

namespace morvane::edit {

// Subclasses of dict and list count too.
bool is_collection(py::handle value) { return PyDict_Check(value.ptr()) || PyList_Check(value.ptr()); }

namespace {

using yaml::ImplicitType;

/// What yaml.safe_load makes of a plain scalar's text.
std::optional<ImplicitType> plain_type(const std::u32string &value) {
    // The result is compared with ImplicitType values below. An empty optional matches none of
    // them.
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, value.data(), static_cast<Py_ssize_t>(value.size())));
    if (!text) throw py::error_already_set();
    return yaml::loaded_plain_type(text);
}

enum class Case { lower, capital, upper };

// With no capital letter the word is lower, with no small letter it is upper, and otherwise
// capital: "yes" gives lower, "YES" upper, "Yes" capital. A word with no letters at all counts as
// lower.
Case case_of(const std::u32string &word) {
    bool upper = true, lower = true;
    for (char32_t c : word) {
        if (c >= U'a' && c <= U'z') upper = false;
        if (c >= U'A' && c <= U'Z') lower = false;
    }
    return lower ? Case::lower : upper ? Case::upper : Case::capital;
}

// `word` must be lower-case ASCII. Upper shifts every letter and capital only the first, so "on"
// with capital gives "On".
std::u32string in_case(const char *word, Case style) {
    std::u32string out;
    for (size_t i = 0; word[i]; ++i) {
        char c = word[i];
        if (style == Case::upper || (style == Case::capital && i == 0)) c = static_cast<char>(c - 'a' + 'A');
        out += static_cast<char32_t>(c);
    }
    return out;
}

/// The spelling of true and false in the family and case of `word` (one of PyYAML's booleans).
std::pair<std::u32string, std::u32string> boolean_pair(const std::u32string &word) {
    // OR-ing 0x20 folds an ASCII capital to lower case, so "OFF" starts with 'o' and gives {"ON",
    // "OFF"}. "False" starts with 'f' and falls through to {"True", "False"}.
    char32_t first = word[0] | 0x20;  // ASCII lower case
    Case style = case_of(word);
    if (first == U'y' || first == U'n') return {in_case("yes", style), in_case("no", style)};
    if (first == U'o') return {in_case("on", style), in_case("off", style)};
    return {in_case("true", style), in_case("false", style)};
}

// Only an untagged plain scalar that loads as a bool counts; a null pointer is false.
bool plain_boolean(const LayoutNode *node) {
    return node && node->kind == LayoutNode::Kind::scalar && node->style == 0 && !node->tagged &&
           plain_type(node->value) == ImplicitType::boolean;
}

// An empty value (`key:`) is not counted. It neither sets the file's null spelling nor is kept as
// the spelling of a new None.
bool plain_null(const LayoutNode *node) {
    return node && node->kind == LayoutNode::Kind::scalar && node->style == 0 && !node->tagged &&
           !node->value.empty() && plain_type(node->value) == ImplicitType::null;
}

// std::map walks keys in ascending order and only a strictly larger count replaces the pick. A tie
// therefore keeps the smaller key: counts {2: 3, 4: 3} give 2. The fallback wins only when the map
// is empty.
template <typename Key>
Key most_common(const std::map<Key, int> &counts, Key fallback) {
    int seen = 0;
    for (const auto &[key, count] : counts)
        if (count > seen) fallback = key, seen = count;
    return fallback;
}

/// The characters a literal block cannot hold as they are.
bool literal_unsafe(char32_t c) {
    return c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF || !yaml::is_yaml_printable(c);
}

/// True when a literal block reads back as exactly `text` without an indentation indicator.
bool literal_fits(const std::u32string &text) {
    // A literal block needs at least one break. It allows at most one trailing break and no
    // leading space or tab, since those would need indicators. It also rejects any space right
    // before a break or at the end. "a\nb\n" fits; "a\n\n" and "  a\nb" do not.
    if (text.empty() || text.find(U'\n') == std::u32string::npos) return false;
    size_t breaks = 0;
    while (breaks < text.size() && text[text.size() - 1 - breaks] == U'\n') ++breaks;
    if (breaks > 1 || breaks == text.size()) return false;  // kept trailing lines would take in what follows
    size_t first = text.find_first_not_of(U'\n');
    if (text[first] == U' ' || text[first] == U'\t') return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (literal_unsafe(text[i])) return false;
        if (text[i] == U' ' && (i + 1 == text.size() || text[i + 1] == U'\n')) return false;
    }
    return true;
}

// Characters that may stand raw are copied, and each other one becomes the ASCII escape that
// write_escape puts in the buffer.
std::u32string double_quoted(const std::u32string &text) {
    std::u32string out = U"\"";
    for (char32_t c : text) {
        if (yaml::is_raw_in_double_quotes(c)) {
            out += c;
            continue;
        }
        char escape[yaml::MAX_HEX_ESCAPE];
        const size_t length = yaml::write_escape(escape, c);
        for (size_t i = 0; i < length; ++i) out += static_cast<char32_t>(escape[i]);
    }
    return out + U"\"";
}

// Each quote is doubled: it's becomes 'it''s'.
std::u32string single_quoted(const std::u32string &text) {
    std::u32string out = U"'";
    for (char32_t c : text) {
        out += c;
        if (c == U'\'') out += c;
    }
    return out + U"'";
}

// Widens each byte to a code point; the number texts are ASCII.
std::u32string ascii(std::string_view text) { return std::u32string(text.begin(), text.end()); }

/// What decides the style of the str `text`.
yaml::StringFacts string_facts(py::handle text) {
    // The scalar's analysis plus whether its plain spelling loads back as a string;
    // choose_string_style and fits_simple_key decide from both.
    return {yaml::visit_text(text.ptr(), [](auto view) { return yaml::analyze_scalar(view); }),
            yaml::loads_plain_as_string(text)};
}

/// A str key that the emitter would write after "? ": too long or not on one line for a simple key.
bool explicit_key(py::handle key) {
    // Keys that are not str never take the "? " form here.
    return PyUnicode_Check(key.ptr()) && !yaml::fits_simple_key(PyUnicode_GET_LENGTH(key.ptr()), string_facts(key));
}

}  // namespace

// Tallies every node. Booleans are counted by their true spelling, so "no" and "yes" count for the
// same family. Indentation is measured only from block mappings whose value is a non-empty block
// collection starting on a later line than its key.
FileStyle file_style(const Layout &layout) {
    FileStyle style;
    std::map<std::u32string, int> booleans, nulls;
    std::map<char32_t, int> quotes;  // by quote character
    std::map<size_t, int> mapping, offset, item;
    const auto &nodes = layout.nodes;
    for (const LayoutNode &node : nodes) {
        if (plain_boolean(&node)) ++booleans[boolean_pair(node.value).first];
        if (plain_null(&node)) ++nulls[node.value];
        if (node.kind == LayoutNode::Kind::scalar && (node.style == '\'' || node.style == '"'))
            ++quotes[static_cast<char32_t>(node.style)];
        if (node.flow) continue;
        if (node.kind == LayoutNode::Kind::mapping) {
            for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
                const LayoutNode &key = nodes[node.children[i]], &value = nodes[node.children[i + 1]];
                if (value.flow || value.children.empty()) continue;
                size_t key_column = layout.column(key.start);
                size_t first = nodes[value.children[0]].content;
                if (layout.line_of(first) == layout.line_of(key.start)) continue;
                size_t child = layout.column(first);
                // Key at column 2 with nested keys at column 6 counts an indent of 4; a nested
                // mapping not right of its key is not counted.
                if (value.kind == LayoutNode::Kind::mapping && child > key_column) ++mapping[child - key_column];
                if (value.kind == LayoutNode::Kind::sequence) {
                    // the dash is before the first item, on its line
                    size_t dash = layout.first_nonspace(layout.line_of(first));
                    size_t dash_column = layout.column(dash);
                    if (layout.text[dash] == U'-' && dash_column >= key_column) ++offset[dash_column - key_column];
                }
            }
        } else if (node.kind == LayoutNode::Kind::sequence) {
            for (size_t child : node.children) {
                size_t at = nodes[child].start;
                size_t line = layout.line_of(at);
                size_t dash = layout.first_nonspace(line);
                // The distance from a dash to its item on the same line: "-   x" counts 4. Items
                // not on their dash's line are skipped.
                if (layout.text[dash] == U'-' && at > dash + 1 && at < layout.line_end(line)) ++item[at - dash];
            }
        }
    }
    auto [yes, no] = boolean_pair(most_common(booleans, std::u32string(U"true")));
    style.true_text = yes;
    style.false_text = no;
    style.null_text = most_common(nulls, std::u32string(U"null"));
    // operator[] counts an absent quote as zero, and a tie goes to single quotes.
    style.quote = quotes[U'"'] > quotes[U'\''] ? U'"' : U'\'';  // single quotes unless the file prefers double
    style.mapping_indent = most_common(mapping, size_t(2));
    style.sequence_offset = most_common(offset, size_t(0));
    style.item_offset = most_common(item, size_t(2));
    return style;
}

// None and bools keep the old node's plain spelling where it had one, and otherwise take the
// file's. Bools are checked before PyLong_Check, which is also true for bool. Numbers get one
// canonical text whatever the old spelling, and values that are not str give up the splice.
Spelled Speller::scalar(py::handle value, const LayoutNode *old, Context context, size_t indent) const {
    if (value.is_none()) return {plain_null(old) ? old->value : style_.null_text, {}};
    if (PyBool_Check(value.ptr())) {
        bool yes = value.ptr() == Py_True;
        if (plain_boolean(old)) {
            auto pair = boolean_pair(old->value);
            return {yes ? pair.first : pair.second, {}};
        }
        return {yes ? style_.true_text : style_.false_text, {}};
    }
    if (PyLong_Check(value.ptr())) return {ascii(yaml::integer_text(value.ptr())), {}};
    if (PyFloat_Check(value.ptr())) return {ascii(yaml::float_text(PyFloat_AsDouble(value.ptr()))), {}};
    if (!PyUnicode_Check(value.ptr())) throw NoSplice{};

    std::u32string text = code_points(value);
    const yaml::StringFacts facts = string_facts(value);
    const yaml::StringPlace place = context == Context::flow  ? yaml::StringPlace::flow
                                    : context == Context::key ? yaml::StringPlace::simple_key
                                                              : yaml::StringPlace::block;
    // The checks below use these in order: the old block style, the old quotes, plain, then the
    // file's quote.
    bool multiline = facts.analysis.multiline();
    // An empty plain scalar would leave the value out (it is a string only to a changed resolver).
    bool plain = !facts.analysis.empty() && yaml::choose_string_style(facts, place) == yaml::StringStyle::plain;
    // Quotes are written on one line here: a text that single quotes would fold goes in double quotes.
    bool single = !multiline && yaml::choose_string_style(facts, place, yaml::StringStyle::single_quoted) ==
                                    yaml::StringStyle::single_quoted;
    bool literal = context == Context::block && literal_fits(text);
    char old_style = old && old->kind == LayoutNode::Kind::scalar && !old->tagged ? old->style : 0;
    bool old_text = old_style != 0 || (old && old->kind == LayoutNode::Kind::scalar && plain_type(old->value) == ImplicitType::string);

    // An old literal or folded scalar is rewritten as a literal. "|" is used when the text ends in
    // a break, "|-" otherwise. Each line is indented by `indent` and empty lines get no spaces.
    // "a\n\nb\n" at indent 4 gives "    a\n\n    b\n".
    if (literal && (old_style == '|' || old_style == '>')) {
        Spelled spelled{text.back() == U'\n' ? U"|" : U"|-", {}};
        size_t start = 0;
        std::u32string body = text.back() == U'\n' ? text.substr(0, text.size() - 1) : text;
        while (start <= body.size()) {
            size_t stop = body.find(U'\n', start);
            if (stop == std::u32string::npos) stop = body.size();
            if (stop > start) spelled.lines += spaces(indent) + body.substr(start, stop - start);
            spelled.lines += U'\n';
            start = stop + 1;
        }
        return spelled;
    }
    // An old double-quoted scalar stays double-quoted whatever the new text, since double_quoted
    // escapes every character it does not keep raw.
    if (old_text && old_style == '"') return {double_quoted(text), {}};
    if (old_text && old_style == '\'' && single) return {single_quoted(text), {}};
    if (plain) return {text, {}};
    if (single && style_.quote == U'\'') return {single_quoted(text), {}};
    return {double_quoted(text), {}};
}

// Keys that are not str are written in flow form.
std::u32string Speller::key(py::handle key) const {
    if (!PyUnicode_Check(key.ptr())) return flow(key);
    return scalar(key, nullptr, Context::key, 0).head;
}

// A size above 1 means an item is already written, so a separator goes first: {"a": [1, 2]} gives
// "{a: [1, 2]}" where a is written plain.
std::u32string Speller::flow(py::handle value) const {
    if (PyDict_Check(value.ptr())) {
        std::u32string out = U"{";
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            if (out.size() > 1) out += U", ";
            out += key(item.first) + U": " + flow(item.second);
        }
        return out + U"}";
    }
    if (PyList_Check(value.ptr())) {
        std::u32string out = U"[";
        for (auto item : value) {
            if (out.size() > 1) out += U", ";
            out += flow(item);
        }
        return out + U"]";
    }
    return scalar(value, nullptr, Context::flow, 0).head;
}

// The text right after a key's colon. A non-empty collection goes on the next lines, a mapping
// mapping_indent and a sequence's dashes sequence_offset right of `column`. An empty one is
// written {} or [], and a scalar stays on the key's line. At column 2 with mapping_indent 2, {"b":
// 1} gives "\n    b: 1\n".
std::u32string Speller::entry_value(py::handle value, size_t column) const {
    if (PyDict_Check(value.ptr()) && py::len(value)) return U"\n" + entries(value, column + style_.mapping_indent);
    if (PyList_Check(value.ptr()) && py::len(value))
        return U"\n" + items(value, column + style_.sequence_offset, style_.item_offset);
    if (is_collection(value)) return U" " + flow(value) + U"\n";
    Spelled spelled = scalar(value, nullptr, Context::block, column + style_.mapping_indent);
    return U" " + spelled.head + U"\n" + spelled.lines;
}

std::u32string Speller::entries(py::handle mapping, size_t column) const {
    std::u32string out;
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
        // An explicit key is written as a "? " line, and its value follows a ":" on its own line.
        if (explicit_key(item.first))
            out += spaces(column) + U"? " + scalar(item.first, nullptr, Context::block, column).head + U"\n" +
                   spaces(column) + U":" + entry_value(item.second, column);
        else
            out += spaces(column) + key(item.first) + U":" + entry_value(item.second, column);
    }
    return out;
}

// Each item is laid out as a block at dash + offset. Its first dash + offset spaces are then
// replaced by the dash and offset - 1 spaces. At dash 2 and offset 2, {"a": 1, "b": 2} becomes "
// - a: 1\n    b: 2\n".
std::u32string Speller::items(py::handle sequence, size_t dash, size_t offset) const {
    std::u32string out;
    for (auto item : sequence) {
        std::u32string text = block(item, dash + offset);
        // The item's first line starts on the dash's line.
        out += spaces(dash) + U"-" + spaces(offset - 1) + text.substr(dash + offset);
    }
    return out;
}

std::u32string Speller::block(py::handle value, size_t column) const {
    if (PyDict_Check(value.ptr()) && py::len(value)) return entries(value, column);
    if (PyList_Check(value.ptr()) && py::len(value)) return items(value, column, style_.item_offset);
    // An empty list or dict stands as [] or {} on its own line.
    if (is_collection(value)) return spaces(column) + flow(value) + U"\n";
    Spelled spelled = scalar(value, nullptr, Context::block, column);
    return spaces(column) + spelled.head + U"\n" + spelled.lines;
}

}  // namespace morvane::edit
