// Validation report: data in, ValidationResult out.
#include "modules/node/node.h"

namespace morvane::node {

py::object make_get_validate_result(const py::module_ &) {
    return method("get_validate_result")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "get_validate_result");
            throw py::error_already_set();
        })
        .build();
}

}  // namespace morvane::node
