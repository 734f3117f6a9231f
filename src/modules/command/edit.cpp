// `morvane edit`: hands the resolved model and the file to the config editor's server.
#include "modules/command/command.h"

#include "core/yaml/data_path.h"
#include "core/yaml/py_text.h"

#include <optional>

namespace morvane::command {
namespace {

/// The values of the layered configuration (the edited file lowest) that come from a layer above
/// the file, by the page's dotted path (`workers.1.port`), with their origin's text.
py::object overridden_values(const py::object &model, const py::object &args) {
    py::object result;
    try {
        result = load_layers(model, args, py::make_tuple(args.attr("file")));
    } catch (py::error_already_set &error) {
        if (!error.matches(import_from("morvane.layers", "LayeredValidationError"))) throw;
        write_stderr("morvane edit: the layers do not make a valid configuration, so the page cannot show which "
                     "values they override:\n" + py::str(error.value()).cast<std::string>() + "\n");
        return py::none();
    }
    py::dict values = import_from("json", "loads")(result.attr("explain")("format"_a = "json"))["values"];
    py::dict overridden;
    for (auto item : values) {
        py::dict origin = item.second["origin"];
        std::string kind = origin["kind"].cast<std::string>();
        if (kind == "default" || kind == "file") continue;
        std::optional<yaml::DataPath> path = yaml::DataPath::parse(yaml::utf8_of(item.first));
        if (!path) continue;
        // The page finds a value by its steps joined with dots.
        py::list steps;
        for (const py::object &step : *path) steps.append(py::str(step));
        overridden[py::str(".").attr("join")(steps)] = origin["text"];
    }
    return std::move(overridden);
}

}  // namespace

int run_edit(const py::object &args) {
    py::object model = resolve_model(args.attr("model").cast<std::string>());
    py::object serve;
    try {
        serve = import_from("morvane.edit", "serve");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError)) throw;
        throw UsageError{"the config editor is not available: " + py::str(error.value()).cast<std::string>()};
    }
    py::dict options;
    options["host"] = args.attr("host");
    options["port"] = args.attr("port");
    options["open_browser"] = py::bool_(!truthy(args.attr("no_browser")));
    options["backup"] = args.attr("backup");
    if (layers_requested(args)) options["overridden"] = overridden_values(model, args);
    try {
        serve(model, args.attr("file"), **options);
    } catch (py::error_already_set &error) {
        // The editor's own libraries are an optional extra: the error says how to install them.
        if (!error.matches(PyExc_ModuleNotFoundError)) throw;
        throw UsageError{py::str(error.value()).cast<std::string>()};
    }
    return 0;
}

}  // namespace morvane::command
