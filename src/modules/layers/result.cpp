// The loaded configuration's answers: the origin and the history of a value.
#include "modules/layers/result.h"
#include "modules/layers/sources.h"

namespace morvane::layers {

LoadResult::Found LoadResult::find(py::handle path) {
    yaml::DataPath steps;
    if (PyUnicode_Check(path.ptr())) {
        std::string text = yaml::utf8_of(path);
        std::optional<yaml::DataPath> parsed = yaml::DataPath::parse(text);
        if (!parsed) throw py::key_error("malformed path '" + text + "'");
        steps = std::move(*parsed);
    } else {
        steps = yaml::DataPath::of(path);
    }
    Found found;
    found.node = root.get();
    found.value = data;
    found.shape = shape;
    for (const py::object &step : steps) {
        py::object key = step;
        if (PyUnicode_Check(step.ptr())) {
            Step resolved = resolve_segment(found.shape, step.cast<std::string>(), false);
            if (resolved.kind == Step::unknown || resolved.kind == Step::into_scalar)
                throw py::key_error(steps.text() + " names no field");
            key = resolved.data_key;
            found.shape = resolved.shape;
        } else {
            found.shape = child_shape(found.shape, step);
        }
        PyObject *next = nullptr;
        if (found.value && PyDict_Check(found.value.ptr())) {
            // The data holds a field under the name it was written with: its alias or its name.
            py::object matched_key = key;
            next = PyDict_GetItemWithError(found.value.ptr(), key.ptr());
            if (!next && !PyErr_Occurred() && !key.equal(step)) {
                matched_key = step;
                next = PyDict_GetItemWithError(found.value.ptr(), step.ptr());
            }
            if (!next && PyErr_Occurred()) throw py::error_already_set();
            if (next && found.node) found.node = found.node->child(layers, matched_key);
        } else if (found.value && PyList_Check(found.value.ptr()) && PyLong_Check(key.ptr())) {
            Py_ssize_t index = PyLong_AsSsize_t(key.ptr());
            if (index == -1 && PyErr_Occurred()) {  // too large: past any list's end
                PyErr_Clear();
                index = PY_SSIZE_T_MAX;
            }
            if (index < 0 || index >= PyList_GET_SIZE(found.value.ptr()))
                throw py::key_error(steps.text() + ": index " + std::to_string(index) +
                                    " is past the end of the list");
            next = PyList_GET_ITEM(found.value.ptr(), index);
            if (found.node) found.node = found.node->item(layers, found.value, index);
        }
        found.value = py::reinterpret_borrow<py::object>(next);
        if (!next) found.node = nullptr;
    }
    if (found.node && found.node->history.empty()) found.node = nullptr;
    return found;
}

Origin LoadResult::winner(const Node *node) const {
    if (!node || node->history.empty()) return Origin{"default", ""};
    const Contribution &last = node->history.back();
    return origin_at(layers[last.layer], last.local);
}

Origin LoadResult::origin(py::handle path) { return winner(find(path).node); }

py::list LoadResult::history(py::handle path) {
    Found found = find(path);
    py::list entries;
    if (found.node)
        for (const Contribution &c : found.node->history) {
            py::object value = value_at(layers[c.layer], c.local);
            if (!value) continue;
            entries.append(py::make_tuple(origin_object(origin_at(layers[c.layer], c.local)), masked(value, found.shape)));
        }
    return entries;
}

int LoadResult::traverse(visitproc visit, void *arg) const {
    Py_VISIT(model.ptr());
    Py_VISIT(data.ptr());
    Py_VISIT(unused.ptr());
    if (int failed = shape.traverse(visit, arg)) return failed;
    for (const Layer &layer : layers) {
        Py_VISIT(layer.data.ptr());
        Py_VISIT(layer.base.ptr());
        if (layer.positions)
            if (int failed = layer.positions->traverse(visit, arg)) return failed;
    }
    return root ? root->traverse(visit, arg) : 0;
}

void LoadResult::clear() {
    model = py::none();
    data = py::none();
    layers.clear();
    root.reset();
    shape = Shape();
}

}  // namespace morvane::layers
