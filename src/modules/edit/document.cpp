// A config file edited in place. The page's changes are spliced into the file's text (splice.cpp),
// so that everything the user did not change stays byte for byte; where a change cannot be made
// that way (an aliased value, items that moved), the round-trip library applies it to its tree
// and the written text gets back the file's own spelling of every unchanged scalar. Either way
// the text must read back, with PyYAML, as exactly the data that was saved.
#include "modules/edit/splice.h"

#include "core/load/loader.h"
#include "core/yaml/loaded_plain_type.h"
#include "modules/files/duplicate_keys.h"
#include "modules/files/positions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>

namespace morvane::edit {
namespace {

// ---------------------------------------------------------------- text around the document

bool blank_or_comment(const std::string &line) {
    // A line holding only blanks (its newline included) counts, as does one whose first non-blank
    // character is '#'; an empty string counts too.
    size_t first = line.find_first_not_of(" \t\r\n");
    return first == std::string::npos || line[first] == '#';
}

/// `---` or `...` alone on a line, optionally followed by a comment.
bool marker_line(const std::string &line, const char *marker) {
    // A line shorter than three characters fails the compare. After the marker, only blanks may
    // follow, or blanks and then a comment: "--- # x" passes, while "---#x" (rest == 3) and "---
    // a: 1" do not.
    if (line.compare(0, 3, marker) != 0) return false;
    size_t rest = line.find_first_not_of(" \t\r\n", 3);
    if (rest == std::string::npos) return true;
    return rest > 3 && line[rest] == '#';
}

// Splits the text into whole lines, each keeping its '\n'. Lead takes the leading blank, comment
// and directive lines, but only when a bare `---` line follows them, and then that line too. Tail
// takes a closing `...` line and everything after it. Example: "# c\n---\na: 1\n...\n# end\n"
// gives lead "# c\n---\n", body "a: 1\n" and tail "...\n# end\n". Without a `---` line, lead is
// empty and the comments stay in the body.
void split_text(const std::string &text, std::string &lead, std::string &body, std::string &tail) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    size_t first = 0;
    while (first < lines.size() && (blank_or_comment(lines[first]) || lines[first][0] == '%')) ++first;  // and directives
    size_t body_start = 0;
    // When the first line that is not blank, a comment or a directive is not a bare `---`,
    // body_start stays 0, and lead gets nothing.
    if (first < lines.size() && marker_line(lines[first], "---")) body_start = first + 1;
    size_t last = lines.size();
    while (last > body_start && blank_or_comment(lines[last - 1])) --last;
    size_t body_end = lines.size();
    if (last > body_start && marker_line(lines[last - 1], "...")) body_end = last - 1;
    // Each line goes to exactly one part, in order, so lead + body + tail always equals the text.
    for (size_t i = 0; i < lines.size(); ++i) (i < body_start ? lead : i < body_end ? body : tail) += lines[i];
}

// ---------------------------------------------------------------- the round-trip library

py::object ruamel(const char *module, const char *name) { return import_from(module, name); }

/// Floats written as PyYAML writes them: "1e-07" alone would read back as text.
py::object represent_float() {
    // A float is written as the text PyYAML's safe_load reads back as the same float, not as the
    // library's own spelling.
    return function("represent_float")
        .param("representer")
        .param("data")
        .body([](const Args &a) -> py::object {
            double value = PyFloat_AsDouble(a["data"].ptr());
            std::string text;
            // NaN is the only value that is unequal to itself.
            if (value != value) text = ".nan";
            else if (value == HUGE_VAL) text = ".inf";
            else if (value == -HUGE_VAL) text = "-.inf";
            else {
                // Python's repr, lowercased; an exponent with no dot gets ".0" before its 'e',
                // e.g. repr 1e-07 → "1.0e-07" and 1e+20 → "1.0e+20".
                text = py::repr(py::float_(value)).cast<std::string>();
                for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (text.find('.') == std::string::npos && text.find('e') != std::string::npos)
                    text.replace(text.find('e'), 1, ".0e");
            }
            return a["representer"].attr("represent_scalar")("tag:yaml.org,2002:float", text);
        })
        .build();
}

// Every None is written as the word `null`.
py::object represent_none() {
    return function("represent_none")
        .param("representer")
        .param("data")
        .body([](const Args &a) -> py::object { return a["representer"].attr("represent_scalar")("tag:yaml.org,2002:null", "null"); })
        .build();
}

/// A representer class of our own, so that the library's shared tables stay untouched.
py::object representer_class() {
    // A subclass is made by calling the base's own metaclass, so that the library builds it as it
    // builds its own classes; the two representers registered here are added to the subclass
    // alone.
    py::object base = ruamel("ruamel.yaml.representer", "RoundTripRepresenter");
    py::dict ns;
    ns["__module__"] = MODULE;
    py::object cls = py::type::of(base)("EditRepresenter", py::make_tuple(base), ns);
    cls.attr("add_representer")(py::type::of(py::float_(0.0)), represent_float());
    cls.attr("add_representer")(py::type::of(py::none()), represent_none());
    return cls;
}

// A node counts as block style when its format's flow_style() is falsy.
bool block_style(py::handle node) {
    py::object flow = node.attr("fa").attr("flow_style")();
    return !truthy(flow);
}

// Reads the integer at `index` of a position entry from `lc.data`; the callers pass 1 for the
// column.
int column(py::handle entry, size_t index) { return entry[py::int_(index)].cast<int>(); }

/// Counts how far nested mappings and sequences are indented below their keys.
void count_indents(py::handle node, std::map<int, int> &mapping, std::map<int, int> &sequence,
                   std::map<int, int> &offset, int depth = 0) {
    // The depth cap of 200 ends the walk on very deep nesting.
    if (depth > 200) return;
    py::object map_type = ruamel("ruamel.yaml.comments", "CommentedMap");
    py::object seq_type = ruamel("ruamel.yaml.comments", "CommentedSeq");
    if (is_instance(node, map_type)) {
        py::object data = node.attr("lc").attr("data");
        if (!PyDict_Check(data.ptr())) return;  // an empty mapping has no positions
        for (auto item : py::reinterpret_borrow<py::dict>(data)) {
            int key_column = column(item.second, 1);
            py::object value = node.attr("get")(item.first);
            if (is_instance(value, map_type) && py::len(value) && block_style(value)) {
                py::object child = value.attr("lc").attr("data");
                if (!PyDict_Check(child.ptr())) continue;
                int least = -1;
                for (auto entry : py::reinterpret_borrow<py::dict>(child)) {
                    int c = column(entry.second, 1);
                    if (least < 0 || c < least) least = c;
                }
                // A nested mapping's indent is its leftmost key column minus its parent key's
                // column. Example: a key in column 2 with children in column 4 adds one vote for
                // 2.
                if (least > key_column) ++mapping[least - key_column];
            } else if (is_instance(value, seq_type) && py::len(value) && block_style(value)) {
                py::object child = value.attr("lc").attr("data");
                py::object dash_column = value.attr("lc").attr("col");
                if (PyDict_Check(child.ptr()) && !dash_column.is_none() &&
                    py::reinterpret_borrow<py::dict>(child).contains(py::int_(0))) {
                    int dash = dash_column.cast<int>();
                    int content = column(child[py::int_(0)], 1);
                    // For a block sequence, the dash's distance from the key is the offset, and
                    // the first item's content distance from the key is the sequence indent.
                    // Example: "a:\n  - x" has the key at 0, the dash at 2 and the content at 4,
                    // so offset 2 and sequence 4.
                    if (dash >= key_column && content > dash) {
                        ++offset[dash - key_column];
                        ++sequence[content - key_column];
                    }
                }
            }
            // Every value is walked, flow ones included, so block collections nested inside them
            // are still counted.
            count_indents(value, mapping, sequence, offset, depth + 1);
        }
    } else if (is_instance(node, seq_type)) {
        // A sequence adds no votes of its own; only the mappings inside it do.
        for (auto item : node) count_indents(item, mapping, sequence, offset, depth + 1);
    }
}

// The value with the most votes; on a tie the smallest value wins, since the map ascends and only
// a strictly larger count replaces it. With no votes, the fallback is returned.
int most_common(const std::map<int, int> &counts, int fallback) {
    int best = fallback, seen = 0;
    for (auto [value, count] : counts)
        if (count > seen) best = value, seen = count;
    return best;
}

// Builds the round-trip YAML object, with its indentation chosen by what the tree's own layout
// uses most. With no tree (None), count_indents adds nothing and the defaults apply: mapping 2,
// offset 0 and sequence 2.
py::object round_trip_yaml(const py::object &tree, bool explicit_start) {
    py::object yaml = ruamel("ruamel.yaml", "YAML")();
    // Kept quotes load as the quoted string types that ChangeApplier::convert looks for; the wide
    // line width keeps long scalars from being folded over several lines.
    yaml.attr("preserve_quotes") = true;
    yaml.attr("width") = 4096;
    yaml.attr("Representer") = representer_class();
    std::map<int, int> mapping, sequence, offset;
    count_indents(tree, mapping, sequence, offset);
    int m = most_common(mapping, 2);
    int o = most_common(offset, 0);
    // The sequence indent is at least offset + 2, so the dash and a space fit before the content;
    // e.g. offset 2 with a voted sequence indent of 3 gives 4.
    int s = std::max(most_common(sequence, m), o + 2);
    yaml.attr("indent")("mapping"_a = m, "sequence"_a = s, "offset"_a = o);
    if (explicit_start) yaml.attr("explicit_start") = true;
    return yaml;
}

// Needs read_tree to have run, which sets doc.yaml and doc.tree.
py::str dump_tree(const Document &doc) {
    py::object stream = import_from("io", "StringIO")();
    doc.yaml.attr("dump")(doc.tree, stream);
    return stream.attr("getvalue")();
}

// ---------------------------------------------------------------- applying the page's changes

/// Applies the page's change (`base` to `data`) to a tree of the file's data, plain or round-trip.
class ChangeApplier {
public:
    // Only round-trip mode imports the library's types; in plain mode they stay empty and are
    // never used.
    explicit ChangeApplier(bool round_trip) : round_trip_(round_trip) {
        if (round_trip_) {
            map_type_ = ruamel("ruamel.yaml.comments", "CommentedMap");
            seq_type_ = ruamel("ruamel.yaml.comments", "CommentedSeq");
            single_ = ruamel("ruamel.yaml.scalarstring", "SingleQuotedScalarString");
            double_ = ruamel("ruamel.yaml.scalarstring", "DoubleQuotedScalarString");
            literal_ = ruamel("ruamel.yaml.scalarstring", "LiteralScalarString");
        }
    }

