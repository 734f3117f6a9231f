// The merge rules, all in one place: mappings merge key by key, lists and scalars replace the lower
// layer's value unless the field's marker asks to append or to merge items by a key field.
#include "modules/layers/layers.h"

#include "core/yaml/data_path.h"

namespace morvane::layers {
namespace {

/// The value of `key` in a dict, or a null object.
py::object item_of(py::handle mapping, py::handle key) {
    // The lookup returns a borrowed reference, or null with no error set when the key is absent,
    // so a missing key comes back as a null object rather than raising.
    PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    // An error here comes only from hashing or comparing the key, and it propagates.
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
}

/// Whether `value` can be a dict key; clears the error of one that cannot.
bool hashable(py::handle value) {
    // A hash of -1 signals an error; only TypeError means the value is unhashable, and any other
    // error is re-raised.
    if (PyObject_Hash(value.ptr()) != -1) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

}  // namespace

// `made_` is keyed by address and holds each copy alive, so an address cannot be reused by another
// object and a value this merge made is changed in place, while a layer's own dict or list is
// copied once before its first change.
py::object Merger::writable(py::handle value) {
    if (made_.count(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    PyObject *copy = PyDict_Check(value.ptr()) ? PyDict_Copy(value.ptr()) : PySequence_List(value.ptr());
    if (!copy) throw py::error_already_set();
    py::object made = py::reinterpret_steal<py::object>(copy);
    made_.emplace(copy, made);
    return made;
}

py::object Merger::merge(py::handle lower, Node &node, py::handle upper, std::size_t layer, const py::object &local,
                         const LazyShape &shape) {
    // Two mappings merge key by key: each upper key recurses with its own child node and a path
    // one step longer, and the node records this layer only after its children.
    if (lower && PyDict_Check(lower.ptr()) && PyDict_Check(upper.ptr())) {
        py::object result = writable(lower);
        for (auto entry : py::reinterpret_borrow<py::dict>(upper)) {
            Node *child = node.child(layers_, entry.first);
            py::object existing = item_of(result, entry.first);
            py::object merged = merge(existing, *child, entry.second, layer, extended(local, entry.first),
                                      LazyShape(shape, py::reinterpret_borrow<py::object>(entry.first)));
            if (PyDict_SetItem(result.ptr(), entry.first.ptr(), merged.ptr()) < 0) throw py::error_already_set();
        }
        node.record(layer, local);
        return result;
    }
    // The list rule is asked of the shape only here, so the lazy shape is resolved just for
    // list-over-list merges. Under the replace rule the code falls through to whole replacement.
    if (lower && PyList_Check(lower.ptr()) && PyList_Check(upper.ptr())) {
        std::string key_field;
        ListRule rule = list_rule(shape.get(), key_field);
        // The upper layer's own items are checked for repeated keys before they are merged into
        // the lower list.
        if (rule == ListRule::merge_by_key) check_keys_unique(upper, key_field, layer, local);
        if (rule != ListRule::replace) return merge_list(lower, node, upper, layer, local, shape, rule, key_field);
    }
    // Everything else replaces the lower value whole; an explicit null sets null.
    if (lower) node.replace_all();
    if (keyed_lists_) check_items_below(upper, layer, local, shape, 0);
    node.record(layer, local);
    return py::reinterpret_borrow<py::object>(upper);
}

py::object Merger::merge_list(py::handle lower, Node &node, py::handle upper, std::size_t layer,
                              const py::object &local, const LazyShape &shape, ListRule rule,
                              const std::string &key_field) {
    // Item nodes for each lower index are made first, then trimmed to exactly the lower size, so
    // `node.items[i]` matches `result[i]` and appended items line up by `push_back`.
    Py_ssize_t lower_size = PyList_GET_SIZE(lower.ptr());
    for (Py_ssize_t i = 0; i < lower_size; ++i) node.item(layers_, lower, i);
    node.items.resize(static_cast<std::size_t>(lower_size));
    py::object result = writable(lower);
    py::str key(key_field);
    // The position of the first item with each key value; items whose key value is no dict key
    // (a list, say) are looked for in turn.
    py::dict first_with;
    // Under the append rule nothing is remembered; under merge_by_key only dict items whose key
    // value is hashable are indexed, and the first position wins.
    auto remember = [&](py::handle item, Py_ssize_t at) {
        if (rule != ListRule::merge_by_key || !PyDict_Check(item.ptr())) return;
        py::object have = item_of(item, key);
        if (have && hashable(have) && !first_with.contains(have)) first_with[have] = py::int_(at);
    };
    for (Py_ssize_t i = 0; i < lower_size; ++i) remember(PyList_GET_ITEM(result.ptr(), i), i);
    Py_ssize_t index = 0;
    for (py::handle value : upper) {
        py::object local_item = extended(local, py::int_(index++));
        // A keyed item merges into the first item with an equal key value. With lower [{name: a,
        // x: 1}] and upper [{name: a, y: 2}, {name: b}], the result is [{name: a, x: 1, y: 2},
        // {name: b}]. Items lacking the key, or not dicts, are appended.
        if (rule == ListRule::merge_by_key && PyDict_Check(value.ptr())) {
            py::object wanted = item_of(value, key);
            Py_ssize_t match = -1;
            if (wanted && hashable(wanted)) {
                py::object at = item_of(first_with, wanted);
                if (at) match = at.cast<Py_ssize_t>();
            } else if (wanted) {
                // An unhashable key value cannot be looked up in `first_with`, so present items
                // are scanned in order and compared by equality.
                for (Py_ssize_t i = 0; match < 0 && i < PyList_GET_SIZE(result.ptr()); ++i) {
                    py::handle present = PyList_GET_ITEM(result.ptr(), i);
                    if (!PyDict_Check(present.ptr())) continue;
                    py::object have = item_of(present, key);
                    if (have && have.equal(wanted)) match = i;
                }
            }
            if (match >= 0) {
                py::object present = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(result.ptr(), match));
                py::object merged = merge(present, *node.items[static_cast<std::size_t>(match)], value, layer,
                                          local_item, LazyShape(shape, py::int_(match)));
                // PyList_SetItem steals the reference, hence `release`.
                if (PyList_SetItem(result.ptr(), match, merged.release().ptr()) < 0) throw py::error_already_set();
                continue;
            }
        }
        // Appended items are remembered at their new index, so a later upper item with the same
        // key merges into them.
        remember(value, PyList_GET_SIZE(result.ptr()));
        if (PyList_Append(result.ptr(), value.ptr()) < 0) throw py::error_already_set();
        // An appended item gets a fresh node whose only contribution is this layer at the item's
        // path.
        auto added = std::make_unique<Node>();
        added->record(layer, local_item);
        node.items.push_back(std::move(added));
    }
    node.record(layer, local);
    return result;
}

void Merger::check_keys_unique(py::handle items, const std::string &key_field, std::size_t layer,
                               const py::object &local) {
    py::str key(key_field);
    py::dict first;  // key value -> index of the first item with it
    Py_ssize_t index = 0;
    // Items that are not dicts, lack the key or have an unhashable key value are skipped silently.
    // Each repeat is reported against the first item with that value: for items 0 and 2 both named
    // "a", the problem sits at `local + (2,)`.
    for (py::handle item : items) {
        py::object at = py::int_(index++);
        if (!PyDict_Check(item.ptr())) continue;
        py::object value = item_of(item, key);
        if (!value || PyObject_Hash(value.ptr()) == -1) {
            PyErr_Clear();
            continue;
        }
        py::object earlier = item_of(first, value);
        if (!earlier) {
            first[value] = at;
            continue;
        }
        const Layer &source = layers_[layer];
        // Both origins are looked up in the same layer, so the message can point at the two places
        // in one file.
        Origin one = origin_at(source, extended(local, earlier)), two = origin_at(source, extended(local, at));
        problems.append(problem_record("duplicate_key",
                                       "two items have " + key_field + " " + py::repr(value).cast<std::string>() +
                                           ": " + one.text() + " and " + two.text() + "; a layer lists each key once",
                                       two, extended(local, at)));
    }
}

void Merger::check_items_below(py::handle value, std::size_t layer, const py::object &local, const LazyShape &shape,
                               int depth) {
    // Only typed places can hold a keyed list: values of any type are not walked.
    if (depth > 64 || shape.get().annotation.is_none()) return;
    if (PyDict_Check(value.ptr())) {
        for (auto entry : py::reinterpret_borrow<py::dict>(value))
            if (PyDict_Check(entry.second.ptr()) || PyList_Check(entry.second.ptr()))
                check_items_below(entry.second, layer, extended(local, entry.first),
                                  LazyShape(shape, py::reinterpret_borrow<py::object>(entry.first)), depth + 1);
    } else if (PyList_Check(value.ptr())) {
        std::string key_field;
        if (list_rule(shape.get(), key_field) == ListRule::merge_by_key) check_keys_unique(value, key_field, layer, local);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            py::handle item = PyList_GET_ITEM(value.ptr(), i);
            if (PyDict_Check(item.ptr()) || PyList_Check(item.ptr()))
                check_items_below(item, layer, extended(local, py::int_(i)), LazyShape(shape, py::int_(i)), depth + 1);
        }
    }
}

void Merger::merge_document(std::size_t layer) {
    const Layer &source = layers_[layer];
    // Merging with the still-null `data` takes the replace path, so the first document becomes the
    // data without a copy.
    if (source.data.is_none()) return;  // an empty document sets nothing
    data = merge(data, *root, source.data, layer, py::tuple(), LazyShape(root_shape_));
}

py::object Merger::assign_at(py::handle current, Node &node, const py::tuple &path, std::size_t at, std::size_t layer,
                             const LazyShape &shape, std::string &error) {
    // Once the base path is walked, the layer's one value merges with whatever is at that place,
    // with an empty local path because the layer's data is the value itself.
    if (at == path.size()) return merge(current, node, layers_[layer].data, layer, py::tuple(), shape);
    py::handle step = path[at];
    LazyShape below(shape, py::reinterpret_borrow<py::object>(step));
    // An integer step needs an existing list and an index below its size. An index too large for a
    // long long is reported the same way as one past the end.
    if (PyLong_Check(step.ptr())) {
        if (!current || !PyList_Check(current.ptr())) {
            error = yaml::DataPath::text_of(path, at) + " is not a list";
            return py::object();
        }
        Py_ssize_t size = PyList_GET_SIZE(current.ptr());
        int overflow = 0;
        Py_ssize_t index = static_cast<Py_ssize_t>(PyLong_AsLongLongAndOverflow(step.ptr(), &overflow));
        if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || index >= size) {
            error = "index " + py::str(step).cast<std::string>() + " is past the end of " + yaml::DataPath::text_of(path, at) + " (" +
                    std::to_string(size) + (size == 1 ? " item)" : " items)");
            return py::object();
        }
        Node *child = node.item(layers_, current, index);
        py::object value = assign_at(PyList_GET_ITEM(current.ptr(), index), *child, path, at + 1, layer, below, error);
        // A null value carries an error upward untouched, so `assign` leaves `data` as it was.
        if (!value) return value;
        py::object result = writable(current);
        if (PyList_SetItem(result.ptr(), index, value.release().ptr()) < 0) throw py::error_already_set();
        // Nodes along the way record the layer with None: it only passes through them.
        node.record(layer, py::none());
        return result;
    }
    bool mapping = current && PyDict_Check(current.ptr());
    Node *child = node.child(layers_, step);
    py::object existing = mapping ? item_of(current, step) : py::object();
    py::object value = assign_at(existing, *child, path, at + 1, layer, below, error);
    if (!value) return value;
    // A missing or non-mapping place becomes a new dict, registered as made so deeper steps change
    // it in place.
    py::object result = mapping ? writable(current) : writable(py::dict());
    if (PyDict_SetItem(result.ptr(), step.ptr(), value.ptr()) < 0) throw py::error_already_set();
    // With base ("server", "port") over {server: 8080}, the 8080 gives way to {port: ...}. Earlier
    // contributions are marked replaced, and only the child just filled is kept.
    if (current && !mapping) {
        // A value that is no mapping gives way to the section the layer sets below it.
        auto kept = std::move(node.children);
        node.replace_all();
        for (auto &entry : kept)
            if (entry.first.equal(step)) node.children.push_back(std::move(entry));
    }
    node.record(layer, py::none());
    return result;
}

// The returned message is empty on success.
std::string Merger::assign(std::size_t layer) {
    std::string error;
    py::object value = assign_at(data, *root, layers_[layer].base, 0, layer, LazyShape(root_shape_), error);
    if (value) data = value;
    return error;
}

}  // namespace morvane::layers
