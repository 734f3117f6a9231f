// pydantic's locations mapped back through the merged tree to the origin of the value that failed.
#include "modules/layers/result.h"

namespace morvane::layers {
namespace {

bool equals_text(py::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

/// A missing field points at the mapping that lacks it in the highest file that holds it;
/// otherwise at the layer that made the mapping, or the top of the first file.
Origin lacking_mapping(const Node &node, const std::vector<Layer> &layers, const py::list &rest, py::handle type) {
    for (auto c = node.history.rbegin(); c != node.history.rend(); ++c)
        if (!c->replaced && !c->local.is_none() && layers[c->layer].origin.kind == "file")
            return origin_at(layers[c->layer], c->local, rest, type);
    if (!node.history.empty()) {
        const Contribution &last = node.history.back();
        return origin_at(layers[last.layer], last.local, rest, type);
    }
    for (const Layer &layer : layers)
        if (layer.origin.kind == "file") return origin_at(layer, py::tuple(), py::tuple(), type);
    return Origin{"default", ""};
}

}  // namespace

py::list located_errors(const py::object &errors, const py::object &data, Node &root, const std::vector<Layer> &layers,
                        const Shape &shape) {
    py::list records;
    for (py::handle error : errors) {
        py::object loc = error["loc"], type = error["type"];
        Node *node = &root;
        py::object value = data;
        Shape at = shape;
        bool matched = true;
        py::list rest;
        for (py::handle step : loc) {
            if (value && PyDict_Check(value.ptr())) {
                PyObject *found = PyDict_GetItemWithError(value.ptr(), step.ptr());
                if (!found && PyErr_Occurred()) PyErr_Clear();
                if (found) {
                    value = py::reinterpret_borrow<py::object>(found);
                    node = node->child(layers, step);
                    at = child_shape(at, step);
                    matched = true;
                    rest = py::list();
                    continue;
                }
            } else if (value && PyList_Check(value.ptr()) && PyLong_CheckExact(step.ptr())) {
                Py_ssize_t index = PyLong_AsSsize_t(step.ptr());
                if (index >= 0 && index < PyList_GET_SIZE(value.ptr())) {
                    node = node->item(layers, value, index);
                    value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), index));
                    at = child_shape(at, step);
                    matched = true;
                    rest = py::list();
                    continue;
                }
                PyErr_Clear();
            }
            // Entries that name no key or item (union member tags, a missing field) are passed over.
            matched = equals_text(step, "[key]") && matched;
            rest.append(step);
        }
        Origin origin;
        if (!matched || equals_text(type, "missing") || node->history.empty()) {
            origin = lacking_mapping(*node, layers, rest, type);
        } else {
            const Contribution &last = node->history.back();
            origin = origin_at(layers[last.layer], last.local, rest, type);
        }
        py::dict record = py::reinterpret_steal<py::dict>(PyDict_Copy(error.ptr()));
        if (!record) throw py::error_already_set();
        py::dict located = problem_record("", "", origin);
        for (const char *key : {"file", "line", "column", "origin_kind", "origin_name", "origin"}) record[key] = located[key];
        if (record.contains("input")) record["input"] = masked(record["input"], at);
        records.append(record);
    }
    return records;
}

}  // namespace morvane::layers