    /// The value to hold after the change: `target` itself (changed in place) or a new value.
    py::object merge(const py::object &target, py::handle base, py::handle data) {
        // Unchanged data returns the same object, so that callers see by identity that there is
        // nothing to assign.
        if (same_data(base, data)) return target;
        if (PyDict_Check(data.ptr()) && PyDict_Check(base.ptr()) && PyDict_Check(target.ptr())) {
            merge_map(target, py::reinterpret_borrow<py::dict>(base), py::reinterpret_borrow<py::dict>(data));
            return target;
        }
        // A list is merged in place only when the target still has base's length, so that base
        // indexes fit the target; otherwise it is replaced as a whole.
        if (PyList_Check(data.ptr()) && PyList_Check(base.ptr()) && PyList_Check(target.ptr()) &&
            py::len(target) == py::len(base)) {
            merge_seq(target, py::reinterpret_borrow<py::list>(base), py::reinterpret_borrow<py::list>(data));
            return target;
        }
        // The type or shape differs: a new value is built, with the old one passed along so that a
        // text can keep its quoting.
        return convert(data, target);
    }

    // Builds a new value recursively; nested items get no old value, so only a top-level text can
    // inherit quoting.
    py::object convert(py::handle value, py::handle old) {
        if (PyDict_Check(value.ptr())) {
            py::object out = new_map();
            for (auto item : py::reinterpret_borrow<py::dict>(value)) out[new_key(item.first)] = convert(item.second, py::none());
            return out;
        }
        if (PyList_Check(value.ptr())) {
            py::object out = round_trip_ ? seq_type_() : py::object(py::list());
            for (auto item : value) out.attr("append")(convert(item, py::none()));
            return out;
        }
        if (!round_trip_ || !PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
        // A changed text keeps the quoting that the user gave the old one.
        if (old && (py::type::of(old).is(single_) || py::type::of(old).is(double_))) return py::type::of(old)(value);
        // A literal block is kept only while the new text still contains a newline.
        if (old && py::type::of(old).is(literal_) && contains_newline(value)) return literal_(value);
        // A plain text that would load as something else (say "yes" or "1.5") is single-quoted, so
        // it reads back as text.
        if (reads_as_other_type(value)) return single_(value);
        return py::str(value);
    }

private:
    static bool contains_newline(py::handle text) { return truthy(text.attr("__contains__")("\n")); }

    /// True when yaml.safe_load would read the text, written plain, as something other than text.
    static bool reads_as_other_type(py::handle text) { return !yaml::loads_plain_as_string(text); }

    /// A plain key of the round-trip tree as PyYAML reads it (`on` is true there, text here).
    py::object as_pyyaml_reads(py::handle key) {
        // Only exact str keys that load plain as another type are converted; a key that safe_load
        // rejects with an Exception stays as it is.
        if (!round_trip_ || !PyUnicode_CheckExact(key.ptr()) || !reads_as_other_type(key))
            return py::reinterpret_borrow<py::object>(key);
        try {
            return import_from("yaml", "safe_load")(key);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            return py::reinterpret_borrow<py::object>(key);
        }
    }

    py::object new_map() { return round_trip_ ? map_type_() : py::object(py::dict()); }

    // New keys follow the same quoting rule as new values.
    py::object new_key(py::handle key) {
        if (round_trip_ && PyUnicode_Check(key.ptr()) && reads_as_other_type(key)) return single_(key);
        return py::reinterpret_borrow<py::object>(key);
    }

    // by_json maps each target key, as PyYAML would read it and then passed through json_key, to
    // the target's real key, since the keys in base and data are in that form. First the keys that
    // base has and data lacks are removed, then the keys of data are merged or inserted in data's
    // order.
    void merge_map(const py::object &target, const py::dict &base, const py::dict &data) {
        py::dict by_json;
        for (auto key : py::list(target.attr("keys")())) by_json[json_key(as_pyyaml_reads(key))] = key;
        for (auto item : base) {
            if (data.contains(item.first) || !by_json.contains(item.first)) continue;
            py::object key = by_json[item.first];
            // A key that only a `<<` merge brings in cannot be deleted from this mapping, so the
            // save is refused with a 422 naming its path.
            if (round_trip_ && !own_key(target, key)) {
                path_.append(item.first);
                refuse(422, "The value at " + yaml::DataPath::text_of(path_) +
                                " comes into its mapping through a merge key (<<), so it cannot be removed there "
                                "without removing it from every mapping that merges the same anchor; nothing was written.");
            }
            target.attr("__delitem__")(key);
        }
        // The key last handled in data's order: a new key is inserted right after it, or at
        // position 0 when none came before.
        py::object previous;
        for (auto item : data) {
            if (by_json.contains(item.first)) {
                py::object key = by_json[item.first];
                py::object old = target.attr("__getitem__")(key);
                path_.append(item.first);
                // A key that base also has is merged against its old value; one the page did not
                // have before is converted, keeping the old value's quoting.
                py::object next = base.contains(item.first) ? merge(old, base[item.first], item.second) : convert(item.second, old);
                path_.attr("pop")();
                // Only a new object is assigned, so a value changed in place keeps the library's
                // comments and layout for it.
                if (!next.is(old)) target.attr("__setitem__")(key, next);
                previous = key;
                continue;
            }
            py::object value;
            if (base.contains(item.first)) {
                py::object before = base[item.first];
                // A value absent from the file that still equals what the page had was shown as a
                // default; it is not written.
                if (same_data(before, item.second)) continue;  // filled in by the page, not edited
                if (PyDict_Check(before.ptr()) && PyDict_Check(item.second.ptr())) {
                    // A section the file leaves to its defaults gets only the keys that were edited.
                    value = new_map();
                    // Merging into an empty mapping writes only the keys that differ from base; if
                    // none do, the section is skipped.
                    merge_map(value, py::reinterpret_borrow<py::dict>(before), py::reinterpret_borrow<py::dict>(item.second));
                    if (!py::len(value)) continue;
                }
            }
            if (!value) value = convert(item.second, py::none());
            py::object key = new_key(item.first);
            insert_after(target, previous, key, value);
            previous = key;
        }
    }

    // A plain dict appends the key at its end, since only its data is compared later; a round-trip
    // mapping inserts it just after `previous`.
    void insert_after(const py::object &target, const py::object &previous, const py::object &key, const py::object &value) {
        if (!round_trip_) {
            target.attr("__setitem__")(key, value);
            return;
        }
        py::list keys(target.attr("keys")());
        size_t position = 0;
        if (previous) position = keys.attr("index")(previous).cast<size_t>() + 1;
        target.attr("insert")(position, key, value);
    }

    // pairing.source[i] is the base index that data item i comes from, or negative for a new item;
    // changed[i] marks a paired item whose value differs. Since merge checked that target and base
    // have the same length, a base index is also a target index.
    void merge_seq(const py::object &target, const py::list &base, const py::list &data) {
        ItemPairing pairing = pair_items(base, data);
        size_t nb = py::len(base), nd = py::len(data);
        std::vector<py::object> results(nd);
        for (size_t i = 0; i < nd; ++i) {
            long from = pairing.source[i];
            if (from < 0) results[i] = convert(data[i], py::none());
            else if (pairing.changed[i]) {
                path_.append(py::int_(i));
                results[i] = merge(target.attr("__getitem__")(from), base[from], data[i]);
                path_.attr("pop")();
            }
            else results[i] = target.attr("__getitem__")(from);
        }
        // When the length is unchanged, items are assigned in place, and only those that are new
        // objects.
        if (nb == nd) {
            for (size_t i = 0; i < nd; ++i)
                if (!results[i].is(target.attr("__getitem__")(i))) target.attr("__setitem__")(i, results[i]);
            return;
        }
        // Otherwise every old item is deleted, from the last down to index 0, and the results are
        // inserted in data's order.
        for (size_t k = nb; k-- > 0;) target.attr("__delitem__")(k);
        for (size_t i = 0; i < nd; ++i) target.attr("insert")(i, results[i]);
    }

    /// False for a key that only a merge key (`<<`) brings into the round-trip mapping.
    static bool own_key(const py::object &mapping, const py::object &key) {
        // non_merged_items yields (key, value) pairs for the keys written in the mapping itself.
        for (auto entry : mapping.attr("non_merged_items")())
            if (py::object(entry[py::int_(0)]).equal(key)) return true;
        return false;
    }

    bool round_trip_;
    // Appended before each nested merge and popped after it, so it always holds the data path of
    // the value being merged.
    py::list path_;  // where the merge is, for messages
    py::object map_type_, seq_type_, single_, double_, literal_;
};

// ---------------------------------------------------------------- the file's own spelling

/// Puts the original text of every unchanged scalar back where the library respelled it
/// (`False` → `false`, `~` → `null`, escapes, folded quoted lines).
class StyleRestorer {
public:
    // The loader is made on an empty stream and only used to construct values from nodes of the
    // two composed texts.
    StyleRestorer(py::str original, py::str output) : original_(std::move(original)), output_(std::move(output)) {
        loader_ = import_from("yaml", "SafeLoader")("");
        scalar_ = import_from("yaml.nodes", "ScalarNode");
        mapping_ = import_from("yaml.nodes", "MappingNode");
        sequence_ = import_from("yaml.nodes", "SequenceNode");
    }

