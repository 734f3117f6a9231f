// The merge rules, all in one place: mappings merge key by key, lists and scalars replace the lower
// layer's value unless the field's marker asks to append or to merge items by a key field.
#include "modules/layers/layers.h"

#include "core/yaml/data_path.h"

namespace morvane::layers {
namespace {

/// A new list with the items of `list`: the layers' own lists are never changed.
py::list copied(py::handle list) {
    PyObject *copy = PySequence_List(list.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

/// The value of `key` in a dict, or a null object.
py::object item_of(py::handle mapping, py::handle key) {
    PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
}

void replace_all(Node &node) {
    for (Contribution &c : node.history) c.replaced = true;
    node.children.clear();
    node.items.clear();
}

}  // namespace

py::object Merger::merge(py::handle lower, Node &node, py::handle upper, std::size_t layer, const py::object &local,
                         const LazyShape &shape) {
    if (lower && PyDict_Check(lower.ptr()) && PyDict_Check(upper.ptr())) {
        py::dict result = py::reinterpret_steal<py::dict>(PyDict_Copy(lower.ptr()));
        if (!result) throw py::error_already_set();
        for (auto entry : py::reinterpret_borrow<py::dict>(upper)) {
            Node *child = node.child(layers_, entry.first);
            py::object existing = item_of(result, entry.first);
            result[entry.first] = merge(existing, *child, entry.second, layer, extended(local, entry.first),
                                        LazyShape(shape, py::reinterpret_borrow<py::object>(entry.first)));
        }
        node.history.push_back({layer, local});
        return std::move(result);
    }
    if (lower && PyList_Check(lower.ptr()) && PyList_Check(upper.ptr())) {
        std::string key_field;
        ListRule rule = list_rule(shape.get(), key_field);
        if (rule != ListRule::replace) {
            Py_ssize_t lower_size = PyList_GET_SIZE(lower.ptr());
            for (Py_ssize_t i = 0; i < lower_size; ++i) node.item(layers_, lower, i);
            node.items.resize(static_cast<std::size_t>(lower_size));
            py::list result = copied(lower);
            py::str key(key_field);
            Py_ssize_t index = 0;
            for (py::handle value : upper) {
                py::object local_item = extended(local, py::int_(index++));
                if (rule == ListRule::merge_by_key && PyDict_Check(value.ptr())) {
                    py::object wanted = item_of(value, key);
                    bool merged = false;
                    for (Py_ssize_t i = 0; wanted && !merged && i < static_cast<Py_ssize_t>(py::len(result)); ++i) {
                        py::object present = result[py::int_(i)];
                        if (!PyDict_Check(present.ptr())) continue;
                        py::object have = item_of(present, key);
                        if (!have || !have.equal(wanted)) continue;
                        result[py::int_(i)] = merge(present, *node.items[static_cast<std::size_t>(i)], value, layer,
                                                    local_item, LazyShape(shape, py::int_(i)));
                        merged = true;
                    }
                    if (merged) continue;
                }
                result.append(value);
                auto added = std::make_unique<Node>();
                added->history.push_back({layer, local_item});
                node.items.push_back(std::move(added));
            }
            node.history.push_back({layer, local});
            return std::move(result);
        }
    }
    // Everything else replaces the lower value whole; an explicit null sets null.
    if (lower) replace_all(node);
    node.history.push_back({layer, local});
    return py::reinterpret_borrow<py::object>(upper);
}

void Merger::merge_document(std::size_t layer) {
    const Layer &source = layers_[layer];
    if (source.data.is_none()) return;  // an empty document sets nothing
    data = merge(data, *root, source.data, layer, py::tuple(), LazyShape(root_shape_));
}

py::object Merger::assign_at(py::handle current, Node &node, const py::tuple &path, std::size_t at, std::size_t layer,
                             const LazyShape &shape, std::string &error) {
    if (at == path.size()) return merge(current, node, layers_[layer].data, layer, py::tuple(), shape);
    py::handle step = path[at];
    LazyShape below(shape, py::reinterpret_borrow<py::object>(step));
    if (PyLong_Check(step.ptr())) {
        if (!current || !PyList_Check(current.ptr())) {
            error = yaml::DataPath::text_of(path, at) + " is not a list";
            return py::object();
        }
        Py_ssize_t index = step.cast<Py_ssize_t>(), size = PyList_GET_SIZE(current.ptr());
        if (index >= size) {
            error = "index " + std::to_string(index) + " is past the end of " + yaml::DataPath::text_of(path, at) + " (" +
                    std::to_string(size) + (size == 1 ? " item)" : " items)");
            return py::object();
        }
        Node *child = node.item(layers_, current, index);
        py::object value = assign_at(PyList_GET_ITEM(current.ptr(), index), *child, path, at + 1, layer, below, error);
        if (!value) return value;
        py::list result = copied(current);
        result[step] = value;
        node.history.push_back({layer, py::none()});
        return std::move(result);
    }
    bool mapping = current && PyDict_Check(current.ptr());
    Node *child = node.child(layers_, step);
    py::object existing = mapping ? item_of(current, step) : py::object();
    py::object value = assign_at(existing, *child, path, at + 1, layer, below, error);
    if (!value) return value;
    py::dict result = mapping ? py::reinterpret_steal<py::dict>(PyDict_Copy(current.ptr())) : py::dict();
    if (!result) throw py::error_already_set();
    result[step] = value;
    if (current && !mapping) {
        // A value that is no mapping gives way to the section the layer sets below it.
        auto kept = std::move(node.children);
        replace_all(node);
        for (auto &entry : kept)
            if (entry.first.equal(step)) node.children.push_back(std::move(entry));
    }
    node.history.push_back({layer, py::none()});
    return std::move(result);
}

std::string Merger::assign(std::size_t layer) {
    std::string error;
    py::object value = assign_at(data, *root, layers_[layer].base, 0, layer, LazyShape(root_shape_), error);
    if (value) data = value;
    return error;
}

}  // namespace morvane::layers
