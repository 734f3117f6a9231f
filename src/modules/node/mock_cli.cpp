// Interactive example: the console picks the member of every union field.
#include "modules/node/node.h"

namespace morvane::node {

py::object make_mock_cli(const py::module_ &) {
    return method("mock_cli")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "mock_cli");
            throw py::error_already_set();
        })
        .build();
}

}  // namespace morvane::node