    // Composes the original body and the dumped output with PyYAML. If either fails to compose or
    // is empty, the output is returned unchanged. Otherwise walk records which output spans to
    // replace with the original's text.
    py::str run() {
        py::object compose = import_from("yaml", "compose");
        py::object loader_class = import_from("yaml", "SafeLoader");
        py::object a, b;
        try {
            a = compose(original_, "Loader"_a = loader_class);
            b = compose(output_, "Loader"_a = loader_class);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            return output_;
        }
        if (a.is_none() || b.is_none()) return output_;
        walk(a, b, 0);
        std::string text = output_.cast<std::string>();
        std::u32string wide = to_wide(text);
        // Marks count characters; replace from the end so earlier positions stay valid.
        for (auto it = replacements_.rbegin(); it != replacements_.rend(); ++it)
            wide.replace(it->first.first, it->first.second - it->first.first, it->second);
        return py::str(to_utf8(wide));
    }

private:
    /// The UTF-32 codec whose byte order matches char32_t here.
    static const char *utf32() {
        // Reads the first byte of a 16-bit 1 to choose the codec whose byte order is the
        // machine's.
        const uint16_t probe = 1;
        return *reinterpret_cast<const uint8_t *>(&probe) == 1 ? "utf-32-le" : "utf-32-be";
    }
    static std::u32string to_wide(const std::string &text) {
        py::bytes encoded = py::str(text).attr("encode")(utf32());
        std::string raw = encoded;
        // An explicit -le/-be codec writes no byte-order mark, so every four bytes are one code
        // point.
        return std::u32string(reinterpret_cast<const char32_t *>(raw.data()), raw.size() / 4);
    }
    static std::string to_utf8(const std::u32string &wide) {
        py::bytes raw(reinterpret_cast<const char *>(wide.data()), wide.size() * 4);
        return raw.attr("decode")(utf32()).cast<std::string>();
    }

