// The fields marked RestartRequired(): a change to them waits for the next start.
#include "modules/live/live.h"

#include <vector>

namespace morvane::live {
namespace {

bool is_model_class(py::handle annotation) {
    if (!PyType_Check(annotation.ptr())) return false;
    int found = PyObject_IsSubclass(annotation.ptr(), import_from("pydantic", "BaseModel").ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

/// The models a field holds directly: its class, or the models of an Optional or a Union.
/// Models inside lists and dicts are left out: their fields have no one path.
void held_models(py::handle annotation, std::vector<py::object> &out, int depth = 0) {
    if (depth > 8) return;
    if (is_model_class(annotation)) {
        out.push_back(py::reinterpret_borrow<py::object>(annotation));
        return;
    }
    py::object origin = import_from("typing", "get_origin")(annotation);
    py::object union_type = py::getattr(py::module_::import("types"), "UnionType", py::none());
    if (!origin.is(import_from("typing", "Union")) && (union_type.is_none() || !origin.is(union_type))) return;
    for (py::handle member : import_from("typing", "get_args")(annotation)) held_models(member, out, depth + 1);
}

void collect(py::handle model, py::handle marker, const py::list &prefix, py::list &out, std::vector<PyObject *> &open) {
    for (PyObject *seen : open)
        if (seen == model.ptr()) return;  // a model that holds itself
    open.push_back(model.ptr());
    for (auto item : py::reinterpret_borrow<py::dict>(model.attr("model_fields"))) {
        py::list path = copied(prefix);
        path.append(item.first);
        bool marked = false;
        for (py::handle meta : item.second.attr("metadata"))
            if (py::isinstance(meta, marker)) marked = true;
        if (marked) {
            out.append(py::tuple(path));
            continue;
        }
        std::vector<py::object> models;
        held_models(item.second.attr("annotation"), models);
        for (const py::object &inner : models) collect(inner, marker, path, out, open);
    }
    open.pop_back();
}

}  // namespace

py::list restart_paths(py::handle model, py::handle marker_class) {
    py::list out;
    std::vector<PyObject *> open;
    collect(model, marker_class, py::list(), out, open);
    return out;
}

}  // namespace morvane::live
