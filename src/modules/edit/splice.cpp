// The change from the file's data to the saved data as splices of the file's text: a changed
// scalar replaces its own characters, a removed entry takes its own lines (the comment lines
// directly above it, its value, its end-of-line comment), a new entry goes after the last entry of
// its section, before the comments of what follows. Everything else stays byte for byte.
#include "modules/edit/splice.h"

#include <algorithm>
#include <map>

namespace morvane::edit {
namespace {

using Kind = LayoutNode::Kind;

struct Splice {
    size_t start, end;
    std::u32string text;
    size_t order;
};

/// Where a node sits: the value of a block mapping's key, an item of a block sequence, anything
/// inside a flow collection, or the document itself.
struct Place {
    enum class Kind { root, value, item, flow } kind = Kind::root;
    size_t key = 0;   ///< value: the key's node
    size_t dash = 0;  ///< item: the dash's position
    long line = -1;   ///< the line of the key or dash; -1 for the document
};

bool blank_char(char32_t c) { return c == U' ' || c == U'\t'; }

std::u32string without_last_break(std::u32string text) {
    if (!text.empty() && text.back() == U'\n') text.pop_back();
    return text;
}

class Planner {
public:
    explicit Planner(const Layout &layout) : layout_(layout), text_(layout.text), style_(file_style(layout)), speller_(style_) {}

    void change(size_t n, py::handle old_value, py::handle new_value, const Place &place, bool shared) {
        if (same_data(old_value, new_value)) return;
        const LayoutNode &node = layout_.nodes[n];
        if (shared) throw NoSplice{};  // the text is also another value's (an alias names it)
        if (node.kind == Kind::alias) {
            auto anchored = anchored_changes_.find(node.target);
            if (anchored != anchored_changes_.end() && same_data(anchored->second, new_value)) {
                following_.push_back(n);  // changed with it: still the anchor's value
                return;
            }
            return replace(n, old_value, new_value, place);
        }
        if (node.aliased && node.kind == Kind::scalar) anchored_changes_[n] = py::reinterpret_borrow<py::object>(new_value);
        shared = node.aliased;
        if (node.kind == Kind::mapping && PyDict_Check(old_value.ptr()) && PyDict_Check(new_value.ptr()))
            return change_mapping(n, py::reinterpret_borrow<py::dict>(old_value), py::reinterpret_borrow<py::dict>(new_value), place, shared);
        if (node.kind == Kind::sequence && PyList_Check(old_value.ptr()) && PyList_Check(new_value.ptr()))
            return change_sequence(n, py::reinterpret_borrow<py::list>(old_value), py::reinterpret_borrow<py::list>(new_value), place, shared);
        // An aliased value replaced whole keeps its anchor; the read-back check tells whether every
        // alias of it was replaced too.
        replace(n, old_value, new_value, place);
    }

    std::u32string result() {
        keep_alias_values();
        std::stable_sort(splices_.begin(), splices_.end(), [](const Splice &a, const Splice &b) {
            return a.start != b.start ? a.start < b.start : a.end != b.end ? a.end < b.end : a.order < b.order;
        });
        std::u32string out;
        size_t at = 0;
        for (const Splice &splice : splices_) {
            if (splice.start < at) throw NoSplice{};  // two edits of one stretch of text
            out.append(text_, at, splice.start - at);
            out += splice.text;
            at = splice.end;
        }
        out.append(text_, at, std::u32string::npos);
        return out;
    }

private:
    // ------------------------------------------------------------ positions

    size_t line_of(size_t pos) const { return layout_.line_of(pos); }
    size_t column(size_t pos) const { return layout_.column(pos); }
    size_t next_line(size_t line) const { return layout_.line_start(line + 1); }

    /// The colon after a block mapping's key.
    size_t after_colon(const LayoutNode &key) const {
        size_t at = key.end;
        while (at < text_.size() && blank_char(text_[at])) ++at;
        if (at >= text_.size() || text_[at] != U':') throw NoSplice{};
        return at + 1;
    }