    size_t mark(py::handle node, const char *which) { return node.attr(which).attr("index").cast<size_t>(); }

    /// Start of the run of blanks before `at` on its line (not the indentation).
    static size_t blanks_before(const std::u32string &text, size_t at) {
        size_t start = at;
        while (start > 0 && (text[start - 1] == U' ' || text[start - 1] == U'\t')) --start;
        if (start == 0 || text[start - 1] == U'\n') return at;
        return start;
    }

    void walk(py::handle a, py::handle b, int depth) {
        if (depth > 200) return;
        if (is_instance(a, scalar_) && is_instance(b, scalar_)) {
            py::object value_a = construct(a), value_b = construct(b);
            // Only scalars that construct to the same data are restored; a node that fails to
            // construct (a merge key) is passed over.
            if (!value_a || !value_b || !same_data(value_a, value_b)) return;
            // The two texts are widened once, and only when an equal scalar is found.
            if (!wide_original_) {
                wide_original_ = true;
                original_wide_ = to_wide(original_.cast<std::string>());
                output_wide_ = to_wide(output_.cast<std::string>());
            }
            size_t a_start = mark(a, "start_mark"), a_end = mark(a, "end_mark");
            size_t b_start = mark(b, "start_mark"), b_end = mark(b, "end_mark");
            a_start = blanks_before(original_wide_, a_start);
            b_start = blanks_before(output_wide_, b_start);
            std::u32string before = original_wide_.substr(a_start, a_end - a_start);
            // The same spelling, leading blanks included, needs no replacement.
            if (before == output_wide_.substr(b_start, b_end - b_start)) return;
            auto span = std::make_pair(b_start, b_end);
            for (auto &existing : replacements_)
                if (existing.first.first < b_end && b_start < existing.first.second) return;  // aliases share nodes
            replacements_.emplace(span, before);
            return;
        }
        if (is_instance(a, mapping_) && is_instance(b, mapping_)) {
            py::list pairs_a = a.attr("value"), pairs_b = b.attr("value");
            // Each output key is paired with the first original key whose scalar constructs to the
            // same value; the key and value pair is then walked, and keys that are not scalars are
            // skipped.
            for (auto pair_b : pairs_b) {
                py::object key_b = pair_b[py::int_(0)];
                if (!is_instance(key_b, scalar_)) continue;
                py::object value_b = construct(key_b);
                if (!value_b) continue;
                for (auto pair_a : pairs_a) {
                    py::object key_a = pair_a[py::int_(0)];
                    if (!is_instance(key_a, scalar_)) continue;
                    py::object value_a = construct(key_a);
                    if (!value_a || !same_data(value_a, value_b)) continue;
                    walk(key_a, key_b, depth + 1);
                    walk(pair_a[py::int_(1)], pair_b[py::int_(1)], depth + 1);
                    break;
                }
            }
            return;
        }
        if (is_instance(a, sequence_) && is_instance(b, sequence_)) {
            py::list items_a = a.attr("value"), items_b = b.attr("value");
            // Items are paired from the front and, when the lengths differ, also from the back, so
            // items after an insertion or removal still meet their originals. Example: with na=3
            // and nb=4, the back pairs are (2,3), (1,2) and (0,1).
            size_t na = py::len(items_a), nb = py::len(items_b), n = std::min(na, nb);
            for (size_t i = 0; i < n; ++i) walk(items_a[i], items_b[i], depth + 1);
            if (na != nb)
                for (size_t i = 0; i < n; ++i) walk(items_a[na - 1 - i], items_b[nb - 1 - i], depth + 1);
        }
    }

