// The layer options shared by `check` and `explain`, and the layered load behind them.
#include "modules/command/command.h"
#include "modules/files/problem_record.h"

namespace morvane::command {

// Registers the four layer options on the given subcommand parser, whose dests (env_prefix,
// env_file, secrets_dir, overrides) are the attribute names that layer_options and
// layers_requested read back from the parsed arguments.
void add_layer_options(py::object &parser) {
    parser.attr("add_argument")("--env-prefix", "metavar"_a = "PREFIX",
                                "help"_a = "read environment variables named PREFIX + the field path joined by __ "
                                           "(for example APP_SERVER__PORT); without it the environment is not read");
    parser.attr("add_argument")("--env-file", "metavar"_a = "FILE", "help"_a = "a .env file read before the environment");
    parser.attr("add_argument")("--secrets-dir", "metavar"_a = "DIR",
                                "help"_a = "a folder with one file per secret value, named by its path (server__password)");
    parser.attr("add_argument")("--set", "metavar"_a = "PATH=VALUE", "action"_a = "append", "default"_a = py::list(),
                                "dest"_a = "overrides",
                                "help"_a = "override one value, highest of all layers (repeatable): server.port=9000, "
                                           "workers[1].port=81, tags=[a, b]");
}

// The defaults in getattr let this run on the parsed arguments of any subcommand, including one
// without layer options, which then counts as having no layers; an empty `--set` list is false.
bool layers_requested(const py::object &args) {
    for (const char *name : {"env_prefix", "env_file", "secrets_dir"})
        if (!py::getattr(args, name, py::none()).is_none()) return true;
    return truthy(py::getattr(args, "overrides", py::list()));
}

// The keyword arguments passed to morvane.layers' load and watch; unlike layers_requested it reads
// each attribute directly, so it needs a parser that has add_layer_options.
py::dict layer_options(const py::object &args) {
    py::dict options;
    for (const char *name : {"env_prefix", "env_file", "secrets_dir", "overrides"}) options[name] = args.attr(name);
    return options;
}

// A `files_given` of None means the FILE arguments from the command line; the files go in
// positionally, lowest first, and any exception from load reaches the caller.
py::object load_layers(const py::object &model, const py::object &args, py::object files_given) {
    py::object load = import_from("morvane.layers", "load");
    py::tuple files(files_given.is_none() ? args.attr("files") : files_given);
    return load(model, *files, **layer_options(args));
}

// The name given to problems that belong to no single file; for example, files base.yaml and
// prod.yaml give "base.yaml, prod.yaml".
py::object layered_files_name(const py::object &args) {
    // Without files the configuration is the one the model declares: it goes by the model's name.
    if (py::len(args.attr("files")) == 0) return args.attr("model");
    return py::str(", ").attr("join")(args.attr("files"));
}

// Returns no records when the layered load succeeds; only Exception subclasses are turned into
// records, so KeyboardInterrupt and SystemExit still propagate.
std::vector<py::dict> check_layers(const py::object &model, const py::object &args, const py::object &limit) {
    std::vector<py::dict> problems;
    try {
        load_layers(model, args);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        if (!error.matches(import_from("morvane.layers", "LayeredValidationError"))) {
            // Something in the model raised an exception that validation does not report.
            problems.push_back(files::file_problem_record("exception", py::str("validation raised " + exception_line(error)),
                                                          layered_files_name(args), py::none(), py::none()));
            return problems;
        }
        for (py::handle record : error.value().attr("problems")) {
            auto problem = py::reinterpret_borrow<py::dict>(record);
            // Problems outside a file are printed at their origin (`env APP_SERVER__PORT`); a .env
            // line is a place in a file, where its statement starts.
            std::string kind = py::str(problem["origin_kind"]).cast<std::string>();
            if (kind == "dotenv" && !problem["line"].is_none()) problem["column"] = 1;
            else if (kind != "file") problem["line"] = py::none();
            problems.push_back(problem);
        }
    }
    // A None limit keeps every problem; with a limit of 100 and 130 problems, the first 100 are
    // kept and one more record counts the remaining 30, giving 101 entries.
    if (!limit.is_none() && problems.size() > limit.cast<std::size_t>()) {
        std::size_t shown = limit.cast<std::size_t>();
        py::dict more = files::more_problems(static_cast<Py_ssize_t>(problems.size() - shown), layered_files_name(args));
        problems.resize(shown);
        problems.push_back(more);
    }
    return problems;
}

}  // namespace morvane::command
