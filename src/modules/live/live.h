// Shared declarations of `morvane._live`: following a layered configuration while it changes.
#pragma once

#include "core/function/py.h"

#include <vector>

namespace morvane::live {

constexpr const char *MODULE = "morvane.layers";

/// One leaf that differs between two models: its path (a tuple of steps) and both values as the
/// models hold them (null where a model has no such leaf).
struct ChangedLeaf {
    py::tuple path;
    py::object old_value;
    py::object new_value;
};

/// Every leaf (scalar or empty collection) of the two models' data that differs, in the order
/// of the new model's fields, then the leaves only the old model had.
std::vector<ChangedLeaf> changed_leaves(py::handle old_model, py::handle new_model);

/// A value as a change shows it: pydantic's secret types as the mask, anything else as it is.
py::object shown(py::handle value);

/// Whether `path` is `prefix` or lies below it.
bool starts_with(const py::tuple &path, const py::tuple &prefix);

/// The paths of every field marked RestartRequired() in `model`, through nested models.
py::list restart_paths(py::handle model, py::handle marker_class);

/// A value of a model as the text of one YAML flow value (JSON), secrets as their real values:
/// the form an override takes to hold a field at the value it has.
std::string flow_text(py::handle value);

/// A new list with the items of `items` (py::list(a_list) is the same list, not a copy).
inline py::list copied(py::handle items) {
    PyObject *list = PySequence_List(items.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

/// A plain class of `morvane.layers` with `__slots__` and the given namespace.
py::object make_class(const char *name, const char *doc, py::tuple slots, py::dict ns);

/// The classes RestartRequired, ChangedValue and Change.
py::object make_restart_required_class();
py::object make_changed_value_class();
py::object make_change_class();
/// live_router(live, prefix): the FastAPI routes of a live configuration.
py::object make_live_router(const py::object &live_class);

}  // namespace morvane::live
