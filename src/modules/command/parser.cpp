// The command line: argparse's parser with one subparser per subcommand, each with an example.
#include "modules/command/command.h"

namespace morvane::command {
namespace {

constexpr const char *MODEL_HELP =
    "the model as an import path, MODULE:CLASS (for example app.config:Settings); the current directory is on the "
    "import path";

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
    py::object parser = subparsers.attr("add_parser")(name, "help"_a = help, "description"_a = description,
                                                      "epilog"_a = std::string("example:\n  ") + example,
                                                      "formatter_class"_a = formatter);
    parser.attr("add_argument")("model", "metavar"_a = "MODULE:CLASS", "help"_a = MODEL_HELP);
    parsers.subcommands[name] = parser;
    return parser;
}

}  // namespace

Parsers build_parsers() {
    py::module_ argparse = py::module_::import("argparse");
    py::object formatter = argparse.attr("RawDescriptionHelpFormatter");
    Parsers parsers;
    parsers.main = argparse.attr("ArgumentParser")(
        "prog"_a = "morvane",
        "description"_a = "Check configuration files against a morvane model, write starter configs and schemas.",
        "epilog"_a = "examples:\n"
                     "  morvane check app.config:Settings config.yaml\n"
                     "  morvane init app.config:Settings -o config.yaml\n"
                     "  morvane schema app.config:Settings -o config.schema.json\n"
                     "  morvane edit app.config:Settings config.yaml\n\n"
                     "Run 'morvane COMMAND --help' for the options of a command.",
        "formatter_class"_a = formatter);
    parsers.main.attr("add_argument")("--version", "action"_a = "version",
                                      "version"_a = py::str("morvane ") + py::str(package_version()));
    py::object subparsers = parsers.main.attr("add_subparsers")("dest"_a = "command", "metavar"_a = "COMMAND",
                                                                "title"_a = "commands");
    subparsers.attr("required") = true;

    py::object check = add_subcommand(
        parsers, subparsers, formatter, "check", "validate YAML files against a model",
        "Validate each FILE against the model and print every problem as FILE:LINE:COLUMN: LOC: MESSAGE, then a "
        "summary.\nExit status: 0 when every file is valid, 1 when a file has a problem, 2 for a usage error.",
        "morvane check app.config:Settings config.yaml deploy/*.yaml");
    check.attr("add_argument")("files", "metavar"_a = "FILE", "nargs"_a = "+",
                               "help"_a = "YAML files to check (- for the standard input)");
    check.attr("add_argument")("--format", "choices"_a = py::make_tuple("text", "json", "github"), "default"_a = "text",
                               "help"_a = "text: one line per problem (default); json: one JSON document; "
                                          "github: GitHub Actions workflow annotations");
    check.attr("add_argument")("--encoding", "default"_a = "utf-8", "help"_a = "text encoding of the files (default utf-8)");

    py::object init = add_subcommand(
        parsers, subparsers, formatter, "init", "write a starter config as commented YAML",
        "Write an example config of the model as commented YAML, to standard output or to a new file.",
        "morvane init app.config:Settings --schema config.schema.json -o config.yaml");
    init.attr("add_argument")("-o", "--output", "metavar"_a = "FILE",
                              "help"_a = "write to FILE instead of standard output; an existing FILE is kept unless --force");
    init.attr("add_argument")("--example", "choices"_a = py::make_tuple("default", "blank", "random"), "default"_a = "default",
                              "help"_a = "default: a valid example with the defaults filled in (default); blank: "
                                         "placeholders to fill in; random: random valid values");
    init.attr("add_argument")("--indent", "type"_a = py::module_::import("builtins").attr("int"), "default"_a = 2,
                              "metavar"_a = "N", "help"_a = "indentation of the YAML (default 2)");
    init.attr("add_argument")("--schema", "metavar"_a = "URL_OR_PATH",
                              "help"_a = "begin with a yaml-language-server line that points editors to this JSON schema");
    init.attr("add_argument")("--force", "action"_a = "store_true", "help"_a = "replace an existing output file");

    py::object schema = add_subcommand(
        parsers, subparsers, formatter, "schema", "print or write the model's JSON schema",
        "Print the model's JSON schema (the document of the router's schema/ route), or write it to a file.",
        "morvane schema app.config:Settings -o config.schema.json");
    schema.attr("add_argument")("-o", "--output", "metavar"_a = "FILE", "help"_a = "write to FILE instead of standard output");
    schema.attr("add_argument")("--by-alias", "action"_a = "store_true", "help"_a = "name the fields by their aliases");

    py::object edit = add_subcommand(
        parsers, subparsers, formatter, "edit", "edit a config file in the browser",
        "Serve a local page that edits FILE with the model's form and validation.\nNeeds ruamel.yaml and uvicorn "
        "(morvane's edit extra): pip install ruamel.yaml uvicorn",
        "morvane edit app.config:Settings config.yaml --port 8765");
    edit.attr("add_argument")("file", "metavar"_a = "FILE", "help"_a = "the YAML file to edit");
    edit.attr("add_argument")("--host", "default"_a = "127.0.0.1", "help"_a = "address to listen on (default 127.0.0.1)");
    edit.attr("add_argument")("--port", "type"_a = py::module_::import("builtins").attr("int"), "default"_a = 0,
                              "help"_a = "port to listen on (default: any free port)");
    edit.attr("add_argument")("--no-browser", "action"_a = "store_true", "help"_a = "do not open a browser");
    edit.attr("add_argument")("--backup", "action"_a = "store_true", "help"_a = "keep a copy of the file before saving");
    return parsers;
}

}  // namespace morvane::command