    /// The dash of a block sequence item, on the item's line or alone on a line above it (blank
    /// and comment lines may stand between: `-` / `  # note` / `  name: x`).
    size_t dash_of(const LayoutNode &item) const {
        size_t at = item.start;
        while (at > 0 && blank_char(text_[at - 1])) --at;
        if (at > 0 && text_[at - 1] == U'-') return at - 1;
        if (at == 0 || text_[at - 1] != U'\n') throw NoSplice{};
        for (size_t line = line_of(at); line-- > 0;) {
            if (layout_.blank_line(line) || layout_.comment_line(line)) continue;
            size_t dash = layout_.first_nonspace(line);
            if (text_[dash] != U'-') throw NoSplice{};
            size_t rest = dash + 1;
            while (rest < layout_.line_end(line) && blank_char(text_[rest])) ++rest;
            if (rest != layout_.line_end(line) && text_[rest] != U'#') throw NoSplice{};
            return dash;
        }
        throw NoSplice{};
    }

    /// The line of a node's last character; a kept block scalar (`|+`) whose value ends in
    /// empty lines ends on the last of them.
    size_t last_line(const LayoutNode &node) const {
        if (node.end > node.start && text_[node.end - 1] == U'\n') return line_of(node.end);
        return line_of(std::max(node.end, node.start + 1) - 1);
    }

    /// The end of a node's properties (`&anchor !tag`) on its first line.
    size_t properties_end(const LayoutNode &node) const {
        size_t at = node.start, end = node.start;
        while (at < text_.size() && (text_[at] == U'&' || text_[at] == U'!')) {
            while (at < text_.size() && !blank_char(text_[at]) && text_[at] != U'\n') ++at;
            end = at;
            while (at < text_.size() && blank_char(text_[at])) ++at;
        }
        return end;
    }

    /// Only blanks follow on the line.
    bool nothing_after(size_t pos) const {
        size_t end = layout_.line_end(line_of(pos));
        while (pos < end && blank_char(text_[pos])) ++pos;
        return pos >= end;
    }

    /// Where a scalar's replacement starts: its anchor stays, a tag goes with the old value.
    static size_t replaced_from(const LayoutNode &node) { return node.tagged ? node.start : node.content; }

    // ------------------------------------------------------------ the entries of a block collection

    struct Entries {
        std::vector<size_t> start;  ///< the key or the dash
        std::vector<size_t> last;   ///< the line of the value's last character
        long bound = -1;            ///< the line of the parent's key or dash
        size_t count() const { return start.size(); }
    };

    Entries entries_of(const LayoutNode &node, const Place &place) const {
        Entries entries;
        entries.bound = place.line;
        bool mapping = node.kind == Kind::mapping;
        size_t step = mapping ? 2 : 1;
        for (size_t i = 0; i < node.children.size(); i += step) {
            const LayoutNode &first = layout_.nodes[node.children[i]];
            const LayoutNode &value = layout_.nodes[node.children[i + step - 1]];
            entries.start.push_back(mapping ? first.start : dash_of(first));
            entries.last.push_back(std::max(last_line(value), line_of(first.start)));
        }
        return entries;
    }

    long bound_of(const Entries &entries, size_t i) const {
        return i == 0 ? entries.bound : static_cast<long>(entries.last[i - 1]);
    }

    /// The first of an entry's own lines: the comment lines directly above it belong to it.
    size_t own_first(const Entries &entries, size_t i) const {
        size_t line = line_of(entries.start[i]);
        while (static_cast<long>(line) - 1 > bound_of(entries, i) && layout_.comment_line(line - 1)) --line;
        return line;
    }

    /// The entry shares its line with its parent's dash (`- name: x`).
    bool compact(const Entries &entries, size_t i) const {
        return layout_.first_nonspace(line_of(entries.start[i])) < entries.start[i];
    }

    void remove(const Entries &entries, const std::vector<bool> &removed) {
        size_t n = entries.count();
        for (size_t i = 0; i < n; ++i) {
            if (!removed[i]) continue;
            if (compact(entries, i)) {
                // The next kept entry moves up onto the dash's line; its own comments stay above it.
                size_t kept = i + 1;
                while (kept < n && removed[kept]) ++kept;
                if (i != 0 || kept == n) throw NoSplice{};
                size_t to = layout_.first_nonspace(own_first(entries, kept));
                add(entries.start[i], to, U"");
                i = kept;
                continue;
            }
            size_t first = own_first(entries, i), last = entries.last[i];
            size_t start = layout_.line_start(first);
            // One blank line of the two around the entry goes with it.
            bool blank_after = last + 1 >= layout_.line_count() || layout_.blank_line(last + 1);
            if (static_cast<long>(first) - 1 > bound_of(entries, i) && layout_.blank_line(first - 1) && blank_after)
                start = layout_.line_start(first - 1);
            add(start, next_line(last), U"");
        }
    }

