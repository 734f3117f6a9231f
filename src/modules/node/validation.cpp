// Validation report: data in, ValidationResult out.
#include "modules/node/node.h"

namespace morvane::node {

// The class is read from `cls`, so a subclass validates against its own fields.
py::object make_get_validate_result(const py::module_ &m) {
    return method("get_validate_result")
        .doc(indented_doc({"Validate the data and return the result.", "", "Args:",
                           "    data (dict): The data to validate against this model.", "", "Returns:",
                           "    ValidationResult: `result` is True when the data is valid; otherwise it is False",
                           "    and `detail` holds the validation errors."}))
        .param("cls")
        .param("data", py::type::of(py::dict()))
        .returns(m.attr("ValidationResult"))
        .body([](const Args &a) -> py::object {
            // ValidationResult and ValidationError are looked up on morvane.node at call time
            // rather than captured from `m`.
            py::module_ node_module = py::module_::import("morvane.node");
            py::object validation_result = node_module.attr("ValidationResult");
            try {
                a["cls"].attr("model_validate")(a["data"]);
            } catch (py::error_already_set &error) {
                // Only a ValidationError is turned into a failed result; any other exception
                // propagates to the caller.
                if (!error.matches(node_module.attr("ValidationError"))) throw;
                py::object errors = error.value().attr("errors")();
                return validation_result("result"_a = false, "detail"_a = errors);
            }
            // The validated instance is discarded; only `result` is set, and `detail` keeps
            // ValidationResult's own default.
            return validation_result("result"_a = true);
        })
        .build();
}

}  // namespace morvane::node
