// Comparing two configurations leaf by leaf, and the values a change shows.
#include "modules/live/live.h"

#include "core/validation/secrets.h"
#include "core/yaml/data_path.h"

#include <unordered_map>

namespace morvane::live {
namespace {

/// The classes whose values are secret, as the model structure counts them (any of pydantic's
/// secret types, subclasses included): a model's data holds a secret as one of these objects.
py::tuple secret_types() {
    py::module_ types = py::module_::import("pydantic.types");
    py::list found;
    for (const char *name : {"_SecretBase", "SecretStr", "SecretBytes", "Secret"})
        if (py::hasattr(types, name)) found.append(types.attr(name));
    return py::tuple(found);
}

bool is_secret_value(py::handle value) {
    int found = PyObject_IsInstance(value.ptr(), secret_types().ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

/// Same value and same type: 1 and True, or 1 and 1.0, are a change.
bool same(py::handle a, py::handle b) {
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0) {
        PyErr_Clear();  // a value that cannot compare itself counts as changed
        return false;
    }
    return equal == 1;
}

struct Leaves {
    std::vector<std::pair<py::tuple, py::object>> ordered;
    std::unordered_map<std::string, std::size_t> by_text;
};

Leaves leaves_of(py::handle model) {
    Leaves leaves;
    yaml::DataPath::for_each_leaf(model.attr("model_dump")(), [&](const yaml::DataPath &path, py::handle value) {
        leaves.by_text.emplace(path.text(), leaves.ordered.size());
        leaves.ordered.emplace_back(path.tuple(), py::reinterpret_borrow<py::object>(value));
    });
    return leaves;
}

/// A copy of `value` with each secret replaced by its real value.
py::object revealed(py::handle value) {
    if (is_secret_value(value)) return value.attr("get_secret_value")();
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = revealed(item.second);
        return out;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(revealed(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

std::vector<ChangedLeaf> changed_leaves(py::handle old_model, py::handle new_model) {
    Leaves before = leaves_of(old_model), after = leaves_of(new_model);
    std::vector<ChangedLeaf> changed;
    std::vector<bool> matched(before.ordered.size());
    for (auto &[path, value] : after.ordered) {
        auto at = before.by_text.find(yaml::DataPath::text_of(path));
        if (at == before.by_text.end()) {
            changed.push_back({path, py::object(), value});
            continue;
        }
        matched[at->second] = true;
        const py::object &old_value = before.ordered[at->second].second;
        if (!same(old_value, value)) changed.push_back({path, old_value, value});
    }
    for (std::size_t i = 0; i < before.ordered.size(); ++i)
        if (!matched[i]) changed.push_back({before.ordered[i].first, before.ordered[i].second, py::object()});
    return changed;
}

py::object shown(py::handle value) {
    if (!value) return py::none();
    // An empty secret shows as it is, as pydantic shows it.
    if (is_secret_value(value)) return py::len(value) ? py::str(validation::MASK) : py::str("");
    return py::reinterpret_borrow<py::object>(value);
}

bool starts_with(const py::tuple &path, const py::tuple &prefix) {
    if (py::len(prefix) > py::len(path)) return false;
    for (std::size_t i = 0; i < py::len(prefix); ++i)
        if (!same(path[i], prefix[i])) return false;
    return true;
}

std::string flow_text(py::handle value) {
    py::object plain = import_from("pydantic_core", "to_jsonable_python")(revealed(value));
    return import_from("json", "dumps")(plain, "ensure_ascii"_a = false).cast<std::string>();
}

}  // namespace morvane::live