    // ------------------------------------------------------------ mappings

    /// A block mapping key's value as PyYAML reads it.
    py::object key_data(const LayoutNode &key) const {
        if (key.kind != Kind::scalar || key.tagged) throw NoSplice{};
        if (key.style != 0) return str_of(key.value);
        try {
            return import_from("yaml", "safe_load")(str_of(key.value));
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            throw NoSplice{};
        }
    }

    void change_mapping(size_t n, const py::dict &old_value, const py::dict &new_value, const Place &place, bool shared) {
        const LayoutNode &node = layout_.nodes[n];
        size_t count = node.children.size() / 2;
        // The data's key of each entry; a merge key (`<<: *base`) has none: the keys it brings in
        // are not this mapping's text.
        std::vector<py::object> keys(count);
        bool merges = false;
        for (size_t i = 0; i < count; ++i) {
            const LayoutNode &key = layout_.nodes[node.children[2 * i]];
            if (key.kind != Kind::scalar) throw NoSplice{};
            if (key.style == 0 && key.value == U"<<") merges = true;
        }
        if (merges) {
            if (node.flow) throw NoSplice{};
            for (size_t i = 0; i < count; ++i) {
                const LayoutNode &key = layout_.nodes[node.children[2 * i]];
                if (key.style == 0 && key.value == U"<<") continue;
                keys[i] = key_data(key);
                if (!old_value.contains(keys[i])) throw NoSplice{};
            }
        } else {
            if (count != py::len(old_value)) throw NoSplice{};  // repeated keys
            size_t i = 0;
            for (auto key : old_value) keys[i++] = py::reinterpret_borrow<py::object>(key.first);
        }
        py::dict own;  // the keys this mapping's text holds
        for (const py::object &key : keys)
            if (key) own[key] = py::none();
        if (!merges && !py::len(new_value) && place.kind != Place::Kind::root) return replace(n, old_value, new_value, place);
        std::vector<bool> removed(count, false);
        bool any_kept = false;
        for (size_t i = 0; i < count; ++i) {
            removed[i] = keys[i] && !new_value.contains(keys[i]);
            any_kept = any_kept || !removed[i];
        }
        // Keys a merge brings in can be set over here, but not taken away.
        py::dict added;
        for (auto item : old_value)
            if (!own.contains(item.first)) {
                if (!new_value.contains(item.first)) throw NoSplice{};
                if (!same_data(item.second, new_value[item.first])) added[item.first] = new_value[item.first];
            }
        for (auto item : new_value)
            if (!old_value.contains(item.first)) added[item.first] = item.second;

        if (node.flow) {
            if (!any_kept) return replace(n, old_value, new_value, place);
            std::vector<FlowEntry> entries;
            for (size_t i = 0; i < count; ++i) {
                const LayoutNode &value = layout_.nodes[node.children[2 * i + 1]];
                entries.push_back({layout_.nodes[node.children[2 * i]].start, std::max(value.end, value.start)});
                if (!removed[i]) change(node.children[2 * i + 1], old_value[keys[i]], new_value[keys[i]], Place{Place::Kind::flow}, shared);
            }
            std::vector<std::u32string> texts;
            for (auto item : added) texts.push_back(speller_.key(item.first) + U": " + speller_.flow(item.second));
            long last_kept = -1;
            for (size_t i = 0; i < count; ++i)
                if (!removed[i]) last_kept = static_cast<long>(i);
            std::vector<bool> kept(count);
            for (size_t i = 0; i < count; ++i) kept[i] = !removed[i];
            edit_flow(node, entries, kept, {{last_kept, texts}});
            return;
        }
        Entries entries = entries_of(node, place);
        if (!any_kept && compact(entries, 0)) return replace(n, old_value, new_value, place);
        for (size_t i = 0; i < count; ++i) {
            if (removed[i] || !keys[i]) continue;
            Place value_place{Place::Kind::value, node.children[2 * i], 0, static_cast<long>(line_of(entries.start[i]))};
            change(node.children[2 * i + 1], old_value[keys[i]], new_value[keys[i]], value_place, shared);
        }
        remove(entries, removed);
        if (!py::len(new_value)) {
            // The document keeps its comments around an empty mapping.
            size_t at = layout_.line_start(own_first(entries, 0));
            add(at, at, U"{}\n");
            return;
        }
        if (py::len(added))
            add(next_line(entries.last.back()), next_line(entries.last.back()), speller_.entries(added, column(entries.start[0])));
    }

