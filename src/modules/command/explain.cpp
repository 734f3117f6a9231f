// `morvane explain`: the effective configuration of the layers, each value with its origin.
#include "modules/command/command.h"

namespace morvane::command {

// A `LayeredValidationError` is printed to standard error and gives exit status 1. Any other
// `Exception` from loading becomes a `CommandError`, and errors outside `Exception` propagate.
int run_explain(const py::object &args) {
    py::object model = resolve_model(args.attr("model").cast<std::string>());
    py::object result;
    try {
        result = load_layers(model, args);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        if (!error.matches(import_from("morvane.layers", "LayeredValidationError"))) {
            throw CommandError{"validation raised " + exception_line(error)};
        }
        write_stderr(py::str(error.value()).cast<std::string>() + "\n");
        return 1;
    }
    py::object key = args.attr("key");
    try {
        write_stdout(result.attr("explain")("key"_a = key, "format"_a = args.attr("format")));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError)) throw;
        // A `KeyError` for an unknown key becomes a usage error. Using its first argument avoids
        // the quotes that `str()` of a `KeyError` adds.
        throw UsageError{py::str(error.value().attr("args")[py::int_(0)]).cast<std::string>()};
    }
    return 0;
}

}  // namespace morvane::command
