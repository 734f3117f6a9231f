// Native YAML loader: PyYAML's parser, composer and safe constructor folded into one recursive pass
// over the scanner's tokens that builds the Python objects directly.
#include "core/load/loader.h"

#include "core/function/collector_pause.h"
#include "core/load/load_scanner.h"
#include "core/load/plain_scalar.h"
#include "core/load/string_table.h"

#include <string_view>
#include <type_traits>

namespace morvane {
namespace {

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

/// The recorder of a build that nobody asked positions of: every call compiles away.
struct NoRecorder {
    void scalar(std::size_t, bool) {}
    void begin_collection(bool, std::size_t) {}
    void end_collection() {}
    void entry(const py::object &) {}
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

    py::object scalar() {
        Token token = scanner_.take();
        recorder_.scalar(token.start, false);
        std::string_view value = scanner_.value(token);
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
        switch (scanner_.peek().type) {
            case TokenType::scalar: return scalar();
            case TokenType::flow_sequence_start: return flow_sequence();
            case TokenType::flow_mapping_start: return flow_mapping();
            case TokenType::block_sequence_start: return block_sequence();
            case TokenType::block_mapping_start: return block_mapping();
            case TokenType::block_entry:
                if (indentless_sequence_allowed) return indentless_sequence();
                throw Unsupported{};
            default: throw Unsupported{};
        }
    }

    py::object flow_node() {
        switch (scanner_.peek().type) {
            case TokenType::scalar: return scalar();
            case TokenType::flow_sequence_start: return flow_sequence();
            case TokenType::flow_mapping_start: return flow_mapping();
            default: throw Unsupported{};
        }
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
    static void set_item(const py::object &dict, const py::object &key, const py::object &value) {
        // A collection as a key is unhashable to the safe constructor.
        if (PyList_CheckExact(key.ptr()) || PyDict_CheckExact(key.ptr())) throw Unsupported{};
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }

    py::object block_sequence() {
        Level level(depth_);
        recorder_.begin_collection(false, scanner_.take().start);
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
    py::object indentless_sequence() {
        Level level(depth_);
        recorder_.begin_collection(false, scanner_.peek().start);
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

    py::object block_mapping() {
        Level level(depth_);
        recorder_.begin_collection(true, scanner_.take().start);
        py::object dict = steal(PyDict_New());
        while (scanner_.next_is(TokenType::key)) {
            // A simple key's token occupies no text: an empty key is placed where it begins.
            Token key_token = scanner_.take();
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
            set_item(dict, key, value);
            recorder_.entry(key);
        }
        expect(TokenType::block_end);
        recorder_.end_collection();
        return dict;
    }

    py::object flow_sequence() {
        Level level(depth_);
        recorder_.begin_collection(false, scanner_.take().start);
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

    py::object flow_mapping() {
        Level level(depth_);
        recorder_.begin_collection(true, scanner_.take().start);
        py::object dict = steal(PyDict_New());
        for (bool first = true;; first = false) {
            if (scanner_.next_is(TokenType::flow_mapping_end)) break;
            if (!first) expect(TokenType::flow_entry);
            py::object key, value;
            if (scanner_.next_is(TokenType::key)) {
                scanner_.take();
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
            set_item(dict, key, value);
            recorder_.entry(key);
        }
        scanner_.take();
        recorder_.end_collection();
        return dict;
    }

    Scanner scanner_;
    Recorder &recorder_;
    PlainScalarBuilder plain_scalars_;
    StringTable keys_;    // plain key text to its interned str
    StringTable values_;  // short plain value text to its str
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