    // ------------------------------------------------------------ flow collections

    struct FlowEntry {
        size_t start, end;  ///< an item, or a key to the end of its value
    };

    /// An entry that starts its line (only blanks before it).
    bool starts_line(size_t pos) const { return layout_.first_nonspace(line_of(pos)) == pos; }

    /// The first of a flow entry's own lines: the comment lines directly above it.
    size_t flow_own_first(const std::vector<FlowEntry> &entries, size_t j, size_t open_line) const {
        size_t bound = j == 0 ? open_line : line_of(std::max(entries[j - 1].end, entries[j - 1].start + 1) - 1);
        size_t line = line_of(entries[j].start);
        while (line - 1 > bound && line > 0 && layout_.comment_line(line - 1)) --line;
        return line;
    }

    /// The comma right after an entry on its line, or npos.
    size_t comma_after(const FlowEntry &entry) const {
        size_t at = entry.end;
        while (at < text_.size() && blank_char(text_[at])) ++at;
        return at < text_.size() && text_[at] == U',' ? at : std::u32string::npos;
    }

    /// Edits a flow collection in place, keeping its layout: an entry laid out on its own line is
    /// removed with its line, and new entries are added on lines of their own after it; entries
    /// on one line lose or gain `, text`. `groups`: (the old entry they follow, or -1 for the
    /// front; the new entries' texts), in the collection's order. At least one entry is kept.
    void edit_flow(const LayoutNode &node, const std::vector<FlowEntry> &entries, const std::vector<bool> &kept,
                   const std::vector<std::pair<long, std::vector<std::u32string>>> &groups) {
        size_t n = entries.size();
        size_t open_line = line_of(node.content), close_line = line_of(node.end - 1);
        auto end_line = [&](size_t j) { return line_of(std::max(entries[j].end, entries[j].start + 1) - 1); };
        long last_kept = -1, first_kept = -1;
        for (size_t j = 0; j < n; ++j)
            if (kept[j]) {
                last_kept = static_cast<long>(j);
                if (first_kept < 0) first_kept = static_cast<long>(j);
            }
        if (last_kept < 0) throw NoSplice{};
        size_t k = static_cast<size_t>(last_kept);
        bool trailing_comma = comma_after(entries[n - 1]) != std::u32string::npos;
        bool after_last = false;
        for (const auto &group : groups) after_last = after_last || (group.first == last_kept && !group.second.empty());
        // Removed entries before the last kept one take what separates them from the next.
        for (size_t j = 0; j < k; ++j) {
            if (kept[j]) continue;
            if (starts_line(entries[j].start) && starts_line(entries[j + 1].start) && end_line(j) < line_of(entries[j + 1].start))
                add(layout_.line_start(flow_own_first(entries, j, open_line)),
                    layout_.line_start(flow_own_first(entries, j + 1, open_line)), U"");
            else
                add(entries[j].start, entries[j + 1].start, U"");
        }
        // Removed entries after it take the separator before them.
        if (k + 1 < n) {
            if (starts_line(entries[k + 1].start) && end_line(k) < line_of(entries[k + 1].start) && end_line(n - 1) < close_line) {
                add(layout_.line_start(flow_own_first(entries, k + 1, open_line)), next_line(end_line(n - 1)), U"");
                size_t comma = comma_after(entries[k]);
                if (!trailing_comma && !after_last && comma != std::u32string::npos) add(comma, comma + 1, U"");
            } else {
                add(entries[k].end, entries[n - 1].end, U"");
            }
        }
        for (const auto &[anchor, texts] : groups) {
            if (texts.empty()) continue;
            if (anchor < 0) {
                size_t f = static_cast<size_t>(first_kept);
                if (starts_line(entries[f].start) && open_line < line_of(entries[f].start)) {
                    size_t at = layout_.line_start(flow_own_first(entries, f, open_line));
                    std::u32string lines;
                    for (const auto &text : texts) lines += spaces(column(entries[f].start)) + text + U",\n";
                    add(at, at, lines);
                } else {
                    std::u32string out;
                    for (const auto &text : texts) out += text + U", ";
                    add(entries[f].start, entries[f].start, out);
                }
                continue;
            }
            size_t a = static_cast<size_t>(anchor);
            size_t next_line_of_a = a + 1 < n ? line_of(entries[a + 1].start) : close_line;
            if (starts_line(entries[a].start) && end_line(a) < next_line_of_a) {
                bool at_end = a == k;
                if (comma_after(entries[a]) == std::u32string::npos) add(entries[a].end, entries[a].end, U",");
                std::u32string lines;
                for (size_t t = 0; t < texts.size(); ++t) {
                    bool comma = !(at_end && t + 1 == texts.size()) || trailing_comma;
                    lines += spaces(column(entries[a].start)) + texts[t] + (comma ? U",\n" : U"\n");
                }
                size_t at = next_line(end_line(a));
                add(at, at, lines);
            } else {
                std::u32string out;
                for (const auto &text : texts) out += U", " + text;
                add(entries[a].end, entries[a].end, out);
            }
        }
    }

