// Native YAML loader: PyYAML's parser, composer and safe constructor folded into one recursive pass
// over the scanner's tokens that builds the Python objects directly.
#include "core/yaml_loader.h"

#include "core/yaml_load_scalar.h"
#include "core/yaml_load_scanner.h"

#include <new>
#include <type_traits>

namespace morvane {
namespace {

using yaml_load::PlainScalarBuilder;
using yaml_load::ScalarStyle;
using yaml_load::Scanner;
using yaml_load::Token;
using yaml_load::TokenType;
using yaml_load::Unsupported;

// PyYAML's composer recurses twice per level and fails near the interpreter's recursion limit;
// deeper documents go to PyYAML so that they fail (or not) exactly as they would there.
constexpr int kMaxDepth = 200;

// Any failure, whatever the error, is cleared and reported as Unsupported. Unlike
// yaml_load::built, it never lets a Python error propagate.
py::object steal(PyObject *object) {
    if (!object) {
        PyErr_Clear();
        throw Unsupported{};
    }
    return py::reinterpret_steal<py::object>(object);
}

/// The recorder of a build that nobody asked positions of: every call compiles away.
struct NoRecorder {
    void scalar(std::size_t, bool) {}
    void begin_collection(bool, std::size_t) {}
    void end_collection() {}
    void entry(const py::object &) {}
};

// The recorder, held by reference, must outlive the builder. It hears of every scalar and
// collection start offset, the nesting through begin_collection and end_collection, and each
// mapping key after it is stored. depth_ counts the nesting through Level guards.
template <class Recorder>
class DocumentBuilder {
public:
    DocumentBuilder(std::string_view text, Recorder &recorder) : scanner_(text), recorder_(recorder) {}

    /// The single document of the stream; None for an empty stream.
    py::object build() {
        py::object document = py::none();
        if (!scanner_.next_is(TokenType::StreamEnd)) {
            if (scanner_.next_is(TokenType::DocumentStart)) {
                scanner_.take();
                // A "---" followed directly by another marker or the end leaves the document None.
                if (!next_is_any({TokenType::DocumentStart, TokenType::DocumentEnd, TokenType::StreamEnd}))
                    document = block_node(false);
            } else {
                document = block_node(false);
            }
        }
        while (scanner_.next_is(TokenType::DocumentEnd)) scanner_.take();
        // Anything else is a second document, which the safe loader refuses.
        if (!scanner_.next_is(TokenType::StreamEnd)) throw Unsupported{};
        return document;
    }

private:
    // An RAII guard: the depth rises on construction and falls on destruction, also while an
    // exception unwinds. Passing kMaxDepth throws Unsupported, so the whole load falls back.
    class Level {
    public:
        explicit Level(int &depth) : depth_(depth) {
            if (++depth_ > kMaxDepth) throw Unsupported{};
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

    // Only plain scalars are resolved to null, bool, numbers or timestamps. Quoted and block
    // scalars always become str. The position is recorded before the value is converted.
    py::object scalar() {
        Token token = scanner_.take();
        recorder_.scalar(token.start, false);
        std::string_view value = scanner_.value(token);
        if (token.style == ScalarStyle::Plain) return plain_scalars_.build(value);
        return yaml_load::make_str(value);
    }

    // Only block_mapping passes true, so a `- ` entry starts a sequence without its own start
    // token only as a mapping key or value. Elsewhere a BlockEntry here is unsupported.
    py::object block_node(bool indentless_sequence_allowed) {
        switch (scanner_.peek().type) {
            case TokenType::Scalar: return scalar();
            case TokenType::FlowSequenceStart: return flow_sequence();
            case TokenType::FlowMappingStart: return flow_mapping();
            case TokenType::BlockSequenceStart: return block_sequence();
            case TokenType::BlockMappingStart: return block_mapping();
            case TokenType::BlockEntry:
                if (indentless_sequence_allowed) return indentless_sequence();
                throw Unsupported{};
            default: throw Unsupported{};
        }
    }

    py::object flow_node() {
        switch (scanner_.peek().type) {
            case TokenType::Scalar: return scalar();
            case TokenType::FlowSequenceStart: return flow_sequence();
            case TokenType::FlowMappingStart: return flow_mapping();
            default: throw Unsupported{};
        }
    }

    /// A key or value left out, which the loader makes None.
    py::object empty() {
        // The empty node is recorded at the next token's offset. The constexpr check skips that
        // peek when nothing is recorded.
        if constexpr (!std::is_same_v<Recorder, NoRecorder>) recorder_.scalar(scanner_.peek().start, true);
        return py::none();
    }

    static void append(const py::object &list, const py::object &item) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0) {
            PyErr_Clear();
            throw Unsupported{};
        }
    }

    // Later duplicates replace the value and keep the key's first position, as a dict does.
    static void set_item(const py::object &dict, const py::object &key, const py::object &value) {
        // A collection as a key is unhashable to the safe constructor.
        if (PyList_CheckExact(key.ptr()) || PyDict_CheckExact(key.ptr())) throw Unsupported{};
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) {
            PyErr_Clear();
            throw Unsupported{};
        }
    }

    py::object block_sequence() {
        Level level(depth_);
        // take() consumes the sequence start token, whose offset is the collection's position.
        recorder_.begin_collection(false, scanner_.take().start);
        py::object list = steal(PyList_New(0));
        while (scanner_.next_is(TokenType::BlockEntry)) {
            scanner_.take();
            // A `-` followed by another `-` or by the block end holds nothing. Example: "-\n- a"
            // gives [None, 'a'].
            if (next_is_any({TokenType::BlockEntry, TokenType::BlockEnd})) append(list, empty());
            else append(list, block_node(false));
        }
        expect(TokenType::BlockEnd);
        recorder_.end_collection();
        return list;
    }

