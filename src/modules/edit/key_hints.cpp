// Keys that YAML 1.1 read as something other than text (`on:` as true, `8080:` as a number)
// fail a model that wants text keys; the problem gets the hint that `morvane check` gives.
#include "modules/edit/edit.h"

#include "core/validation/model_structure.h"
#include "modules/files/yaml_hints.h"

#include <optional>

namespace morvane::edit {
namespace {

bool ends_at_key(const py::tuple &loc) {
    if (py::len(loc) < 2) return false;
    py::object last = loc[py::len(loc) - 1];
    return PyUnicode_Check(last.ptr()) && last.cast<std::string>() == "[key]";
}

/// The text of the plain scalar written for the key that `loc` (ending in the key, then
/// "[key]") names, or "" when the path leaves the composed nodes or the key is quoted.
std::string plain_key_text(py::handle root, const py::tuple &loc, const py::object &loader) {
    py::object scalar = import_from("yaml.nodes", "ScalarNode"), mapping = import_from("yaml.nodes", "MappingNode");
    py::object sequence = import_from("yaml.nodes", "SequenceNode");
    py::object node = py::reinterpret_borrow<py::object>(root);
    size_t last_key = py::len(loc) - 2;
    for (size_t i = 0; i <= last_key; ++i) {
        py::object step = loc[i];
        if (is_instance(node, sequence) && PyLong_Check(step.ptr())) {
            py::list items = node.attr("value");
            long index = step.cast<long>();
            if (index < 0 || index >= static_cast<long>(py::len(items))) return "";
            node = items[index];
            continue;
        }
        if (!is_instance(node, mapping)) return "";
        py::object found;
        // The last of duplicate keys is the one loaded.
        for (py::handle pair : py::list(node.attr("value"))) {
            py::object key = pair[py::int_(0)];
            if (!is_instance(key, scalar)) continue;
            py::object value;
            try {
                value = loader.attr("construct_object")(key);
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception)) throw;
                continue;
            }
            if (value.equal(step)) found = i == last_key ? key : py::object(pair[py::int_(1)]);
        }
        if (!found) return "";
        if (i == last_key)
            return found.attr("style").is_none() ? found.attr("value").cast<std::string>() : std::string();
        node = found;
    }
    return "";
}

}  // namespace

void add_key_hints(const py::object &model, const py::str &body, py::list &records) {
    std::optional<validation::ModelStructure> structure;
    py::object root = py::none(), loader;
    for (py::handle each : records) {
        py::dict record = py::reinterpret_borrow<py::dict>(each);
        py::tuple loc(record["loc"]);
        if (!ends_at_key(loc) || !record.contains("input")) continue;
        if (!structure) {
            structure.emplace(model);
            root = composed(body);
            loader = import_from("yaml", "SafeLoader")("");
        }
        if (root.is_none()) return;
        std::string text = plain_key_text(root, loc, loader);
        if (text.empty()) continue;
        validation::ReadLocation read = structure->read(loc);
        if (read.secret || read.schema.is_none()) continue;
        std::string hint = files::yaml_reading_hint(text, record["input"], read.schema);
        if (!hint.empty()) record["msg"] = py::str(record["msg"]).cast<std::string>() + " (" + hint + ")";
    }
}

}  // namespace morvane::edit
