// Texts read as values: one YAML flow value, typed by the same loader and resolver as the files.
#include "modules/layers/layers.h"

#include "core/load/loader.h"
#include "core/yaml/resolver.h"

namespace morvane::layers {
namespace {

/// PyYAML's error as one line: the problem, and what it was reading.
std::string yaml_error_text(const py::object &error) {
    py::object problem = py::getattr(error, "problem", py::none());
    if (problem.is_none()) return py::str(error).cast<std::string>();
    std::string text = py::str(problem).cast<std::string>();
    py::object context = py::getattr(error, "context", py::none());
    if (!context.is_none()) text = py::str(context).cast<std::string>() + ": " + text;
    return text;
}

}  // namespace

bool read_flow_value(const std::string &text, py::object &value, std::string &error) {
    if (text.empty() || text.find_first_of("\r\n") != std::string::npos) {
        value = py::str(text);
        return true;
    }
    bool handled = false;
    value = load_yaml(text, handled);
    if (!handled) {
        try {
            value = import_from("yaml", "safe_load")(py::str(text));
        } catch (py::error_already_set &failure) {
            if (!failure.matches(import_from("yaml", "YAMLError"))) throw;
            error = yaml_error_text(failure.value());
            return false;
        }
    }
    // A flow value is a scalar or a flow collection: `- a` or `key: value` stay the text they are.
    std::size_t first = text.find_first_not_of(" \t");
    bool flow_collection = first != std::string::npos && (text[first] == '[' || text[first] == '{');
    if ((PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) && !flow_collection) value = py::str(text);
    return true;
}

std::string typed_plain_text(const std::string &text) {
    std::size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
    if (first == std::string::npos) return {};
    std::string trimmed = text.substr(first, last - first + 1);
    // Quotes, tags, comments and collections all leave the text to the string resolver.
    if (yaml::resolve_plain(yaml::bytes_text(trimmed.data(), trimmed.size())) == yaml::ImplicitType::string) return {};
    return trimmed;
}

}  // namespace morvane::layers
