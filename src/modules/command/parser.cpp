// The command line: argparse's parser with one subparser per subcommand, each with an example.
#include "modules/command/command.h"

namespace morvane::command {
namespace {

// Shared help for the MODULE:CLASS positional argument that add_subcommand gives every subcommand.
constexpr const char *MODEL_HELP =
    "the model as an import path, MODULE:CLASS (for example app.config:Settings); the current directory is on the "
    "import path";

// The installed distribution's version for --version; when the metadata lookup fails with any
// Exception, as when the package is not installed, a placeholder text is shown instead, while
// non-Exception errors still propagate.
py::object package_version() {
    try {
        return py::module_::import("importlib.metadata").attr("version")("morvane");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::str("(not installed)");
    }
}

/// A subcommand's parser, registered in `parsers`, with its first argument: the model.
py::object add_subcommand(Parsers &parsers, py::object &subparsers, py::object formatter, const char *name,
                          const char *help, const char *description, const char *example) {
    // The epilog starts with "example:" and an indented line; the raw-description formatter keeps
    // that layout instead of rewrapping it.
    py::object parser = subparsers.attr("add_parser")(name, "help"_a = help, "description"_a = description,
                                                      "epilog"_a = std::string("example:\n  ") + example,
                                                      "formatter_class"_a = formatter);
    // The model comes first in every subcommand, so usages read `morvane NAME MODULE:CLASS ...`
    // and each run_* handler can read args.model.
    parser.attr("add_argument")("model", "metavar"_a = "MODULE:CLASS", "help"_a = MODEL_HELP);
    // Registering by name lets main look up the right subparser and report a UsageError with that
    // subcommand's usage.
    parsers.subcommands[name] = parser;
    return parser;
}

}  // namespace

// Builds a fresh parser tree on each call; main builds one per invocation, so the version lookup
// runs even when --version is not given.
Parsers build_parsers() {
    py::module_ argparse = py::module_::import("argparse");
    // RawDescriptionHelpFormatter keeps the explicit line breaks in the descriptions and epilogs
    // below, which would otherwise be rewrapped into one paragraph.
    py::object formatter = argparse.attr("RawDescriptionHelpFormatter");
    Parsers parsers;
    parsers.main = argparse.attr("ArgumentParser")(
        "prog"_a = "morvane",
        "description"_a = "Check configuration files against a morvane model, write starter configs and schemas.",
        "epilog"_a = "examples:\n"
                     "  morvane check app.config:Settings config.yaml\n"
                     "  morvane init app.config:Settings -o config.yaml\n"
                     "  morvane schema app.config:Settings -o config.schema.json\n"
                     "  morvane edit app.config:Settings config.yaml\n"
                     "  morvane explain app.config:Settings config.yaml --env-prefix APP_\n"
                     "  morvane watch app.config:Settings config.yaml\n\n"
                     "Run 'morvane COMMAND --help' for the options of a command.",
        "formatter_class"_a = formatter);
    parsers.main.attr("add_argument")("--version", "action"_a = "version",
                                      "version"_a = py::str("morvane ") + py::str(package_version()));
    // The dest `command` holds the chosen subcommand's name, which main reads to dispatch and to
    // find the subparser for usage errors.
    py::object subparsers = parsers.main.attr("add_subparsers")("dest"_a = "command", "metavar"_a = "COMMAND",
                                                                "title"_a = "commands");
    // Without this, a bare `morvane` would parse successfully with command None, and main's
    // conversion of it to a string would fail instead of printing usage.
    subparsers.attr("required") = true;

    py::object check = add_subcommand(
        parsers, subparsers, formatter, "check", "validate YAML files against a model",
        "Validate each FILE against the model and print every problem as FILE:LINE:COLUMN: LOC: MESSAGE, then a "
        "summary.\nExit status: 0 when every file is valid, 1 when a file has a problem, 2 for a usage error.",
        "morvane check app.config:Settings config.yaml deploy/*.yaml");
    // nargs `*` allows zero files, which makes the model's own declared layers the configuration,
    // as layered_files_name then names it by the model.
    check.attr("add_argument")("files", "metavar"_a = "FILE", "nargs"_a = "*",
                               "help"_a = "YAML files to check (- for the standard input); none: the layers the "
                                          "model declares in its model_config");
    check.attr("add_argument")("--format", "choices"_a = py::make_tuple("text", "json", "github"), "default"_a = "text",
                               "help"_a = "text: one line per problem (default); json: one JSON document; "
                                          "github: GitHub Actions workflow annotations");
    check.attr("add_argument")("--encoding",
                               "help"_a = "text encoding of the files (default: UTF-8, or UTF-16 or UTF-32 when a file "
                                          "begins with their byte-order mark)");
    // argparse only checks that N is an integer; the meaning of 0 as "all" is up to the check
    // handler.
    check.attr("add_argument")("--max-problems", "type"_a = py::module_::import("builtins").attr("int"), "default"_a = 100,
                               "metavar"_a = "N",
                               "help"_a = "report at most N problems per file and count the rest (default 100; 0: all)");
    // With any layer option the files are layers, lowest first, checked as one configuration.
    add_layer_options(check);

    py::object explain = add_subcommand(
        parsers, subparsers, formatter, "explain", "print the effective configuration with the origin of each value",
        "Merge the layers (FILEs lowest first, then --env-file, the environment with --env-prefix, --secrets-dir and "
        "--set) and print the effective configuration as commented YAML, each value followed by its origin.",
        "morvane explain app.config:Settings base.yaml prod.yaml --env-prefix APP_ --set server.port=9000");
    // Files are merged in the given order, each overriding the ones before it.
    explain.attr("add_argument")("files", "metavar"_a = "FILE", "nargs"_a = "*", "help"_a = "YAML files, lowest first");
    explain.attr("add_argument")("--key", "metavar"_a = "PATH", "help"_a = "print the history of one value, layer by layer");
    explain.attr("add_argument")("--format", "choices"_a = py::make_tuple("yaml", "json"), "default"_a = "yaml",
                                 "help"_a = "yaml: commented YAML (default); json: the same as data");
    add_layer_options(explain);

    py::object watch = add_subcommand(
        parsers, subparsers, formatter, "watch", "follow the layers of a configuration and print each change",
        "Load the layers as explain does, then follow every file, the --env-file and the --secrets-dir: print one line "
        "per value of each accepted change (vVERSION PATH: OLD -> NEW (ORIGIN)), the problems of each rejected update "
        "at their origins and each change that waits for a restart. Ctrl-C or SIGTERM stops.\nNeeds watchfiles "
        "(morvane's live extra): pip install watchfiles",
        "morvane watch app.config:Settings base.yaml prod.yaml --secrets-dir /run/secrets");
    watch.attr("add_argument")("files", "metavar"_a = "FILE", "nargs"_a = "*", "help"_a = "YAML files, lowest first");
    // Only the float type is checked here; a value out of range is rejected by morvane.layers'
    // watch with a ValueError, which run_watch reports as a command error.
    watch.attr("add_argument")("--debounce", "type"_a = py::module_::import("builtins").attr("float"), "default"_a = 0.05,
                               "metavar"_a = "SECONDS",
                               "help"_a = "changes within this time of each other are one update (default 0.05)");
    add_layer_options(watch);

    py::object init = add_subcommand(
        parsers, subparsers, formatter, "init", "write a starter config as commented YAML",
        "Write an example config of the model as commented YAML, to standard output or to a new file.",
        "morvane init app.config:Settings --schema config.schema.json -o config.yaml");
    // Without -o the value is None, which write_output takes as a request to write to standard
    // output.
    init.attr("add_argument")("-o", "--output", "metavar"_a = "FILE",
                              "help"_a = "write to FILE instead of standard output; an existing FILE is kept unless --force");
    init.attr("add_argument")("--example", "choices"_a = py::make_tuple("default", "blank", "random"), "default"_a = "default",
                              "help"_a = "default: a valid example with the defaults filled in (default); blank: "
                                         "placeholders to fill in; random: random valid values");
    // argparse accepts any integer; run_init rejects values below 1 as a usage error.
    init.attr("add_argument")("--indent", "type"_a = py::module_::import("builtins").attr("int"), "default"_a = 2,
                              "metavar"_a = "N", "help"_a = "indentation of the YAML (default 2)");
    // run_init treats a value containing `://` as a URL and writes nothing there; a relative path
    // is written beside the output file, or in the current directory when writing to standard
    // output.
    init.attr("add_argument")("--schema", "metavar"_a = "URL_OR_PATH",
                              "help"_a = "begin with a yaml-language-server line that points editors to this JSON schema, and "
                                         "write the schema there when it is a path");
    // Passed to write_output as `overwrite`; without it an existing output file makes init fail
    // with a CommandError.
    init.attr("add_argument")("--force", "action"_a = "store_true", "help"_a = "replace an existing output file");

    py::object schema = add_subcommand(
        parsers, subparsers, formatter, "schema", "print or write the model's JSON schema",
        "Print the model's JSON schema (the document of the router's schema/ route), or write it to a file.",
        "morvane schema app.config:Settings -o config.schema.json");
    // Unlike init, run_schema always writes with overwrite, so an existing schema file is replaced
    // without --force.
    schema.attr("add_argument")("-o", "--output", "metavar"_a = "FILE", "help"_a = "write to FILE instead of standard output");
    // Both options store into the same dest, `by_alias`, whose default is true; the group makes
    // giving both a usage error from argparse.
    py::object naming = schema.attr("add_mutually_exclusive_group")();
    naming.attr("add_argument")("--by-alias", "dest"_a = "by_alias", "action"_a = "store_true", "default"_a = true,
                                "help"_a = "name the fields by their aliases, as files write them (default)");
    naming.attr("add_argument")("--by-name", "dest"_a = "by_alias", "action"_a = "store_false",
                                "help"_a = "name the fields by their Python names");

    py::object edit = add_subcommand(
        parsers, subparsers, formatter, "edit", "edit a config file in the browser",
        "Serve a local page that edits FILE with the model's form and validation.\nNeeds ruamel.yaml and uvicorn "
        "(morvane's edit extra): pip install ruamel.yaml uvicorn",
        "morvane edit app.config:Settings config.yaml --port 8765");
    edit.attr("add_argument")("file", "metavar"_a = "FILE", "help"_a = "the YAML file to edit");
    edit.attr("add_argument")("--host", "default"_a = "127.0.0.1", "help"_a = "address to listen on (default 127.0.0.1)");
    // A port of 0 asks the system for any free port.
    edit.attr("add_argument")("--port", "type"_a = py::module_::import("builtins").attr("int"), "default"_a = 0,
                              "help"_a = "port to listen on (default: any free port)");
    edit.attr("add_argument")("--no-browser", "action"_a = "store_true", "help"_a = "do not open a browser");
    edit.attr("add_argument")("--backup", "action"_a = "store_true", "help"_a = "keep a copy of the file before saving");
    // With layers, the page shows beside each value that a higher layer overrides where the value in effect comes from.
    add_layer_options(edit);
    // Returned by value, with `main` for parsing and `subcommands` for reporting usage errors by
    // name.
    return parsers;
}

}  // namespace morvane::command
