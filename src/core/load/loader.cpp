// Native YAML loader: PyYAML's parser, composer and safe constructor folded into one recursive pass
// over the scanner's tokens that builds the Python objects directly.
#include "core/load/loader.h"

#include "core/function/collector_pause.h"
#include "core/load/load_scanner.h"
#include "core/load/plain_scalar.h"
#include "core/load/string_table.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace morvane {
namespace {

using yaml_load::ExplicitTag;
using yaml_load::PlainScalarBuilder;
using yaml_load::ScalarStyle;
using yaml_load::Scanner;
using yaml_load::StringTable;
using yaml_load::Token;
using yaml_load::TokenType;
using yaml_load::Unsupported;

// PyYAML's composer recurses twice per level and fails near the interpreter's recursion limit;
// deeper documents go to PyYAML so that they fail (or not) exactly as they would there.
constexpr int MAX_DEPTH = 200;
// CPython 3.12 makes every interned str immortal: a key interned there would outlive every document
// (a file keyed by ids would keep each id for good), so there keys are shared per document only.
constexpr bool INTERNED_STRINGS_ARE_FREED = PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000;
// Plain values up to this many bytes are looked up among the strs already built for the document.
constexpr std::size_t MAX_SHARED_VALUE = 32;

py::object steal(PyObject *object) {
    if (!object) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

/// How the installed PyYAML takes in the mappings of a merged sequence (`<<: [*a, *b]`), which
/// decides the order of the merged keys: in the order they are written (6.0.4 on), or from the
/// last to the first (before). Asked of PyYAML itself, once it answers.
enum class SequenceMerge { unknown, written_order, reverse_order };

SequenceMerge sequence_merge_order() {
    // Not a function-local static: its initialisation would hold a lock while PyYAML runs.
    static SequenceMerge known = SequenceMerge::unknown;
    if (known != SequenceMerge::unknown) return known;
    try {
        py::object loaded = import_from("yaml", "safe_load")("a: &a {ka: 1}\nb: &b {kb: 2}\nc: {<<: [*a, *b]}\n");
        py::object first = py::iter(loaded["c"]).attr("__next__")();
        known = first.equal(py::str("ka")) ? SequenceMerge::written_order : SequenceMerge::reverse_order;
    } catch (py::error_already_set &error) {
        // A safe_load that the application replaced may answer anything: such merges stay PyYAML's.
        if (!error.matches(PyExc_Exception)) throw;
    }
    return known;
}

/// The recorder of a build that nobody asked positions of: every call compiles away.
struct NoRecorder {
    void scalar(std::size_t, bool) {}
    void plain(std::size_t, std::size_t) {}
    void begin_collection(bool, std::size_t) {}
    void end_collection() {}
    void entry(const py::object &) {}
    void anchor(std::size_t) {}
    void alias(std::size_t, std::size_t) {}
    void merge() {}
};

/// What may stand before a node's content: an anchor (`&name`) and a tag (`!!name`), in either order.
struct Properties {
    bool present = false;
    std::size_t start = 0;  // where the first of them begins: the node's start
    std::size_t anchor = NO_ANCHOR;
    ExplicitTag tag = ExplicitTag::none;
    static constexpr std::size_t NO_ANCHOR = static_cast<std::size_t>(-1);
};

template <class Recorder>
class DocumentBuilder {
public:
    DocumentBuilder(std::string_view text, Recorder &recorder) : scanner_(text), recorder_(recorder) {
        plain_scalars_.prepare();
    }

    /// The single document of the stream; None for an empty stream.
    py::object build() {
        py::object document = py::none();
        if (!scanner_.next_is(TokenType::stream_end)) {
            if (scanner_.next_is(TokenType::document_start)) {
                scanner_.take();
                if (!next_is_any({TokenType::document_start, TokenType::document_end, TokenType::stream_end}))
                    document = block_node(false);
                else
                    empty();  // an explicit document with no content holds an empty scalar
            } else {
                document = block_node(false);
            }
        }
        while (scanner_.next_is(TokenType::document_end)) scanner_.take();
        // Anything else is a second document, which the safe loader refuses.
        if (!scanner_.next_is(TokenType::stream_end)) throw Unsupported{};
        return document;
    }

private:
    class Level {
    public:
        explicit Level(int &depth) : depth_(depth) {
            if (++depth_ > MAX_DEPTH) throw Unsupported{};
        }
        ~Level() { --depth_; }
        Level(const Level &) = delete;
        Level &operator=(const Level &) = delete;

    private:
        int &depth_;
    };

    bool next_is_any(std::initializer_list<TokenType> types) {
        TokenType next = scanner_.peek().type;
        for (TokenType type : types)
            if (next == type) return true;
        return false;
    }

    void expect(TokenType type) {
        if (!scanner_.next_is(type)) throw Unsupported{};
        scanner_.take();
    }

    /// The anchors and tag before a node; an alias, anchor or tag where none may stand is left to PyYAML.
    Properties properties() {
        Properties properties;
        for (;;) {
            const Token &next = scanner_.peek();
            bool anchor = next.type == TokenType::anchor && properties.anchor == Properties::NO_ANCHOR;
            bool tag = next.type == TokenType::tag && properties.tag == ExplicitTag::none;
            if (!anchor && !tag) return properties;
            Token token = scanner_.take();
            if (!properties.present) properties.start = token.start;
            properties.present = true;
            if (anchor) {
                properties.anchor = define_anchor(scanner_.value(token));
            } else {
                properties.tag = yaml_load::explicit_tag(scanner_.value(token));
                if (properties.tag == ExplicitTag::none) throw Unsupported{};
            }
        }
    }

    /// Numbers an anchor in the order anchors are written; the composer refuses one written twice.
    std::size_t define_anchor(std::string_view name) {
        auto [found, inserted] = anchor_numbers_.emplace(std::string(name), anchored_.size());
        if (!inserted) throw Unsupported{};
        anchored_.emplace_back();
        return found->second;
    }

    /// The object an alias stands for: the same object at every use. An alias of an anchor whose
    /// node is not complete yet (a recursive structure) or that is not defined is PyYAML's.
    py::object alias() {
        Token token = scanner_.take();
        auto found = anchor_numbers_.find(std::string(scanner_.value(token)));
        if (found == anchor_numbers_.end() || !anchored_[found->second]) throw Unsupported{};
        recorder_.alias(token.start, found->second);
        return anchored_[found->second];
    }

    /// The node is complete: its anchor now stands for it.
    py::object anchored(const Properties &properties, py::object node) {
        if (properties.anchor != Properties::NO_ANCHOR) anchored_[properties.anchor] = node;
        return node;
    }

    void begin_scalar(const Properties &properties, std::size_t content_start) {
        recorder_.scalar(properties.present ? properties.start : content_start, false);
        if (properties.anchor != Properties::NO_ANCHOR) recorder_.anchor(properties.anchor);
    }

    void begin_collection(const Properties &properties, bool mapping, std::size_t content_start) {
        // A collection takes only its own tag.
        if (properties.tag != ExplicitTag::none && properties.tag != (mapping ? ExplicitTag::map : ExplicitTag::seq))
            throw Unsupported{};
        recorder_.begin_collection(mapping, properties.present ? properties.start : content_start);
        if (properties.anchor != Properties::NO_ANCHOR) recorder_.anchor(properties.anchor);
    }

    /// A node of properties only, which the parser makes an empty scalar that starts at them.
    py::object empty_with(const Properties &properties) {
        begin_scalar(properties, properties.start);
        if (properties.tag == ExplicitTag::none) return py::none();
        if (properties.tag == ExplicitTag::seq || properties.tag == ExplicitTag::map) throw Unsupported{};
        return plain_scalars_.build_tagged(std::string_view(), properties.tag);
    }

    py::object scalar(const Properties &properties) {
        Token token = scanner_.take();
        begin_scalar(properties, token.start);
        if (token.style == ScalarStyle::plain && !token.owned && properties.tag == ExplicitTag::none)
            recorder_.plain(token.offset, token.length);
        std::string_view value = scanner_.value(token);
        if (properties.tag != ExplicitTag::none) {
            if (properties.tag == ExplicitTag::seq || properties.tag == ExplicitTag::map) throw Unsupported{};
            return plain_scalars_.build_tagged(value, properties.tag);
        }
        if (token.style != ScalarStyle::plain) return yaml_load::make_str(value);
        if (token.owned || value.empty() || value.size() > MAX_SHARED_VALUE || !may_be_shared_text(value[0]))
            return plain_scalars_.build(value);
        // A short word (an enumeration member, a tag) recurs: its str is built once per document.
        std::uint64_t hash = StringTable::hash(value);
        if (PyObject *found = values_.find(value, hash)) return py::reinterpret_borrow<py::object>(found);
        py::object built = plain_scalars_.build(value);
        if (PyUnicode_CheckExact(built.ptr())) values_.keep(value, hash, built);
        return built;
    }

    /// False for the first characters of numbers and timestamps, which rarely recur as text.
    static bool may_be_shared_text(char first) {
        return !((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.');
    }

    /// A block mapping's key. Plain keys repeat from one mapping to the next: the str built for the
    /// text of one is kept for the document and handed out again, interned like the interpreter's
    /// own attribute names where interning lets it go again, so that look-ups by field name find
    /// it by identity.
    py::object block_key() {
        const Token &next = scanner_.peek();
        if (next.type != TokenType::scalar || next.style != ScalarStyle::plain || next.owned) return block_node(true);
        Token token = scanner_.take();
        recorder_.scalar(token.start, false);
        recorder_.plain(token.offset, token.length);
        std::string_view text = scanner_.value(token);  // a view of the scanner's copy of the text
        std::uint64_t hash = StringTable::hash(text);
        if (PyObject *found = keys_.find(text, hash)) return py::reinterpret_borrow<py::object>(found);
        py::object key = plain_scalars_.build(text);
        if (PyUnicode_CheckExact(key.ptr())) {
            if (INTERNED_STRINGS_ARE_FREED) {
                PyObject *interned = key.release().ptr();
                PyUnicode_InternInPlace(&interned);
                key = py::reinterpret_steal<py::object>(interned);
            }
            keys_.keep(text, hash, key);
        }
        return key;
    }

    py::object block_node(bool indentless_sequence_allowed) {
        if (scanner_.next_is(TokenType::alias)) return alias();
        Properties properties = this->properties();
        switch (scanner_.peek().type) {
            case TokenType::scalar: return anchored(properties, scalar(properties));
            case TokenType::flow_sequence_start: return anchored(properties, flow_sequence(properties));
            case TokenType::flow_mapping_start: return anchored(properties, flow_mapping(properties));
            case TokenType::block_sequence_start: return anchored(properties, block_sequence(properties));
            case TokenType::block_mapping_start: return anchored(properties, block_mapping(properties));
            case TokenType::block_entry:
                if (indentless_sequence_allowed) return anchored(properties, indentless_sequence(properties));
                break;
            default: break;
        }
        if (!properties.present) throw Unsupported{};
        return anchored(properties, empty_with(properties));
    }

    py::object flow_node() {
        if (scanner_.next_is(TokenType::alias)) return alias();
        Properties properties = this->properties();
        switch (scanner_.peek().type) {
            case TokenType::scalar: return anchored(properties, scalar(properties));
            case TokenType::flow_sequence_start: return anchored(properties, flow_sequence(properties));
            case TokenType::flow_mapping_start: return anchored(properties, flow_mapping(properties));
            default: break;
        }
        if (!properties.present) throw Unsupported{};
        return anchored(properties, empty_with(properties));
    }

    /// Whether the next token is the merge key `<<`, written plain.
    bool next_is_merge_key() {
        const Token &next = scanner_.peek();
        return next.type == TokenType::scalar && next.style == ScalarStyle::plain && scanner_.value(next) == "<<";
    }

    /// The merge key and its value, which must be a mapping or a sequence of mappings; `merged`
    /// receives the mappings in the order SafeConstructor takes their entries in.
    ///
    /// PyYAML releases disagree on a mapping with two merge keys (6.0.5 keeps only the last one's
    /// mappings, earlier ones all of them): such a mapping is left to PyYAML; `merge_keys` counts
    /// the mapping's merge keys so far.
    template <class ValueNode>
    void merge_entry(std::vector<py::object> &merged, int &merge_keys, std::initializer_list<TokenType> value_ends,
                     ValueNode value_node) {
        if (++merge_keys > 1) throw Unsupported{};
        Token key = scanner_.take();
        recorder_.scalar(key.start, false);
        if (!scanner_.next_is(TokenType::value)) throw Unsupported{};
        scanner_.take();
        if (next_is_any(value_ends)) throw Unsupported{};
        py::object value = value_node();
        if (PyDict_CheckExact(value.ptr())) {
            merged.push_back(value);
        } else if (PyList_CheckExact(value.ptr())) {
            Py_ssize_t size = PyList_GET_SIZE(value.ptr());
            if (size > 1 && sequence_merge_ == SequenceMerge::unknown) throw Unsupported{};
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject *item = PyList_GET_ITEM(value.ptr(), sequence_merge_ == SequenceMerge::written_order ? i : size - 1 - i);
                if (!PyDict_CheckExact(item)) throw Unsupported{};
                merged.push_back(py::reinterpret_borrow<py::object>(item));
            }
        } else {
            throw Unsupported{};
        }
        recorder_.merge();
    }

    /// The mapping: with merge keys, the merged mappings' entries first, then its own, which win.
    /// `repeated`: a key of its own is written twice.
    ///
    /// PyYAML releases disagree on which of two merged mappings wins a key they share (6.0.4 keeps
    /// the first pair of each key object, which for one-character keys is the first mapping's and
    /// otherwise the last's): merges whose outcome depends on that are left to PyYAML. So are
    /// mappings merged in that hold a key twice (written twice, or their own over a merged one).
    py::object with_merged(py::object own, const std::vector<py::object> &merged, bool repeated) {
        if (merged.empty()) {
            if (repeated) keep_repeating(own);
            return own;
        }
        py::object dict = steal(PyDict_New());
        Py_ssize_t expected = 0;
        std::unordered_set<PyObject *> taken_in;
        for (const py::object &source : merged) {
            PyObject *mapping = source.ptr();
            if (repeating_.count(mapping)) throw Unsupported{};
            // The same anchored mapping merged again brings the same entries.
            if (!taken_in.insert(mapping).second) continue;
            expected += PyDict_GET_SIZE(mapping);
            if (PyDict_Update(dict.ptr(), mapping) < 0) throw py::error_already_set();
        }
        if (PyDict_GET_SIZE(dict.ptr()) != expected) throw Unsupported{};
        expected += PyDict_GET_SIZE(own.ptr());
        if (PyDict_Update(dict.ptr(), own.ptr()) < 0) throw py::error_already_set();
        if (repeated || PyDict_GET_SIZE(dict.ptr()) != expected) keep_repeating(dict);
        return dict;
    }

    void keep_repeating(const py::object &mapping) {
        repeating_.insert(mapping.ptr());
        repeating_kept_.push_back(mapping);
    }

    /// A key or value left out, which the loader makes None. It is placed where PyYAML's parser
    /// places it: right after the indicator token before it (`-`, `:`), else where the next token
    /// begins.
    py::object empty(std::size_t start) {
        recorder_.scalar(start, true);
        return py::none();
    }
    py::object empty() {
        if constexpr (std::is_same_v<Recorder, NoRecorder>) return py::none();
        return empty(scanner_.peek().start);
    }
    /// The end of an indicator token, one character long.
    static std::size_t after(const Token &indicator) { return indicator.start + 1; }

    static void append(const py::object &list, const py::object &item) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
    }

    // Later duplicates replace the value and keep the key's first position, as a dict does.
    /// False when the key was there already.
    static bool set_item(const py::object &dict, const py::object &key, const py::object &value) {
        // A collection as a key is unhashable to the safe constructor.
        if (PyList_CheckExact(key.ptr()) || PyDict_CheckExact(key.ptr())) throw Unsupported{};
        Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return PyDict_GET_SIZE(dict.ptr()) != size;
    }

    py::object block_sequence(const Properties &properties) {
        Level level(depth_);
        begin_collection(properties, false, scanner_.take().start);
        py::object list = steal(PyList_New(0));
        while (scanner_.next_is(TokenType::block_entry)) {
            Token entry = scanner_.take();
            if (next_is_any({TokenType::block_entry, TokenType::block_end})) append(list, empty(after(entry)));
            else append(list, block_node(false));
        }
        expect(TokenType::block_end);
        recorder_.end_collection();
        return list;
    }

    // A sequence whose `- ` entries sit at the indentation of the mapping key that holds it.
    py::object indentless_sequence(const Properties &properties) {
        Level level(depth_);
        begin_collection(properties, false, scanner_.peek().start);
        py::object list = steal(PyList_New(0));
        while (scanner_.next_is(TokenType::block_entry)) {
            Token entry = scanner_.take();
            if (next_is_any({TokenType::block_entry, TokenType::key, TokenType::value, TokenType::block_end}))
                append(list, empty(after(entry)));
            else
                append(list, block_node(false));
        }
        recorder_.end_collection();
        return list;
    }

    py::object block_mapping(const Properties &properties) {
        Level level(depth_);
        begin_collection(properties, true, scanner_.take().start);
        py::object dict = steal(PyDict_New());
        std::vector<py::object> merged;
        int merge_keys = 0;
        bool repeated = false;
        while (scanner_.next_is(TokenType::key)) {
            // A simple key's token occupies no text: an empty key is placed where it begins.
            Token key_token = scanner_.take();
            if (next_is_merge_key()) {
                merge_entry(merged, merge_keys, {TokenType::key, TokenType::value, TokenType::block_end},
                            [&] { return block_node(true); });
                continue;
            }
            py::object key = next_is_any({TokenType::key, TokenType::value, TokenType::block_end})
                                 ? empty(key_token.start)
                                 : block_key();
            py::object value;
            if (scanner_.next_is(TokenType::value)) {
                Token indicator = scanner_.take();
                if (!next_is_any({TokenType::key, TokenType::value, TokenType::block_end})) value = block_node(true);
                else value = empty(after(indicator));
            }
            if (!value) value = empty();
            repeated |= !set_item(dict, key, value);
            recorder_.entry(key);
        }
        expect(TokenType::block_end);
        recorder_.end_collection();
        return with_merged(std::move(dict), merged, repeated);
    }

    py::object flow_sequence(const Properties &properties) {
        Level level(depth_);
        begin_collection(properties, false, scanner_.take().start);
        py::object list = steal(PyList_New(0));
        for (bool first = true;; first = false) {
            if (scanner_.next_is(TokenType::flow_sequence_end)) break;
            if (!first) expect(TokenType::flow_entry);
            if (scanner_.next_is(TokenType::key)) {
                // `[key: value]`: a single-pair mapping inside the sequence.
                Level pair_level(depth_);
                recorder_.begin_collection(true, scanner_.take().start);
                py::object key = next_is_any({TokenType::value, TokenType::flow_entry, TokenType::flow_sequence_end})
                                     ? empty()
                                     : flow_node();
                py::object value;
                if (scanner_.next_is(TokenType::value)) {
                    Token indicator = scanner_.take();
                    if (!next_is_any({TokenType::flow_entry, TokenType::flow_sequence_end})) value = flow_node();
                    else value = empty(after(indicator));
                }
                if (!value) value = empty();
                py::object pair = steal(PyDict_New());
                set_item(pair, key, value);
                recorder_.entry(key);
                recorder_.end_collection();
                append(list, pair);
            } else if (scanner_.next_is(TokenType::flow_sequence_end)) {
                break;
            } else {
                append(list, flow_node());
            }
        }
        scanner_.take();
        recorder_.end_collection();
        return list;
    }

    py::object flow_mapping(const Properties &properties) {
        Level level(depth_);
        begin_collection(properties, true, scanner_.take().start);
        py::object dict = steal(PyDict_New());
        std::vector<py::object> merged;
        int merge_keys = 0;
        bool repeated = false;
        for (bool first = true;; first = false) {
            if (scanner_.next_is(TokenType::flow_mapping_end)) break;
            if (!first) expect(TokenType::flow_entry);
            py::object key, value;
            if (scanner_.next_is(TokenType::key)) {
                scanner_.take();
                if (next_is_merge_key()) {
                    merge_entry(merged, merge_keys, {TokenType::flow_entry, TokenType::flow_mapping_end},
                                [&] { return flow_node(); });
                    continue;
                }
                key = next_is_any({TokenType::value, TokenType::flow_entry, TokenType::flow_mapping_end}) ? empty()
                                                                                                         : flow_node();
                if (scanner_.next_is(TokenType::value)) {
                    Token indicator = scanner_.take();
                    if (!next_is_any({TokenType::flow_entry, TokenType::flow_mapping_end})) value = flow_node();
                    else value = empty(after(indicator));
                }
            } else if (scanner_.next_is(TokenType::flow_mapping_end)) {
                break;
            } else {
                key = flow_node();
            }
            if (!value) value = empty();
            repeated |= !set_item(dict, key, value);
            recorder_.entry(key);
        }
        scanner_.take();
        recorder_.end_collection();
        return with_merged(std::move(dict), merged, repeated);
    }

    Scanner scanner_;
    Recorder &recorder_;
    PlainScalarBuilder plain_scalars_;
    StringTable keys_;    // plain key text to its interned str
    StringTable values_;  // short plain value text to its str
    std::unordered_map<std::string, std::size_t> anchor_numbers_;
    std::vector<py::object> anchored_;  // by anchor number: the node's object, null until it is complete
    std::unordered_set<PyObject *> repeating_;  // mappings that hold a key twice, kept alive by:
    std::vector<py::object> repeating_kept_;
    SequenceMerge sequence_merge_ = sequence_merge_order();
    int depth_ = 0;
};

template <class Recorder>
py::object build_document(std::string_view utf8_text, bool &handled, Recorder &recorder) {
    handled = false;
    if (!yaml_load::is_scannable_text(utf8_text)) return py::object();
    // Only text outside what this loader builds goes to PyYAML; every other error (MemoryError,
    // an interrupt) propagates, rather than being answered by a second parse.
    try {
        // Made (imports included) before the pause: the build runs no Python code and frees
        // nothing it makes until it is done.
        DocumentBuilder<Recorder> builder(utf8_text, recorder);
        CollectorPause pause;
        py::object document = builder.build();
        handled = true;
        return document;
    } catch (const Unsupported &) {
        return py::object();
    }
}

}  // namespace

py::object load_yaml(std::string_view utf8_text, bool &handled) {
    NoRecorder nothing;
    return build_document(utf8_text, handled, nothing);
}

py::object load_yaml(std::string_view utf8_text, bool &handled, NodeRecorder &recorder) {
    return build_document(utf8_text, handled, recorder);
}

}  // namespace morvane
