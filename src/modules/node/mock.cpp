// Example instances: random, default-filled and blank.
#include "modules/node/node.h"

namespace morvane::node {

py::object make_mock(const py::module_ &) {
    return method("mock")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "mock");
            throw py::error_already_set();
        })
        .build();
}

py::object make_mock_with_default(const py::module_ &) {
    return method("mock_with_default")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "mock_with_default");
            throw py::error_already_set();
        })
        .build();
}

py::object make_mock_with_blank(const py::module_ &) {
    return method("mock_with_blank")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "mock_with_blank");
            throw py::error_already_set();
        })
        .build();
}

}  // namespace morvane::node
