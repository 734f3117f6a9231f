// YAML loading: model_validate_yaml.
#include "modules/node/node.h"

namespace morvane::node {

py::object make_model_validate_yaml(const py::module_ &) {
    return method("model_validate_yaml")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "model_validate_yaml");
            throw py::error_already_set();
        })
        .build();
}

}  // namespace morvane::node
