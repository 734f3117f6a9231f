// Reading the edited file with a version stamp, and replacing it atomically.
#include "modules/edit/edit.h"

namespace morvane::edit {
namespace {

py::module_ os() { return py::module_::import("os"); }

std::string os_error_text(py::error_already_set &error) {
    py::object strerror = error.value().attr("strerror");
    return strerror.is_none() ? py::str(error.value()).cast<std::string>() : strerror.cast<std::string>();
}

/// Writes `content` to a new file beside `target` and renames it over `target`.
void replace_atomically(const py::str &target, const py::bytes &content, py::object mode, py::object owner) {
    py::module_ os_module = os();
    py::object path_module = os_module.attr("path");
    py::str folder = path_module.attr("dirname")(target);
    py::str name = path_module.attr("basename")(target);
    std::string random = import_from("secrets", "token_hex")(8).cast<std::string>();
    py::str temporary = path_module.attr("join")(folder, "." + name.cast<std::string>() + "." + random + ".tmp");
    int flags = os_module.attr("O_WRONLY").cast<int>() | os_module.attr("O_CREAT").cast<int>() |
                os_module.attr("O_EXCL").cast<int>();
    // A new file gets the usual mode (0666 less the umask); an existing one keeps its own.
    py::object fd = os_module.attr("open")(temporary, flags, 0666);
    bool renamed = false;
    try {
        try {
            std::string data = content;
            size_t written = 0;
            while (written < data.size()) {
                py::bytes chunk(data.data() + written, data.size() - written);
                written += os_module.attr("write")(fd, chunk).cast<size_t>();
            }
            if (!mode.is_none()) os_module.attr("fchmod")(fd, mode);
            if (!owner.is_none()) {
                try {
                    os_module.attr("fchown")(fd, owner[py::int_(0)], owner[py::int_(1)]);
                } catch (py::error_already_set &error) {
                    if (!error.matches(PyExc_OSError)) throw;  // only root may give files away
                }
            }
            os_module.attr("fsync")(fd);
        } catch (...) {
            os_module.attr("close")(fd);
            throw;
        }
        os_module.attr("close")(fd);
        os_module.attr("replace")(temporary, target);
        renamed = true;
        py::object dir_fd = os_module.attr("open")(folder.cast<std::string>().empty() ? py::str(".") : folder,
                                                   os_module.attr("O_RDONLY"));
        try {
            os_module.attr("fsync")(dir_fd);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_OSError)) throw;  // some file systems cannot sync a folder
        }
        os_module.attr("close")(dir_fd);
    } catch (...) {
        if (!renamed) {
            try {
                os_module.attr("unlink")(temporary);
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }
}

}  // namespace

std::string version_of(const py::bytes &content) {
    return import_from("hashlib", "sha256")(content).attr("hexdigest")().cast<std::string>();
}

FileContent read_file(const py::str &path) {
    FileContent content;
    try {
        py::object file = import_from("pathlib", "Path")(path);
        content.bytes = file.attr("read_bytes")();
        content.exists = true;
        content.version = version_of(content.bytes);
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_FileNotFoundError)) {
            content.version = "missing";
            return content;
        }
        if (!error.matches(PyExc_OSError)) throw;
        refuse(500, "Cannot read " + path.cast<std::string>() + ": " + os_error_text(error));
    }
    return content;
}

py::str decode_text(const FileContent &content, const std::string &file_name) {
    try {
        return content.bytes.attr("decode")("utf-8");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        refuse(422, file_name + " is not UTF-8 text, so it cannot be edited: " + py::str(error.value()).cast<std::string>());
    }
}

std::string write_file(const py::str &path, const py::bytes &content, const FileContent &previous, bool backup) {
    py::module_ os_module = os();
    // Writing through a symbolic link replaces the file it points to, not the link.
    py::str target = os_module.attr("path").attr("realpath")(path);
    py::object mode = py::none(), owner = py::none();
    try {
        if (previous.exists) {
            py::object status = os_module.attr("stat")(target);
            mode = import_from("stat", "S_IMODE")(status.attr("st_mode"));
            owner = py::make_tuple(status.attr("st_uid"), status.attr("st_gid"));
            if (backup) replace_atomically(py::str(target.cast<std::string>() + ".bak"), previous.bytes, mode, owner);
        }
        replace_atomically(target, content, mode, owner);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        refuse(500, "Cannot write " + path.cast<std::string>() + ": " + os_error_text(error) + "; the file is unchanged.");
    }
    return version_of(content);
}

}  // namespace morvane::edit
