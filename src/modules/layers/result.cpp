// The loaded configuration's answers: the origin and the history of a value.
#include "modules/layers/result.h"
#include "modules/layers/sources.h"

namespace morvane::layers {

namespace {

/// A one-value layer's value as seen from `depth` steps along its base: `{"cpu": 4}` from `limits`
/// for a variable that sets `limits.cpu`; null for a document or a base no deeper than `depth`.
py::object set_below(const Layer &layer, std::size_t depth) {
    std::size_t size = layer.base.size();
    if (layer.positions || size <= depth) return py::object();
    py::object value = layer.data;
    for (std::size_t i = size; i-- > depth;) {
        py::dict wrapped;
        wrapped[layer.base[i]] = value;
        value = std::move(wrapped);
    }
    return value;
}

}  // namespace

LoadResult::Found LoadResult::find(py::handle path) {
    yaml::DataPath steps = yaml::DataPath::from_argument(path);
    Found found;
    found.node = root.get();
    found.value = data;
    found.shape = shape;
    found.depth = steps.size();
    for (const py::object &step : steps) {
        py::object key = step;
        if (PyUnicode_Check(step.ptr())) {
            Step resolved = resolve_segment(found.shape, step.cast<std::string>(), false);
            if (resolved.kind != Step::key && resolved.kind != Step::index) {
                // An extra field that the model allows is where the data holds it, of any type.
                bool extra = resolved.kind == Step::unknown && found.value && PyDict_Check(found.value.ptr()) &&
                             PyDict_Contains(found.value.ptr(), step.ptr()) == 1;
                if (!extra) throw py::key_error(steps.text() + " names no field");
                resolved.kind = Step::key;
                resolved.data_key = step;
            }
            key = resolved.data_key;
            found.shape = resolved.shape;
        } else {
            found.shape = child_shape(found.shape, step);
        }
        found.keys.append(key);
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
                throw py::key_error(steps.text() + ": index " + py::str(key).cast<std::string>() +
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
    if (!found.node) return entries;
    const validation::ModelStructure &structure = model_structure(shape);
    validation::SecretValues secrets = layered_secrets(structure, data, layers);
    py::tuple at(found.keys);
    for (const Contribution &c : found.node->history) {
        py::object value = value_at(layers[c.layer], c.local);
        // A layer that set a value below this one (a variable for one key of a dict) shows what it set from here.
        if (!value && c.local.is_none()) value = set_below(layers[c.layer], found.depth);
        if (!value) continue;
        py::set paths;
        structure.find_secret_paths_at(at, value, paths);
        entries.append(py::make_tuple(origin_object(origin_at(layers[c.layer], c.local)), validation::masked(value, paths, &secrets)));
    }
    return entries;
}

validation::SecretValues layered_secrets(const validation::ModelStructure &structure, py::handle data,
                                         const std::vector<Layer> &layers) {
    validation::SecretValues secrets(structure, data);
    for (const Layer &layer : layers) secrets.add(structure, layer.base, layer.data);
    return secrets;
}

int LoadResult::traverse(visitproc visit, void *arg) const {
    Py_VISIT(model.ptr());
    Py_VISIT(data.ptr());
    Py_VISIT(unused.ptr());
    if (int failed = shape.traverse(visit, arg)) return failed;
    for (const Layer &layer : layers) {
        Py_VISIT(layer.data.ptr());
        Py_VISIT(layer.base.ptr());
        Py_VISIT(layer.within.ptr());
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
