// Output of the subcommands: standard streams, and files written atomically.
#include "modules/command/command.h"

namespace morvane::command {
namespace {

/// The mode a new file gets from open(): 0666 less the process's umask.
int new_file_mode(const py::module_ &os) {
    int mask = os.attr("umask")(0).cast<int>();
    os.attr("umask")(mask);
    return 0666 & ~mask;
}

[[noreturn]] void refuse_existing(const std::string &path) {
    throw CommandError{path + " already exists; pass --force to replace it"};
}

/// Puts the finished temporary file in place. Without `overwrite`, a hard link claims the name
/// only if it is free, so a file created meanwhile is never replaced; where the file system has
/// no hard links, the name is checked just before the rename.
void claim(const py::module_ &os, const py::object &temporary, const py::object &path, bool overwrite) {
    if (overwrite) {
        os.attr("replace")(temporary, path);
        return;
    }
    try {
        os.attr("link")(temporary, path);
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_FileExistsError)) refuse_existing(path.cast<std::string>());
        if (!error.matches(PyExc_OSError) || truthy(os.attr("path").attr("lexists")(path))) throw;
        os.attr("replace")(temporary, path);
        return;
    }
    os.attr("unlink")(temporary);
}

}  // namespace

void write_stdout(const py::handle &text) { py::module_::import("sys").attr("stdout").attr("write")(text); }

void write_stderr(const std::string &text) { py::module_::import("sys").attr("stderr").attr("write")(text); }

void write_output(const py::handle &text, const py::handle &path, bool overwrite) {
    if (path.is_none()) {
        write_stdout(text);
        return;
    }
    py::module_ os = py::module_::import("os");
    py::object target = os.attr("fspath")(path);
    std::string shown = target.cast<std::string>();
    if (!overwrite && truthy(os.attr("path").attr("lexists")(target))) refuse_existing(shown);

    py::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(target));
    py::object name = os.attr("path").attr("basename")(target);
    py::object temporary;
    try {
        py::tuple made = py::module_::import("tempfile").attr("mkstemp")(
            "dir"_a = folder, "prefix"_a = py::str(".") + py::str(name) + py::str("."), "suffix"_a = ".tmp");
        temporary = made[1];
        py::object file = os.attr("fdopen")(made[0], "w", "encoding"_a = "utf-8", "newline"_a = "");
        try {
            file.attr("write")(text);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        // A replaced file keeps its permissions; a new one gets those that open() would give it.
        int mode = truthy(os.attr("path").attr("exists")(target))
                       ? py::module_::import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode")).cast<int>()
                       : new_file_mode(os);
        os.attr("chmod")(temporary, mode);
        claim(os, temporary, target, overwrite);
    } catch (py::error_already_set &error) {
        bool os_error = error.matches(PyExc_OSError);
        if (temporary) {
            try {
                os.attr("unlink")(temporary);
            } catch (py::error_already_set &) {
            }
        }
        if (!os_error) throw;
        throw CommandError{"cannot write " + shown + ": " + os_error_reason(error.value())};
    } catch (...) {
        if (temporary) {
            try {
                os.attr("unlink")(temporary);
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }
}

}  // namespace morvane::command
