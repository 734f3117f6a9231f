// The record of a problem that belongs to a file rather than to a value in it.
#pragma once

#include "core/function/py.h"

namespace morvane::files {

/// A problem record in the layout of pydantic's error records (no path, no input), followed by
/// the file and the 1-based line and column: both None where the problem is the whole file's.
inline py::dict file_problem_record(const char *type, py::handle msg, py::handle file, py::handle line,
                                    py::handle column) {
    py::dict record;
    record["type"] = type;
    record["loc"] = py::tuple();
    record["msg"] = msg;
    record["input"] = py::none();
    record["file"] = file;
    record["line"] = line;
    record["column"] = column;
    record["path"] = py::tuple();
    return record;
}

/// The type of the record that closes a list of problems cut at a limit; its ctx holds `count`,
/// the number of problems left out.
constexpr const char *MORE_PROBLEMS = "more_problems";

/// The record that stands for the problems left out at the limit.
inline py::dict more_problems(Py_ssize_t count, py::handle file_name) {
    py::dict record = file_problem_record(MORE_PROBLEMS, py::str("{} more problems not shown").format(count), file_name,
                                          py::none(), py::none());
    py::dict ctx;
    ctx["count"] = count;
    record["ctx"] = ctx;
    return record;
}

}  // namespace morvane::files
