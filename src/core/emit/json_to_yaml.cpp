// Native YAML emitter, JSON-text front end: writes the YAML of json.loads(text) while reading the
// text, without building the interpreter objects in between.
#include "core/emit/json_to_yaml.h"

#include "core/emit/block_writer.h"
#include "core/emit/emitter.h"
#include "core/emit/json_reader.h"
#include "core/yaml/py_text.h"

#include <charconv>
#include <optional>

namespace morvane::yaml {

namespace {

/// Integers with more digits than this go through the interpreter's int.
constexpr std::size_t MAX_PLAIN_DIGITS = 18;

/// Texts at least this long are transcoded without the GIL: below it, handing the GIL over costs
/// more than it frees.
constexpr std::size_t UNLOCKED_TEXT_SIZE = 8192;

/// Holds the GIL for a call into the interpreter from the transcoding, which runs without it
/// for long texts.
class Locked {
public:
    explicit Locked(bool unlocked) : state_(unlocked ? PyGILState_Ensure() : PyGILState_UNLOCKED), held_(unlocked) {}
    ~Locked() {
        if (held_) PyGILState_Release(state_);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    PyGILState_STATE state_;
    bool held_;
};

/// Hands what the reader reads to the block writer.
template <typename Char, bool UTF8>
class WritingHandler {
public:
    WritingHandler(json::Reader<Char, UTF8> &reader, BlockWriter &writer, bool unlocked)
        : reader_(reader), writer_(writer), unlocked_(unlocked) {
        key_facts_.reserve(32);  // the keys of a usual document, without moving their texts as it grows
    }

    void value(const json::Scalar &scalar) {
        switch (scalar.kind) {
            case json::Kind::null: return writer_.plain("null");
            case json::Kind::true_value: return writer_.plain("true");
            case json::Kind::false_value: return writer_.plain("false");
            case json::Kind::infinity: return writer_.plain(".inf");
            case json::Kind::negative_infinity: return writer_.plain("-.inf");
            case json::Kind::not_a_number: return writer_.plain(".nan");
            case json::Kind::integer: return write_integer(reader_.number_text(scalar));
            case json::Kind::real: return write_real(reader_.number_text(scalar));
            case json::Kind::string:
                return reader_.visit_string(scalar, [&](const auto &text) { writer_.string(text); });
        }
    }
    void empty_sequence() { writer_.empty_sequence(); }
    void begin_sequence() { writer_.begin_sequence(); }
    void item() { writer_.item(); }
    void end_sequence() { writer_.end_sequence(); }
    void empty_mapping() { writer_.empty_mapping(); }
    void begin_mapping() { writer_.begin_mapping(); }
    void end_mapping() { writer_.end_mapping(); }

    /// Keys repeat from one object to the next: what decides their style is worked out once, and
    /// their text written once.
    void key(const json::Scalar &key, std::uint32_t id) {
        reader_.visit_key(key, [&](const auto &text) {
            if (id == key_facts_.size()) key_facts_.push_back(KeyFacts{BlockWriter::facts_of(text), {}, 0});
            writer_.key(text, key_facts_[id]);
        });
    }

private:
    /// JSON integers are written canonically but for "-0"; long ones take the interpreter's own
    /// conversion, with its limit on digits.
    void write_integer(std::string_view text) {
        const std::size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
        if (digits <= MAX_PLAIN_DIGITS) return writer_.plain(text == "-0" ? std::string_view("0") : text);
        Locked locked(unlocked_);
        std::string terminated(text);
        py::object value = py::reinterpret_steal<py::object>(PyLong_FromString(terminated.c_str(), nullptr, 10));
        if (!value) throw py::error_already_set();
        writer_.plain(integer_text(value.ptr()));
    }

    /// The nearest double, as float(text) gives it (a short decimal needs no conversion); out of
    /// range, the interpreter's own conversion gives the infinity or zero.
    void write_real(std::string_view text) {
        NumberText short_text;
        if (decimal_float_text(text, short_text)) return writer_.plain(short_text);
        double value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) {
            Locked locked(unlocked_);
            std::string terminated(text);
            value = PyOS_string_to_double(terminated.c_str(), nullptr, nullptr);
            if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        }
        writer_.plain(float_text(value));
    }

    json::Reader<Char, UTF8> &reader_;
    BlockWriter &writer_;
    const bool unlocked_;  // the transcoding runs without the GIL
    std::vector<KeyFacts> key_facts_;  // by key id
};

/// The YAML of the JSON text `data`, or nothing where the native reader leaves the text alone.
/// The text is immutable and held by the caller: it is read without the GIL when long.
template <typename Char, bool UTF8>
std::optional<EmittedYaml> transcode(const Char *data, std::size_t size, int best_indent) {
    std::optional<EmittedYaml> result(std::in_place);
    BlockWriter writer(best_indent, *result, size + size / 4);
    json::Reader<Char, UTF8> reader(data, size);
    const bool unlocked = size * sizeof(Char) >= UNLOCKED_TEXT_SIZE;
    WritingHandler<Char, UTF8> handler(reader, writer, unlocked);
    json::Outcome outcome;
    {
        std::optional<py::gil_scoped_release> released;
        if (unlocked) released.emplace();
        outcome = reader.read(handler, JSON_NATIVE_DEPTH);
        if (outcome == json::Outcome::read) writer.finish();
    }
    if (outcome != json::Outcome::read) result.reset();
    return result;
}

}  // namespace

EmittedYaml emit_yaml_from_json(py::handle json_text, const IndentOption &indent) {
    // An indent that the emitter refuses is refused after json.loads has read the text, so that
    // an error in the text is the one raised.
    const std::optional<int> &best_indent = indent.emitter;
    py::object decoded;
    if (PyBytes_Check(json_text.ptr())) {
        if (best_indent) {
            std::optional<EmittedYaml> emitted = transcode<Py_UCS1, true>(
                reinterpret_cast<const Py_UCS1 *>(PyBytes_AS_STRING(json_text.ptr())),
                static_cast<std::size_t>(PyBytes_GET_SIZE(json_text.ptr())), *best_indent);
            if (emitted) return std::move(*emitted);
        }
        // The rest as for the str that bytes.decode() gives, with its error for bytes that do not decode.
        decoded = decoded_bytes(json_text);
        json_text = decoded;
    }
    if (best_indent && PyUnicode_Check(json_text.ptr())) {
        std::optional<EmittedYaml> emitted = visit_text(json_text.ptr(), [&](const auto &text) {
            using Char = std::remove_cv_t<std::remove_pointer_t<decltype(text.data)>>;
            return transcode<Char, false>(text.data, static_cast<std::size_t>(text.size), *best_indent);
        });
        if (emitted) return std::move(*emitted);
    }
    // Text the native reader leaves alone (repeated keys, deep nesting, anything json.loads
    // refuses): json.loads reads it, or says what is wrong with it.
    py::object data = py::module_::import("json").attr("loads")(json_text);
    return emit_yaml(data, indent.emitter_indent());
}

}  // namespace morvane::yaml
