// Shared declarations of `morvane.command`: one file per subcommand, the parser and the output.
#pragma once

#include "modules/command/import_path.h"

#include <vector>

namespace morvane::command {

/// A subcommand that could not do its work: reported on one line, exit status 1.
struct CommandError {
    std::string message;
};

/// The argument parser of the whole command and of each subcommand.
struct Parsers {
    py::object main;
    py::dict subcommands;  // name -> its parser, which reports usage errors
};
Parsers build_parsers();

// Each subcommand takes the parsed arguments and returns the exit status.
int run_check(const py::object &args);
int run_init(const py::object &args);
int run_schema(const py::object &args);
int run_edit(const py::object &args);
int run_explain(const py::object &args);
int run_watch(const py::object &args);

/// The layer options of `check` and `explain`: --env-prefix, --env-file, --secrets-dir, --set.
void add_layer_options(py::object &parser);
/// Whether any layer beyond the files was asked for.
bool layers_requested(const py::object &args);
/// The keyword arguments of morvane.layers.load that the layer options give.
py::dict layer_options(const py::object &args);
/// morvane.layers.load with the files (or `files`) and layer options of the command line.
py::object load_layers(const py::object &model, const py::object &args, py::object files = py::none());
/// The files of a layered check as one name ("base.yaml, deploy.yaml"), under which its problems
/// without a place of their own are reported.
py::object layered_files_name(const py::object &args);
/// The problems of the layered load, each at its origin, at most `limit` of them (None: all) and
/// then a record of how many were left out.
std::vector<py::dict> check_layers(const py::object &model, const py::object &args, const py::object &limit);

/// Writes text to standard output or standard error.
void write_stdout(const py::handle &text);
void write_stderr(const std::string &text);

/// Writes `text` to `path` (UTF-8) or, when `path` is None, to standard output. A file is
/// written to a temporary file in the same folder and then renamed over the target; with
/// `overwrite` false an existing file is never replaced.
void write_output(const py::handle &text, const py::handle &path, bool overwrite);

}  // namespace morvane::command
