// The data dictionary walk.
#include "modules/node/node.h"

namespace morvane::node {

py::object make_edit_data_dict(const py::module_ &) {
    return method("edit_data_dict")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "edit_data_dict");
            throw py::error_already_set();
        })
        .build();
}

py::object make_get_data_dict(const py::module_ &) {
    return method("get_data_dict")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "get_data_dict");
            throw py::error_already_set();
        })
        .build();
}

}  // namespace morvane::node
