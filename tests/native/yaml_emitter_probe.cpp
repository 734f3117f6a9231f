// Test-only module that exposes both front ends of the native YAML emitter with what they record:
// emit(data, indent) and transcode(json_text, indent) -> (text, keys, joined_lines), str_of(utf8_bytes), and
// native_outcome(json_text): "read" when the JSON front end reads the text itself, else why not;
// data_path_text(steps) and data_path_parse(text) (None when malformed): the text form of data paths.
#include "core/emit/emitter.h"
#include "core/emit/json_reader.h"
#include "core/emit/json_to_yaml.h"
#include "core/yaml/data_path.h"
#include "core/yaml/py_text.h"

namespace py = pybind11;
using namespace morvane;

namespace {

/// A reader's handler that keeps nothing.
struct Ignoring {
    // Every callback has an empty body, so a reader driven with this handler only walks the text
    // and returns its outcome; the key callback's second argument is dropped too.
    void value(const json::Scalar &) {}
    void empty_sequence() {}
    void begin_sequence() {}
    void item() {}
    void end_sequence() {}
    void empty_mapping() {}
    void begin_mapping() {}
    void key(const json::Scalar &, std::uint32_t) {}
    void end_mapping() {}
};

// Builds the (text, keys, joined_lines) tuple: each key entry pairs a tuple of Python strings for
// the key path with the line value reported for it, and joined_lines becomes a plain list.
py::tuple described(const yaml::EmittedYaml &emitted) {
    py::list keys;
    emitted.keys.for_each_key([&](const std::vector<std::string_view> &path, size_t line) {
        py::list names;
        for (std::string_view key : path) names.append(yaml::str_of(std::string(key)));
        keys.append(py::make_tuple(py::tuple(names), line));
    });
    py::list joined;
    for (size_t line : emitted.joined_lines) joined.append(line);
    return py::make_tuple(yaml::str_of(emitted.text), keys, joined);
}

}  // namespace

PYBIND11_MODULE(_yaml_emitter_probe, m, py::mod_gil_used()) {
    // emit parses indent with emitter_indent, while every JSON front end below uses
    // IndentOption::read, so the two paths read the same indent argument separately.
    m.def("emit", [](py::handle data, py::handle indent) {
        return described(yaml::emit_yaml(data, yaml::emitter_indent(indent)));
    });
    m.def("transcode", [](py::handle json_text, py::handle indent) {
        return described(yaml::emit_yaml_from_json(json_text, yaml::IndentOption::read(py::reinterpret_borrow<py::object>(indent))));
    });
    // Runs the same transcode as above but returns only the text, skipping the key and joined-line
    // lists; transcode_size does the same and returns the text's byte count.
    m.def("transcode_text", [](py::handle json_text, py::handle indent) {
        return yaml::str_of(yaml::emit_yaml_from_json(json_text, yaml::IndentOption::read(py::reinterpret_borrow<py::object>(indent))).text);
    });
    m.def("data_path_text", [](py::handle steps) { return yaml::str_of(yaml::DataPath::text_of(steps)); });
    // A malformed path gives None instead of raising, so tests can check rejection directly.
    m.def("data_path_parse", [](const py::str &text) -> py::object {
        std::optional<yaml::DataPath> path = yaml::DataPath::parse(yaml::utf8_of(text));
        return path ? py::object(path->tuple()) : py::object(py::none());
    });
    m.def("str_of", [](const py::bytes &utf8) { return yaml::str_of(std::string_view(utf8)); });
    m.def("transcode_size", [](py::handle json_text, py::handle indent) {
        return yaml::emit_yaml_from_json(json_text, yaml::IndentOption::read(py::reinterpret_borrow<py::object>(indent))).text.size();
    });
    m.def("native_outcome", [](const py::str &json_text) {
        // Char is taken from the pointer type of text.data, so the Reader is built for whatever
        // character width visit_text passes in.
        return yaml::visit_text(json_text.ptr(), [](const auto &text) -> std::string {
            using Char = std::remove_cv_t<std::remove_pointer_t<decltype(text.data)>>;
            json::Reader<Char> reader(text.data, static_cast<std::size_t>(text.size));
            Ignoring handler;
            // Reading is capped at JSON_NATIVE_DEPTH, and any outcome other than read or refused
            // is reported as "repeated_key", so a new Outcome value would also map to that name.
            switch (reader.read(handler, yaml::JSON_NATIVE_DEPTH)) {
                case json::Outcome::read: return "read";
                case json::Outcome::refused: return "refused";
                default: return "repeated_key";
            }
        });
    });
}