    // A sequence whose `- ` entries sit at the indentation of the mapping key that holds it.
    py::object indentless_sequence() {
        Level level(depth_);
        // Nothing is taken here because no start token exists. The loop ends at the first token
        // that is not a BlockEntry and leaves it, with no BlockEnd expected, to the enclosing
        // mapping.
        recorder_.begin_collection(false, scanner_.peek().start);
        py::object list = steal(PyList_New(0));
        while (scanner_.next_is(TokenType::BlockEntry)) {
            scanner_.take();
            if (next_is_any({TokenType::BlockEntry, TokenType::Key, TokenType::Value, TokenType::BlockEnd}))
                append(list, empty());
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
        while (scanner_.next_is(TokenType::Key)) {
            scanner_.take();
            // A missing key or value becomes None. Example: "a:" gives {'a': None}, and "? a"
            // gives the same.
            py::object key = next_is_any({TokenType::Key, TokenType::Value, TokenType::BlockEnd}) ? empty()
                                                                                                   : block_node(true);
            py::object value;
            if (scanner_.next_is(TokenType::Value)) {
                scanner_.take();
                if (!next_is_any({TokenType::Key, TokenType::Value, TokenType::BlockEnd})) value = block_node(true);
            }
            if (!value) value = empty();
            set_item(dict, key, value);
            recorder_.entry(key);
        }
        expect(TokenType::BlockEnd);
        recorder_.end_collection();
        return dict;
    }

    py::object flow_sequence() {
        Level level(depth_);
        recorder_.begin_collection(false, scanner_.take().start);
        py::object list = steal(PyList_New(0));
        // The comma check is skipped on the first pass. Because the end is checked both before and
        // after the comma, "[a, b,]" ends at the trailing comma and gives ['a', 'b'].
        for (bool first = true;; first = false) {
            if (scanner_.next_is(TokenType::FlowSequenceEnd)) break;
            if (!first) expect(TokenType::FlowEntry);
            if (scanner_.next_is(TokenType::Key)) {
                // `[key: value]`: a single-pair mapping inside the sequence.
                Level pair_level(depth_);
                recorder_.begin_collection(true, scanner_.take().start);
                py::object key = next_is_any({TokenType::Value, TokenType::FlowEntry, TokenType::FlowSequenceEnd})
                                     ? empty()
                                     : flow_node();
                py::object value;
                if (scanner_.next_is(TokenType::Value)) {
                    scanner_.take();
                    if (!next_is_any({TokenType::FlowEntry, TokenType::FlowSequenceEnd})) value = flow_node();
                }
                if (!value) value = empty();
                py::object pair = steal(PyDict_New());
                set_item(pair, key, value);
                recorder_.entry(key);
                recorder_.end_collection();
                append(list, pair);
            } else if (scanner_.next_is(TokenType::FlowSequenceEnd)) {
                break;
            } else {
                append(list, flow_node());
            }
        }
        // The loop only breaks with FlowSequenceEnd next, so this take consumes the closing
        // bracket.
        scanner_.take();
        recorder_.end_collection();
        return list;
    }

    py::object flow_mapping() {
        Level level(depth_);
        recorder_.begin_collection(true, scanner_.take().start);
        py::object dict = steal(PyDict_New());
        for (bool first = true;; first = false) {
            if (scanner_.next_is(TokenType::FlowMappingEnd)) break;
            if (!first) expect(TokenType::FlowEntry);
            py::object key, value;
            if (scanner_.next_is(TokenType::Key)) {
                scanner_.take();
                key = next_is_any({TokenType::Value, TokenType::FlowEntry, TokenType::FlowMappingEnd}) ? empty()
                                                                                                         : flow_node();
                if (scanner_.next_is(TokenType::Value)) {
                    scanner_.take();
                    if (!next_is_any({TokenType::FlowEntry, TokenType::FlowMappingEnd})) value = flow_node();
                }
            } else if (scanner_.next_is(TokenType::FlowMappingEnd)) {
                break;
            } else {
                // An entry without `:` becomes a key with a None value. Example: "{a, b: 1}" gives
                // {'a': None, 'b': 1}.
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

    // It tokenizes the text given to the constructor, so that text must stay alive while the
    // builder runs.
    Scanner scanner_;
    Recorder &recorder_;
    // It lives as long as the document build, so its cached NaN object is shared by every NaN in
    // the document.
    PlainScalarBuilder plain_scalars_;
    int depth_ = 0;
};

template <class Recorder>
py::object build_document(std::string_view utf8_text, bool &handled, Recorder &recorder) {
    handled = false;
    // Text that is_scannable_text rejects falls back at once, before any scanning.
    if (!yaml_load::is_scannable_text(utf8_text)) return py::object();
    try {
        py::object document = DocumentBuilder<Recorder>(utf8_text, recorder).build();
        handled = true;
        return document;
    } catch (const Unsupported &) {
    } catch (const py::error_already_set &) {
    } catch (const std::bad_alloc &) {
    }
    // Whichever exception was caught, no Python error is left pending for the caller.
    PyErr_Clear();
    return py::object();
}

}  // namespace

py::object load_yaml(std::string_view utf8_text, bool &handled) {
    // The NoRecorder instance makes every recorder call in DocumentBuilder empty.
    NoRecorder nothing;
    return build_document(utf8_text, handled, nothing);
}

py::object load_yaml(std::string_view utf8_text, bool &handled, NodeRecorder &recorder) {
    return build_document(utf8_text, handled, recorder);
}

}  // namespace morvane
