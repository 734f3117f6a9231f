// The HTTP router of a model class.
#include "modules/node/node.h"

namespace morvane::node {

py::object make_get_api_router(const py::module_ &) {
    return method("get_api_router")
        .var_positional("args")
        .var_keyword("kwargs")
        .body([](const Args &) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "get_api_router");
            throw py::error_already_set();
        })
        .build();
}

}  // namespace morvane::node