    // ------------------------------------------------------------ sequences

    void change_sequence(size_t n, const py::list &old_value, const py::list &new_value, const Place &place, bool shared) {
        const LayoutNode &node = layout_.nodes[n];
        size_t nb = py::len(old_value), nd = py::len(new_value);
        if (node.children.size() != nb) throw NoSplice{};
        if (!nd) return replace(n, old_value, new_value, place);
        // Which old item each new one is: the same pairing as the page's changes were applied with.
        ItemPairing pairing = pair_items(old_value, new_value);
        const std::vector<long> &source = pairing.source;
        const std::vector<bool> &changed = pairing.changed;
        std::vector<bool> used(nb, false);
        for (long from : source)
            if (from >= 0) used[static_cast<size_t>(from)] = true;
        if (node.flow) return change_flow_sequence(n, old_value, new_value, place, shared, pairing, used);
        Entries entries = entries_of(node, place);
        long previous = -1;
        for (long from : source) {
            if (from < 0) continue;
            if (from < previous) return move_items(entries, pairing);
            previous = from;
        }
        for (size_t i = 0; i < nd; ++i) {
            if (!changed[i]) continue;
            size_t j = static_cast<size_t>(source[i]);
            Place item_place{Place::Kind::item, 0, entries.start[j], static_cast<long>(line_of(entries.start[j]))};
            change(node.children[j], old_value[j], new_value[i], item_place, shared);
        }
        std::vector<bool> removed(nb);
        for (size_t j = 0; j < nb; ++j) removed[j] = !used[j];
        remove(entries, removed);

        size_t dash = column(entries.start[0]);
        const LayoutNode &first = layout_.nodes[node.children[0]];
        size_t offset = line_of(first.start) == line_of(entries.start[0]) ? first.start - entries.start[0] : style_.item_offset;
        long after = -1;
        for (size_t i = 0; i < nd; ++i) {
            if (source[i] >= 0) {
                after = source[i];
                continue;
            }
            py::list one;
            one.append(new_value[i]);
            size_t at;
            if (after >= 0) at = next_line(entries.last[static_cast<size_t>(after)]);
            else if (compact(entries, 0)) throw NoSplice{};
            else at = layout_.line_start(own_first(entries, 0));
            add(at, at, speller_.items(one, dash, offset));
        }
    }

    void change_flow_sequence(size_t n, const py::list &old_value, const py::list &new_value, const Place &place, bool shared,
                              const ItemPairing &pairing, const std::vector<bool> &used) {
        const LayoutNode &node = layout_.nodes[n];
        long previous = -1;
        bool any_kept = false;
        bool moved = false;
        for (long from : pairing.source) {
            if (from < 0) continue;
            moved = moved || from < previous;
            previous = from;
            any_kept = true;
        }
        if (!any_kept) return replace(n, old_value, new_value, place);
        std::vector<FlowEntry> entries;
        for (size_t child : node.children) entries.push_back({layout_.nodes[child].start, layout_.nodes[child].end});
        if (moved) {
            // Items that only changed places trade texts; the commas and comments stay.
            bool whole = pairing.source.size() == entries.size();
            for (size_t i = 0; i < pairing.source.size(); ++i) whole = whole && pairing.source[i] >= 0 && !pairing.changed[i];
            if (!whole) return replace(n, old_value, new_value, place);
            for (size_t i = 0; i < entries.size(); ++i) {
                const FlowEntry &from = entries[static_cast<size_t>(pairing.source[i])];
                if (&from != &entries[i]) add(entries[i].start, entries[i].end, text_.substr(from.start, from.end - from.start));
            }
            return;
        }
        std::vector<std::pair<long, std::vector<std::u32string>>> groups;
        long after = -1;
        for (size_t i = 0; i < pairing.source.size(); ++i) {
            long from = pairing.source[i];
            if (from >= 0) {
                if (pairing.changed[i])
                    change(node.children[static_cast<size_t>(from)], old_value[from], new_value[i], Place{Place::Kind::flow}, shared);
                after = from;
                continue;
            }
            if (groups.empty() || groups.back().first != after) groups.push_back({after, {}});
            groups.back().second.push_back(speller_.flow(new_value[i]));
        }
        edit_flow(node, entries, used, groups);
    }