    /// The value of a scalar node; an empty object for nodes that only mean something in
    /// context (a merge key).
    py::object construct(py::handle node) {
        // deep=true builds nested values fully; any Exception gives an empty object.
        try {
            return loader_.attr("construct_object")(node, "deep"_a = true);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            return py::object();
        }
    }

    py::str original_, output_;
    py::object loader_, scalar_, mapping_, sequence_;
    bool wide_original_ = false;
    std::u32string original_wide_, output_wide_;
    // Keyed by the output span [start, end) in code points, mapped to the original text for it.
    std::map<std::pair<size_t, size_t>, std::u32string> replacements_;
};

py::object safe_load(const py::str &text) { return safe_load_text(text); }

std::string error_text(py::error_already_set &error) { return yaml_error_text(error); }

}  // namespace

// A UTF-8 BOM is removed and remembered. If every '\n' follows a '\r', crlf is set; otherwise one
// flag per newline is kept in crlf_lines, e.g. "a\r\nb\n" gives {true, false}. Each "\r\n" then
// becomes "\n", while a lone '\r' stays.
Document parse_document(const py::str &text_in, const std::string &file_name) {
    Document doc;
    std::string text = text_in.cast<std::string>();
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        doc.bom = true;
        text.erase(0, 3);
    }
    if (text.find("\r\n") != std::string::npos) {
        std::vector<bool> crlf_lines;
        for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
            crlf_lines.push_back(i > 0 && text[i - 1] == '\r');
        if (std::find(crlf_lines.begin(), crlf_lines.end(), false) == crlf_lines.end()) doc.crlf = true;
        else doc.crlf_lines = std::move(crlf_lines);
        std::string out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
        text.swap(out);
    }
    std::string lead, body, tail;
    split_text(text, lead, body, tail);
    doc.lead = py::str(lead);
    doc.body = py::str(body);
    doc.tail = py::str(tail);
    doc.name = file_name;
    // Positions come from load_recorded, or from compose_with_positions when it yields none; both
    // fill doc.raw. An Exception from either becomes a 422 with the YAML error text, and any other
    // error propagates.
    std::unique_ptr<files::DocumentPositions> positions;
    try {
        positions = files::load_recorded(doc.body, doc.raw);
        if (!positions) positions = files::compose_with_positions(doc.body, doc.raw);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        refuse(422, file_name + " is not valid YAML, so it cannot be saved: " + error_text(error));
    }
    // A key written twice loads as the last one: saving would keep the one that is not in effect.
    py::list duplicates;
    // Only the first duplicate found is reported, by its "line" and "column".
    files::duplicate_keys(*positions, py::str(file_name), duplicates);
    if (!duplicates.empty()) {
        py::dict first = duplicates[0];
        refuse(422, file_name + " cannot be edited in place: line " + py::str(first["line"]).cast<std::string>() +
                        ", column " + py::str(first["column"]).cast<std::string>() + ": found a duplicate key");
    }
    check_page_can_show(doc.raw, file_name);
    return doc;
}

