// `morvane edit`: hands the resolved model and the file to the config editor's server.
#include "modules/command/command.h"

namespace morvane::command {

int run_edit(const py::object &args) {
    py::object model = resolve_model(args.attr("model").cast<std::string>());
    py::object serve;
    try {
        serve = import_from("morvane.edit", "serve");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError)) throw;
        throw UsageError{"the config editor is not available: " + py::str(error.value()).cast<std::string>()};
    }
    try {
        serve(model, args.attr("file"), "host"_a = args.attr("host"), "port"_a = args.attr("port"),
              "open_browser"_a = !truthy(args.attr("no_browser")), "backup"_a = args.attr("backup"));
    } catch (py::error_already_set &error) {
        // The editor's own libraries are an optional extra: the error says how to install them.
        if (!error.matches(PyExc_ModuleNotFoundError)) throw;
        throw UsageError{py::str(error.value()).cast<std::string>()};
    }
    return 0;
}

}  // namespace morvane::command