    /// Items that only changed places: each place takes the lines (comments above included) of
    /// the item that comes there; the lines between items stay where they are.
    void move_items(const Entries &entries, const ItemPairing &pairing) {
        size_t n = entries.count();
        if (pairing.source.size() != n) throw NoSplice{};
        for (size_t i = 0; i < n; ++i)
            if (pairing.source[i] < 0 || pairing.changed[i] || compact(entries, i)) throw NoSplice{};
        for (size_t i = 0; i < n; ++i) {
            size_t from = static_cast<size_t>(pairing.source[i]);
            if (from == i) continue;
            size_t start = layout_.line_start(own_first(entries, from));
            add(layout_.line_start(own_first(entries, i)), next_line(entries.last[i]),
                text_.substr(start, next_line(entries.last[from]) - start));
        }
    }

    // ------------------------------------------------------------ a value replaced

    /// A flow collection's new text, keeping the text of the entries that did not change.
    std::u32string flow_keeping(const LayoutNode &node, py::handle old_value, py::handle new_value) const {
        auto original = [&](size_t child) {
            const LayoutNode &c = layout_.nodes[child];
            return text_.substr(c.start, c.end - c.start);
        };
        if (node.kind == Kind::sequence && PyList_Check(old_value.ptr()) && PyList_Check(new_value.ptr())) {
            auto old_list = py::reinterpret_borrow<py::list>(old_value);
            std::vector<bool> used(node.children.size(), false);
            std::u32string out = U"[";
            for (auto item : new_value) {
                if (out.size() > 1) out += U", ";
                size_t j = 0;
                while (j < used.size() && (used[j] || !same_data(old_list[j], item))) ++j;
                if (j < used.size()) {
                    used[j] = true;
                    out += original(node.children[j]);
                } else {
                    out += speller_.flow(item);
                }
            }
            return out + U"]";
        }
        if (node.kind == Kind::mapping && PyDict_Check(old_value.ptr()) && PyDict_Check(new_value.ptr())) {
            py::list keys(old_value.attr("keys")());
            auto old_dict = py::reinterpret_borrow<py::dict>(old_value);
            std::u32string out = U"{";
            for (auto item : py::reinterpret_borrow<py::dict>(new_value)) {
                if (out.size() > 1) out += U", ";
                size_t i = 0;
                while (i < py::len(keys) && !py::object(keys[i]).equal(py::reinterpret_borrow<py::object>(item.first))) ++i;
                if (i == py::len(keys) || node.children.size() != 2 * py::len(keys)) {
                    out += speller_.key(item.first) + U": " + speller_.flow(item.second);
                } else if (same_data(old_dict[item.first], item.second)) {
                    const LayoutNode &key = layout_.nodes[node.children[2 * i]];
                    const LayoutNode &value = layout_.nodes[node.children[2 * i + 1]];
                    out += text_.substr(key.start, value.end - key.start);
                } else {
                    out += original(node.children[2 * i]) + U": " + speller_.flow(item.second);
                }
            }
            return out + U"}";
        }
        return speller_.flow(new_value);
    }

    std::u32string flow_text(size_t n, py::handle old_value, py::handle new_value) const {
        const LayoutNode &node = layout_.nodes[n];
        if (node.flow) return flow_keeping(node, old_value, new_value);
        if (is_collection(new_value)) return speller_.flow(new_value);
        return speller_.scalar(new_value, &node, Context::flow, 0).head;
    }

    /// The column of an old literal block's lines, or `fallback`.
    size_t literal_column(const LayoutNode &node, size_t fallback) const {
        if (node.kind != Kind::scalar || (node.style != '|' && node.style != '>')) return fallback;
        for (size_t line = line_of(node.content) + 1; line <= line_of(node.end); ++line)
            if (!layout_.blank_line(line)) return column(layout_.first_nonspace(line));
        return fallback;
    }

