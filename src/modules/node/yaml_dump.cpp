// YAML dumping with comments.
#include "modules/node/node.h"

namespace morvane::node {

py::object make_model_dump_yaml(const py::module_ &) {
    return method("model_dump_yaml")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "model_dump_yaml");
            throw py::error_already_set();
        })
        .build();
}

py::object make_model_dump_mock_yaml(const py::module_ &) {
    return method("model_dump_mock_yaml")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "model_dump_mock_yaml");
            throw py::error_already_set();
        })
        .build();
}

py::object make_add_comment_in_yaml(const py::module_ &) {
    return method("_add_comment_in_yaml")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "_add_comment_in_yaml");
            throw py::error_already_set();
        })
        .build();
}

}  // namespace morvane::node