// Runs once per document, guarded by tree_read. The body is loaded with default indents, and then
// a second YAML object, set to the indentation the loaded tree uses, is kept for dumping.
void read_tree(Document &doc) {
    if (doc.tree_read) return;
    try {
        py::object loader = round_trip_yaml(py::none(), false);
        doc.tree = loader.attr("load")(doc.body);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        refuse(422, doc.name + " cannot be edited in place: " + error_text(error));
    }
    std::string body = doc.body.cast<std::string>();
    size_t first = body.find_first_not_of(" \t\n");
    // A `---` with content on its own line is not a bare marker, so it stays in the body; the dump
    // then keeps an explicit start.
    bool explicit_start = first != std::string::npos && body.compare(first, 3, "---") == 0;
    doc.yaml = round_trip_yaml(doc.tree, explicit_start);
    doc.tree_read = true;
}

namespace {

// One bytes entry per '\n', newline excluded; text after the last newline is not listed. The count
// matches the one-flag-per-newline vectors.
py::list lines_of(const std::string &text) {
    py::list lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.append(py::bytes(text.data() + start, end - start));
        start = end + 1;
    }
    return lines;
}

/// A text (LF) with each line ending as the file's line ended: a line kept ends as it did, a
/// changed or new line as the line it replaces or follows.
std::string with_line_endings(const Document &doc, const std::string &text) {
    // Only called when crlf_lines is non-empty, so front() exists; a line that is matched to
    // nothing gets the first line's ending.
    const std::vector<bool> &old = doc.crlf_lines;
    std::string original = doc.lead.cast<std::string>() + doc.body.cast<std::string>() + doc.tail.cast<std::string>();
    py::list new_lines = lines_of(text);
    std::vector<bool> crlf(py::len(new_lines), old.front());
    py::object matcher = import_from("difflib", "SequenceMatcher")(py::none(), lines_of(original), new_lines, "autojunk"_a = false);
    for (auto code : matcher.attr("get_opcodes")()) {
        std::string tag = code[py::int_(0)].cast<std::string>();
        size_t i1 = code[py::int_(1)].cast<size_t>(), i2 = code[py::int_(2)].cast<size_t>();
        size_t j1 = code[py::int_(3)].cast<size_t>(), j2 = code[py::int_(4)].cast<size_t>();
        for (size_t j = j1; j < j2; ++j) {
            // An inserted line takes the ending of the old line just before it (of the first line
            // at the start). A replaced or equal line pairs with the old line at the same offset,
            // clamped to the block's last line; e.g. old 3..5 replaced by new 7..10 maps 7→3, 8→4,
            // 9→5 and 10→5. Deletes have j1 == j2 and do nothing.
            size_t i = tag == "insert" ? (i1 > 0 ? i1 - 1 : i1) : std::min(i1 + (j - j1), i2 - 1);
            if (i < old.size()) crlf[j] = old[i];
        }
    }
    std::string out;
    out.reserve(text.size() + crlf.size());
    size_t line = 0;
    for (char c : text) {
        // crlf holds one flag per '\n' of text, so line never runs past it.
        if (c == '\n' && crlf[line++]) out += '\r';
        out += c;
    }
    return out;
}