    /// Replaces [start, end) by a text on one line, keeping an end-of-line comment in its column.
    void replace_inline(size_t start, size_t end, std::u32string text) {
        size_t at = end;
        while (at < text_.size() && blank_char(text_[at])) ++at;
        if (at > end && at < text_.size() && text_[at] == U'#') {
            long room = static_cast<long>(column(at)) - static_cast<long>(column(start) + text.size());
            add(start, at, text + spaces(static_cast<size_t>(std::max(1L, room))));
            return;
        }
        add(start, end, std::move(text));
    }

    void replace(size_t n, py::handle old_value, py::handle new_value, const Place &place) {
        const LayoutNode &v = layout_.nodes[n];
        bool old_block = (v.kind == Kind::mapping || v.kind == Kind::sequence) && !v.flow;
        if (place.kind == Place::Kind::root) throw NoSplice{};
        if (place.kind == Place::Kind::flow) {
            add(v.tagged || v.kind != Kind::scalar ? v.start : v.content, v.end, flow_text(n, old_value, new_value));
            return;
        }
        bool new_block = is_collection(new_value) && py::len(new_value) && !v.flow;
        size_t line = static_cast<size_t>(place.line);
        size_t last = last_line(v);
        size_t column_here, start;  // where the value's own text would start
        if (place.kind == Place::Kind::value) {
            column_here = column(layout_.nodes[place.key].start) + style_.mapping_indent;
            start = after_colon(layout_.nodes[place.key]);
        } else {
            column_here = line_of(v.start) == line ? column(v.start) : column(place.dash) + style_.item_offset;
            start = place.dash + 1;
        }

        if (new_block) {
            std::u32string lines;
            if (place.kind == Place::Kind::value)
                lines = PyDict_Check(new_value.ptr())
                            ? speller_.entries(new_value, column_here)
                            : speller_.items(new_value, column_here - style_.mapping_indent + style_.sequence_offset, style_.item_offset);
            else
                lines = speller_.block(new_value, column_here);
            if (place.kind == Place::Kind::item && line_of(v.start) == line && (old_block || nothing_after(v.end))) {
                // `- value` becomes `- key: value` and the lines below it
                add(v.start, layout_.line_end(last), without_last_break(lines.substr(column_here)));
                return;
            }
            if (old_block) {
                if (line_of(v.content) == line) throw NoSplice{};
                add(next_line(line), next_line(last), lines);
                return;
            }
            add(start, v.end, U"");
            add(next_line(last), next_line(last), lines);
            return;
        }

        Spelled spelled = is_collection(new_value) ? Spelled{flow_text(n, old_value, new_value), {}}
                                                   : speller_.scalar(new_value, &v, Context::block, literal_column(v, column_here));
        if (old_block) {
            // The key's (or dash's) line keeps its properties and comment; the old lines go.
            size_t at = line_of(v.start) == line ? properties_end(v) : start;
            if (place.kind == Place::Kind::item && line_of(v.content) == line) {
                add(v.content, layout_.line_end(last), spelled.head + (spelled.lines.empty() ? U"" : U"\n" + without_last_break(spelled.lines)));
                return;
            }
            replace_inline(at, at, U" " + spelled.head);
            add(next_line(line), next_line(last), spelled.lines);
            return;
        }
        size_t from = v.kind == Kind::scalar ? replaced_from(v) : v.start;
        std::u32string head = spelled.head;
        if (from == v.end && from > 0 && !blank_char(text_[from - 1])) head = U" " + head;  // `key:` held nothing
        if (spelled.lines.empty()) {
            replace_inline(from, v.end, head);
        } else if (line_of(v.end) > line_of(from)) {
            add(from, v.end, head + U"\n" + without_last_break(spelled.lines));
        } else {
            add(from, v.end, head);
            add(next_line(last), next_line(last), spelled.lines);
        }
    }

    bool covered(const LayoutNode &node) const {
        for (const Splice &splice : splices_)
            if (splice.start <= node.start && node.start < splice.end) return true;
        return false;
    }

