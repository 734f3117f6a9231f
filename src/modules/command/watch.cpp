// `morvane watch`: follow the layers of a configuration and print each accepted change, each
// rejected update's problems and each change that waits for a restart, until Ctrl-C or SIGTERM.
#include "core/function/native_function.h"
#include "core/yaml/data_path.h"
#include "modules/command/command.h"

namespace morvane::command {
namespace {

/// One line to standard output, at once: the lines come from the thread that follows the files.
void print_line(const std::string &text) {
    // Writes and flushes together, because the callbacks run on the thread that follows the files
    // and their lines should appear at once even when standard output is piped.
    write_stdout(py::str(text + "\n"));
    py::module_::import("sys").attr("stdout").attr("flush")();
}

// Wraps a C++ body as a Python callable with one parameter named `argument`, the form that the
// live configuration's callbacks are given here.
py::object printer(const char *name, Body body) {
    return FunctionBuilder(name, name, "morvane.command").param("argument").body(std::move(body)).build();
}

// Each entry of the change's diff becomes its own line prefixed by the version; for example,
// version 3 with two changed values prints two lines starting with "v3 ".
py::object print_change() {
    return printer("print_change", [](const Args &a) -> py::object {
        std::string version = "v" + py::str(a["argument"].attr("version")).cast<std::string>() + " ";
        for (py::handle entry : a["argument"].attr("diff")) print_line(version + py::str(entry).cast<std::string>());
        return py::none();
    });
}

py::object print_rejection() {
    return printer("print_rejection", [](const Args &a) -> py::object {
        py::list problems = a["argument"];
        // The count picks singular or plural, so one record prints "rejected: 1 problem" and two
        // print "rejected: 2 problems".
        print_line("rejected: " + std::to_string(py::len(problems)) + (py::len(problems) == 1 ? " problem" : " problems") +
                   ", the configuration in effect stays");
        for (py::handle record : problems) {
            py::object loc = record["loc"];
            // The location path is printed only when `loc` is non-empty, so a problem with no path
            // shows just its origin and message.
            print_line("  " + py::str(record["origin"]).cast<std::string>() + ": " +
                       (py::len(loc) ? yaml::DataPath::text_of(loc) + ": " : "") + py::str(record["msg"]).cast<std::string>());
        }
        return py::none();
    });
}

// Prints one line per entry given to the callback, each a change that needs a restart before it
// takes effect.
py::object print_pending() {
    return printer("print_pending", [](const Args &a) -> py::object {
        for (py::handle entry : a["argument"]) print_line("restart required: " + py::str(entry).cast<std::string>());
        return py::none();
    });
}

}  // namespace

int run_watch(const py::object &args) {
    py::object model = resolve_model(args.attr("model").cast<std::string>());
    py::tuple files(args.attr("files"));
    py::object live;
    try {
        py::dict options = layer_options(args);
        options["debounce"] = args.attr("debounce");
        // Exceptions from the first load are handled below, before anything is printed or any
        // callback is attached.
        live = import_from("morvane.layers", "watch")(model, *files, **options);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        // A configuration that fails validation at the start is reported as its message alone,
        // with status 1, and nothing is watched.
        if (error.matches(import_from("morvane.layers", "LayeredValidationError"))) {
            write_stderr(py::str(error.value()).cast<std::string>() + "\n");
            return 1;
        }
        // watchfiles missing, or a debounce out of range.
        if (error.matches(PyExc_ImportError) || error.matches(PyExc_ValueError))
            throw CommandError{py::str(error.value()).cast<std::string>()};
        throw CommandError{"validation raised " + exception_line(error)};
    }
    // With no files the loaded configuration is named after the model class, for example "the
    // layers Settings declares".
    std::string loaded = py::len(files) ? py::str(", ").attr("join")(files).cast<std::string>()
                                        : "the layers " + py::str(model.attr("__name__")).cast<std::string>() + " declares";
    print_line("v1 loaded " + loaded + "; watching (Ctrl-C stops)");
    live.attr("on_change")(print_change());
    live.attr("on_reject")(print_rejection());
    // The pending callback is appended directly to the live object's `_on_pending` list, not
    // registered through a method as the other two are.
    live.attr("_on_pending").attr("append")(print_pending());

    // Ctrl-C interrupts the wait; SIGTERM ends it the same way through its own handler.
    py::module_ signal = py::module_::import("signal");
    // The event is the stop flag: only the SIGTERM handler sets it, and Ctrl-C leaves the loop
    // through KeyboardInterrupt instead.
    py::object stopped = import_from("threading", "Event")();
    py::object on_term = FunctionBuilder("stop", "stop", "morvane.command")
                             .param("signum")
                             .param("frame")
                             .capture(stopped)
                             .body([](const Args &a) -> py::object {
                                 a.captured(0).attr("set")();
                                 return py::none();
                             })
                             .build();
    // The previous SIGTERM handler is kept so that both the normal and the error path can put it
    // back.
    py::object previous = signal.attr("signal")(signal.attr("SIGTERM"), on_term);
    try {
        // Waiting with a one-second timeout in a loop, rather than once without one, returns
        // control to the interpreter regularly so that Ctrl-C can raise KeyboardInterrupt here.
        while (!truthy(stopped.attr("wait")(1.0))) {
        }
    } catch (py::error_already_set &error) {
        // Any other error restores the signal handler and closes the watcher before it propagates,
        // so the watching thread does not outlive the command.
        if (!error.matches(PyExc_KeyboardInterrupt)) {
            signal.attr("signal")(signal.attr("SIGTERM"), previous);
            live.attr("close")();
            throw;
        }
    }
    signal.attr("signal")(signal.attr("SIGTERM"), previous);
    live.attr("close")();
    // Reports the last version in effect, read after close so no later update can change it.
    print_line("stopped at v" + py::str(live.attr("version")).cast<std::string>());
    return 0;
}

}  // namespace morvane::command
