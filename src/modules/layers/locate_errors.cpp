// pydantic's locations mapped back through the merged tree to the origin of the value that failed.
#include "modules/layers/result.h"

#include "core/validation/model_structure.h"
#include "modules/files/yaml_hints.h"

namespace morvane::layers {
namespace {

bool equals_text(py::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

/// A missing field points at the mapping that lacks it in the highest file that holds it;
/// otherwise at the layer that made the mapping, or the top of the first file.
Origin lacking_mapping(const Node &node, const std::vector<Layer> &layers, const py::list &rest, py::handle type,
                       const Origin &first_file) {
    for (auto c = node.history.rbegin(); c != node.history.rend(); ++c)
        if (!c->replaced && !c->local.is_none() && layers[c->layer].origin.kind == "file")
            return origin_at(layers[c->layer], c->local, rest, type);
    if (!node.history.empty()) {
        const Contribution &last = node.history.back();
        return origin_at(layers[last.layer], last.local, rest, type);
    }
    for (const Layer &layer : layers)
        if (layer.origin.kind == "file") return origin_at(layer, py::tuple(), py::tuple(), type);
    // No file was read (the first did not load): the value belongs in the first file named.
    return first_file.kind.empty() ? Origin{"default", ""} : first_file;
}

}  // namespace

py::list located_errors(const py::object &errors, const py::object &data, Node &root, const std::vector<Layer> &layers,
                        const validation::ModelStructure &structure, const Origin &first_file) {
    py::list records;
    for (py::handle error : errors) {
        py::object type = error["type"];
        // The keys and indexes the location names in the data, union member tags left out.
        validation::ReadLocation read = structure.read(error["loc"]);
        Node *node = &root;
        py::object value = data;
        bool matched = true;
        py::list rest;
        for (py::handle step : read.path) {
            if (value && PyDict_Check(value.ptr())) {
                PyObject *found = PyDict_GetItemWithError(value.ptr(), step.ptr());
                if (!found && PyErr_Occurred()) PyErr_Clear();
                if (found) {
                    value = py::reinterpret_borrow<py::object>(found);
                    node = node->child(layers, step);
                    matched = true;
                    rest = py::list();
                    continue;
                }
            } else if (value && PyList_Check(value.ptr()) && PyLong_CheckExact(step.ptr())) {
                Py_ssize_t index = PyLong_AsSsize_t(step.ptr());
                if (index >= 0 && index < PyList_GET_SIZE(value.ptr())) {
                    node = node->item(layers, value, index);
                    value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), index));
                    matched = true;
                    rest = py::list();
                    continue;
                }
                PyErr_Clear();
            }
            // A missing field, an unknown key's parent: the rest is located inside the last value found.
            matched = equals_text(step, "[key]") && matched;
            rest.append(step);
        }
        Origin origin;
        files::Location where;
        const files::Location *in_file = nullptr;
        std::string plain;
        if (!matched || equals_text(type, "missing") || node->history.empty()) {
            origin = lacking_mapping(*node, layers, rest, type, first_file);
        } else {
            const Contribution &last = node->history.back();
            const Layer &layer = layers[last.layer];
            origin = origin_at(layer, last.local, rest, type, &where);
            if (layer.positions && !last.local.is_none()) {
                in_file = &where;
                plain = files::plain_text_at(*layer.positions, where);
            } else if (py::len(rest) == 0 && PyTuple_Check(last.local.ptr()) && PyTuple_GET_SIZE(last.local.ptr()) == 0) {
                plain = typed_plain_text(layer.text);  // the variable or override is the value itself
            }
        }
        py::dict record = py::reinterpret_steal<py::dict>(PyDict_Copy(error.ptr()));
        if (!record) throw py::error_already_set();
        py::dict located = problem_record("", "", origin);
        for (const char *key : {"file", "line", "column", "origin_kind", "origin_name", "origin"}) record[key] = located[key];
        record["path"] = py::tuple(read.path);
        std::string notes = files::problem_notes(read, record["input"], plain, in_file);
        if (!notes.empty()) record["msg"] = py::str(record["msg"]).cast<std::string>() + notes;
        records.append(record);
    }
    return records;
}

}  // namespace morvane::layers