    /// An anchored scalar that changed keeps its anchor, and one that was removed or replaced
    /// takes it along; each alias of it whose value stays gets the old value's own text
    /// (`b: *x` becomes `b: 1`).
    void keep_alias_values() {
        for (size_t target = 0; target < layout_.nodes.size(); ++target) {
            const LayoutNode &anchored = layout_.nodes[target];
            if (!anchored.aliased || anchored.kind != Kind::scalar) continue;
            if (!anchored_changes_.count(target) && !covered(anchored)) continue;
            bool one_line = line_of(anchored.content) == line_of(std::max(anchored.end, anchored.content + 1) - 1);
            for (size_t n = 0; n < layout_.nodes.size(); ++n) {
                const LayoutNode &alias = layout_.nodes[n];
                if (alias.kind != Kind::alias || alias.target != target || covered(alias)) continue;
                if (std::find(following_.begin(), following_.end(), n) != following_.end()) continue;
                if (anchored.tagged || !one_line || anchored.style == '|' || anchored.style == '>') throw NoSplice{};
                add(alias.start, alias.end, text_.substr(anchored.content, anchored.end - anchored.content));
            }
        }
    }

    void add(size_t start, size_t end, std::u32string text) { splices_.push_back(Splice{start, end, std::move(text), splices_.size()}); }

    const Layout &layout_;
    const std::u32string &text_;
    FileStyle style_;
    Speller speller_;
    std::vector<Splice> splices_;
    std::map<size_t, py::object> anchored_changes_;  ///< changed anchored scalars: their new values
    std::vector<size_t> following_;                   ///< aliases that changed with their anchored scalar
};

}  // namespace

namespace {

/// `new_data` with the items of the lists that moved put back in their old order (new items
/// last), for the lists with fewer than `depth` moved lists above them; `levels` counts how deep
/// moved lists nest. Moving items and changing them are then separate plans: the changes in
/// place, then the moves of whole items, the outer lists' last.
py::object in_old_order(py::handle old_data, py::handle new_data, int depth, int level, int &levels) {
    if (PyDict_Check(old_data.ptr()) && PyDict_Check(new_data.ptr())) {
        auto old_dict = py::reinterpret_borrow<py::dict>(old_data);
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(new_data))
            out[item.first] = old_dict.contains(item.first) ? in_old_order(old_dict[item.first], item.second, depth, level, levels)
                                                            : py::reinterpret_borrow<py::object>(item.second);
        return out;
    }
    if (!PyList_Check(old_data.ptr()) || !PyList_Check(new_data.ptr())) return py::reinterpret_borrow<py::object>(new_data);
    auto old_list = py::reinterpret_borrow<py::list>(old_data), new_list = py::reinterpret_borrow<py::list>(new_data);
    ItemPairing pairing = pair_items(old_list, new_list);
    size_t nd = pairing.source.size();
    long previous = -1;
    bool moved = false;
    for (long from : pairing.source)
        if (from >= 0) {
            moved = moved || from < previous;
            previous = from;
        }
    int below = moved ? level + 1 : level;
    if (moved) levels = std::max(levels, below);
    py::list out, added;
    std::vector<std::pair<long, py::object>> kept;
    for (size_t i = 0; i < nd; ++i) {
        long from = pairing.source[i];
        py::object item = new_list[i];
        if (from >= 0 && pairing.changed[i]) item = in_old_order(old_list[from], item, depth, below, levels);
        if (!moved || level >= depth) out.append(item);
        else if (from < 0) added.append(item);
        else kept.emplace_back(from, item);
    }
    if (!moved || level >= depth) return out;
    std::stable_sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &item : kept) out.append(item.second);
    for (auto item : added) out.append(item);
    return out;
}

std::u32string splice_once(const std::u32string &body, py::handle old_data, py::handle new_data) {
    // Entries end with their line's break: a last line without one gets it for the edit only.
    bool unterminated = !body.empty() && body.back() != U'\n';
    Layout layout = read_layout(unterminated ? body + U"\n" : body);
    Planner planner(layout);
    planner.change(0, old_data, new_data, Place{}, false);
    std::u32string out = planner.result();
    if (unterminated && !out.empty() && out.back() == U'\n') out.pop_back();
    return out;
}

}  // namespace

std::u32string splice_changes(const std::u32string &body, py::handle old_data, py::handle new_data) {
    int levels = 0;
    py::object step = in_old_order(old_data, new_data, 1 << 20, 0, levels);
    if (!levels) return splice_once(body, old_data, new_data);
    std::u32string text = splice_once(body, old_data, step);
    for (int depth = levels - 1; depth >= 0; --depth) {
        int unused = 0;
        py::object next = depth ? in_old_order(old_data, new_data, depth, 0, unused) : py::reinterpret_borrow<py::object>(new_data);
        text = splice_once(text, step, next);
        step = next;
    }
    return text;
}

}  // namespace morvane::edit