/// The whole file's text around a body.
py::str file_text(const Document &doc, const py::str &body_text) {
    // A newline is added between a body lacking one and a non-empty tail, so that `...` starts its
    // own line. Mixed endings are rebuilt line by line; a file that is all CRLF gets '\r' before
    // every '\n'; the BOM is put back last.
    std::string body = body_text.cast<std::string>();
    std::string tail = doc.tail.cast<std::string>();
    if (!tail.empty() && !body.empty() && body.back() != '\n') body += '\n';
    std::string text = doc.lead.cast<std::string>() + body + tail;
    if (!doc.crlf_lines.empty()) {
        text = with_line_endings(doc, text);
    } else if (doc.crlf) {
        std::string out;
        for (char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
        text.swap(out);
    }
    if (doc.bom) text.insert(0, "\xEF\xBB\xBF");
    return py::str(text);
}

}  // namespace

/// The body with the changes spliced in, or None when they cannot be made in its text exactly.
py::object spliced_body(const Document &doc, py::handle expected) {
    // A NoSplice or a PyYAML read error gives None; other errors propagate. The spliced body is
    // returned only when the whole file, read back, equals `expected`.
    py::str body;
    try {
        body = str_of(splice_changes(code_points(doc.body), doc.raw, expected));
    } catch (NoSplice &) {
        return py::none();
    }
    py::object loaded;
    try {
        loaded = safe_load(file_text(doc, body));
    } catch (py::error_already_set &error) {
        if (!error.matches(import_from("yaml", "YAMLError"))) throw;
        return py::none();  // the tree's route below gets its chance
    }
    return same_data(expected, loaded) ? py::object(body) : py::object(py::none());
}

