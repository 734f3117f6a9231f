// `morvane.command`: the `morvane` console script's entry point.
#include "core/function/module_init.h"
#include "core/function/native_function.h"
#include "modules/command/command.h"

using namespace morvane;
using namespace morvane::command;

namespace {

// Only the choices registered in build_parsers can reach this, because argparse rejects unknown
// subcommands, so the final fallthrough is taken only by "edit".
int dispatch(const std::string &name, const py::object &args) {
    if (name == "check") return run_check(args);
    if (name == "init") return run_init(args);
    if (name == "schema") return run_schema(args);
    if (name == "explain") return run_explain(args);
    if (name == "watch") return run_watch(args);
    return run_edit(args);
}

py::object make_main() {
    py::module_ typing = py::module_::import("typing");
    py::object builtins = py::module_::import("builtins");
    return FunctionBuilder("main", "main", "morvane.command")
        .doc("Run the morvane command with `argv` (default: the process's arguments) and return its exit status:\n"
             "0 on success, 1 when a checked file has problems or a command could not finish, 2 for a usage error.")
        .param("argv", typing.attr("Optional")[typing.attr("Sequence")[builtins.attr("str")]], py::none())
        .returns(builtins.attr("int"))
        .body([](const Args &a) -> py::object {
            Parsers parsers = build_parsers();
            // A None argv makes argparse read the process's arguments; parse errors, --help and
            // --version leave through argparse's own exit, with SystemExit, before dispatch.
            py::object args = parsers.main.attr("parse_args")(a["argv"]);
            std::string name = args.attr("command").cast<std::string>();
            try {
                // Only the two C++ error types are turned into statuses here; Python exceptions
                // from a handler propagate out of main.
                return py::int_(dispatch(name, args));
            } catch (const UsageError &error) {
                // Prints the subcommand's usage and the message, then exits with status 2.
                parsers.subcommands[name.c_str()].attr("error")(error.message);
            } catch (const CommandError &error) {
                // A CommandError is a failure at run time rather than a usage mistake, so it is
                // reported without usage text and gives status 1.
                write_stderr("morvane " + name + ": error: " + error.message + "\n");
                return py::int_(1);
            }
            // Reached only if the subparser's error returned instead of exiting; the status stays
            // 2 for a usage error.
            return py::int_(2);
        })
        .build();
}

}  // namespace

// The module exposes a single attribute, the built `main` callable.
MORVANE_MODULE(command, m) { m.attr("main") = make_main(); }
