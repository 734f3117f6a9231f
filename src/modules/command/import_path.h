// MODULE:CLASS import paths, resolved once for every subcommand.
#pragma once

#include "core/function/py.h"

namespace morvane::command {

/// A mistake in the command line: reported through argparse as a usage error (status 2).
struct UsageError {
    std::string message;
};

/// The ConfigNode subclass named by an import path such as `app.config:Settings`: MODULE is
/// imported with the current directory first on the import path, CLASS may be dotted
/// (`app.config:Outer.Inner`). Throws UsageError when the path is malformed, the module does
/// not import, the name is missing or the object is not a ConfigNode subclass.
py::object resolve_model(const std::string &import_path);

/// "TypeName: message", the last line of a traceback, for the exception being handled.
std::string exception_line(py::error_already_set &error);

}  // namespace morvane::command
