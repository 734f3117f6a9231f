/*
 * Finds a blank value for a pydantic field: the first of None, "", 0, False, [] and {} that the
 * field's type and constraints accept, returned as validated. An empty object means that no
 * candidate passed.
 */
#include "core/validation/blank_value.h"

namespace morvane::validation {

py::object blank_value(py::handle field) {
    // The field's type with its constraints (`ge=1`); the field itself would bring its alias along.
    py::list parts;
    parts.append(field.attr("annotation"));
    for (py::handle constraint : field.attr("metadata")) parts.append(constraint);
    // With no constraints this is the bare annotation; otherwise it is Annotated[annotation,
    // *metadata].
    py::object type = py::len(parts) == 1 ? py::object(parts[0])
                                          : py::object(import_from("typing", "Annotated")[py::tuple(parts)]);
    py::object adapter = import_from("pydantic", "TypeAdapter")(type);
    py::object validation_error = import_from("pydantic", "ValidationError");
    for (py::object candidate : {py::object(py::none()), py::object(py::str("")), py::object(py::int_(0)),
                                 py::object(py::bool_(false)), py::object(py::list()), py::object(py::dict())}) {
        try {
            return adapter.attr("validate_python")(candidate);
        } catch (py::error_already_set &error) {
            // Only a validation failure moves on to the next candidate; any other error
            // propagates.
            if (!error.matches(validation_error)) throw;
        }
    }
    return py::object();
}

}  // namespace morvane::validation