// `expected` is the change applied to a plain copy of the file's data, which is what the saved
// file must read back as. When splicing fails, the same change is applied to the round-trip tree
// instead.
py::object apply_changes(Document &doc, py::handle base, py::handle data) {
    ChangeApplier plain(false);
    py::object expected = plain.merge(copy_data(doc.raw), base, data);
    doc.edited = spliced_body(doc, expected);
    if (doc.edited.is_none()) {
        read_tree(doc);
        doc.tree = ChangeApplier(true).merge(doc.tree, base, data);
    }
    return expected;
}

/// Why a value that would change is not the page's to change alone: the places that share it
/// through an anchor (", since the file writes it once for a.b and a.c"), or "".
std::string shared_reason(const Document &doc, std::string place) {
    // A " (" note after the place is dropped before it is parsed as a path; a place that does not
    // parse gives "".
    size_t note = place.find(" (");
    if (note != std::string::npos) place.erase(note);
    std::optional<yaml::DataPath> path = yaml::DataPath::parse(place);
    if (!path) return "";
    // The path is shortened one step at a time until a shared place is found; an empty path ends
    // the search.
    py::dict shared = shared_values(doc.body, false);
    // The place itself, or the nearest section above it that is shared.
    for (; !path->empty(); path->pop()) {
        py::str key(path->text());
        if (!shared.contains(key)) continue;
        std::string others;
        py::list places = shared[key];
        for (size_t i = 0; i < py::len(places); ++i)
            others += (i ? (i + 1 == py::len(places) ? " and " : ", ") : "") + py::str(places[i]).cast<std::string>();
        return ", since the file writes " + path->text() + " once, through a YAML anchor, for " + others + " too";
    }
    return "";
}

py::str render(const Document &doc, py::handle expected) {
    // A spliced body was already read back and found equal.
    if (!doc.edited.is_none()) return file_text(doc, doc.edited);  // read back as `expected` already
    py::str dumped = dump_tree(doc);
    // The library ends a document whose last value is a kept block scalar (`|+`) with `...`,
    // which reads the same without it: the file keeps its own ending.
    std::string dumped_text = dumped.cast<std::string>();
    // Dropping four characters keeps the final "\n": "x: |+\n  a\n\n...\n" becomes "x: |+\n
    // a\n\n".
    if (dumped_text.size() >= 5 && dumped_text.compare(dumped_text.size() - 5, 5, "\n...\n") == 0)
        dumped = py::str(dumped_text.substr(0, dumped_text.size() - 4));
    // The restored text is tried first, then the plain dump; the first that reads back equal to
    // `expected` is written. `problem` keeps only the first failure, for the 422.
    py::str restored = StyleRestorer(doc.body, dumped).run();
    std::string problem;
    for (const py::str &candidate : {restored, dumped}) {
        py::str written = file_text(doc, candidate);
        py::object loaded;
        try {
            loaded = safe_load(written);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            if (problem.empty()) problem = "the text would not read back as YAML: " + error_text(error);
            continue;
        }
        if (same_data(expected, loaded)) return written;
        if (problem.empty()) problem = "the value at " + first_difference(expected, loaded) + " would change" +
                                       shared_reason(doc, first_difference(expected, loaded));
    }
    refuse(422, "Saving would not keep the data exactly (" + problem + "), so nothing was written.");
}

// Empty when the body's layout allows splicing. Otherwise the tree route is tried on the unchanged
// data, and its refusal's detail is returned; it is also empty when the data survives.
std::string round_trip_problem(Document &doc) {
    try {
        read_layout(code_points(doc.body));
        return "";  // changes are spliced into the text
    } catch (NoSplice &) {
    }
    try {
        read_tree(doc);
        render(doc, doc.raw);
    } catch (Refusal &refusal) {
        return py::str(refusal.detail).cast<std::string>();
    }
    return "";
}

}  // namespace morvane::edit
