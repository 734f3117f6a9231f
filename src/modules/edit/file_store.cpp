// Reading the edited file with a version stamp, replacing it atomically, and clearing away what
// interrupted replacements left behind.
#include "modules/edit/edit.h"

#include <algorithm>
#include <cctype>

namespace morvane::edit {
namespace {

/// Random bytes in the name of a temporary file, written as twice as many hexadecimal digits.
constexpr int TEMPORARY_HEX_BYTES = 8;

py::module_ os() { return py::module_::import("os"); }

/// The mode a temporary file is created with. A new file gets the usual mode (0666 less the
/// umask); a replacement is created readable by its owner only and given the target's own mode
/// before its first byte, so that the content is never readable by more users than the target's.
int creation_mode(const py::object &mode) { return mode.is_none() ? 0666 : 0600; }

/// Writes `content` to a new file beside `target` and renames it over `target`.
void replace_atomically(const py::str &target, const py::bytes &content, py::object mode, py::object owner) {
    py::module_ os_module = os();
    py::object path_module = os_module.attr("path");
    py::str folder = path_module.attr("dirname")(target);
    py::str name = path_module.attr("basename")(target);
    std::string random = import_from("secrets", "token_hex")(TEMPORARY_HEX_BYTES).cast<std::string>();
    py::str temporary = path_module.attr("join")(folder, "." + name.cast<std::string>() + "." + random + ".tmp");
    int flags = os_module.attr("O_WRONLY").cast<int>() | os_module.attr("O_CREAT").cast<int>() |
                os_module.attr("O_EXCL").cast<int>();
    py::object fd = os_module.attr("open")(temporary, flags, creation_mode(mode));
    bool renamed = false;
    try {
        try {
            if (!owner.is_none()) {
                try {
                    os_module.attr("fchown")(fd, owner[py::int_(0)], owner[py::int_(1)]);
                } catch (py::error_already_set &error) {
                    if (!error.matches(PyExc_OSError)) throw;  // only root may give files away
                }
            }
            // After the owner: changing it may clear the set-id bits of the mode.
            if (!mode.is_none()) os_module.attr("fchmod")(fd, mode);
            std::string data = content;
            size_t written = 0;
            while (written < data.size()) {
                py::bytes chunk(data.data() + written, data.size() - written);
                written += os_module.attr("write")(fd, chunk).cast<size_t>();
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
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_OSError)) throw;  // the first error is the one to report
            }
        }
        throw;
    }
}

bool is_hex(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
}

/// True for the names replace_atomically gives the temporary files of `name` and of its backup.
bool leftover_of(const std::string &entry, const std::string &name) {
    const std::string prefix = "." + name + ".", suffix = ".tmp";
    const size_t hex = 2 * TEMPORARY_HEX_BYTES;
    if (entry.size() <= prefix.size() + suffix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string middle = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    if (middle.rfind("bak.", 0) == 0) middle.erase(0, 4);
    return middle.size() == hex && is_hex(middle);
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
        refuse(500, "Cannot read " + path.cast<std::string>() + ": " + os_error_reason(error.value()));
    }
    return content;
}

py::str decode_text(const FileContent &content, const std::string &file_name) {
    try {
        return content.bytes.attr("decode")("utf-8");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        // Where and why, never the bytes themselves: they may be part of a secret.
        std::string bytes = content.bytes;
        size_t start = error.value().attr("start").cast<size_t>();
        size_t newline = start == 0 ? std::string::npos : bytes.rfind('\n', start - 1);
        size_t line_start = newline == std::string::npos ? 0 : newline + 1;
        size_t line = 1 + std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
        size_t column = 1 + py::len(py::bytes(bytes.data() + line_start, start - line_start).attr("decode")("utf-8"));
        refuse(422, file_name + " is not UTF-8 text, so it cannot be edited: line " + std::to_string(line) + ", column " +
                        std::to_string(column) + ": " + py::str(error.value().attr("reason")).cast<std::string>());
    }
}

Written write_file(const py::str &path, const py::bytes &content, const FileContent &previous, bool backup,
                   bool private_file) {
    py::module_ os_module = os();
    // Writing through a symbolic link replaces the file it points to, not the link.
    py::str target = os_module.attr("path").attr("realpath")(path);
    Written written;
    py::object mode = py::none(), owner = py::none();
    try {
        if (previous.exists) {
            py::object status = os_module.attr("stat")(target);
            mode = import_from("stat", "S_IMODE")(status.attr("st_mode"));
            owner = py::make_tuple(status.attr("st_uid"), status.attr("st_gid"));
            if (backup) {
                written.backup = py::str(target.cast<std::string>() + ".bak");
                replace_atomically(written.backup, previous.bytes, mode, owner);
            }
        } else if (private_file) {
            mode = py::int_(0600);
        }
        replace_atomically(target, content, mode, owner);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        refuse(500, "Cannot write " + path.cast<std::string>() + ": " + os_error_reason(error.value()) + "; the file is unchanged.");
    }
    written.version = version_of(content);
    return written;
}

bool read_only(const py::str &path) {
    py::module_ os_module = os();
    py::str target = os_module.attr("path").attr("realpath")(path);
    try {
        py::object status = os_module.attr("stat")(target);
        long mode = import_from("stat", "S_IMODE")(status.attr("st_mode")).cast<long>();
        // No write bit at all marks a file read-only even for root, whom access() lets write anything.
        return (mode & 0222) == 0 || !truthy(os_module.attr("access")(target, os_module.attr("W_OK")));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_FileNotFoundError)) throw;
        return false;
    }
}

int remove_leftovers(const py::str &path) {
    py::module_ os_module = os();
    py::object path_module = os_module.attr("path");
    py::str target = path_module.attr("realpath")(path);
    std::string folder = py::str(path_module.attr("dirname")(target)).cast<std::string>();
    std::string name = py::str(path_module.attr("basename")(target)).cast<std::string>();
    long me = os_module.attr("geteuid")().cast<long>();
    int removed = 0;
    try {
        py::object entries = os_module.attr("scandir")(folder.empty() ? std::string(".") : folder);
        for (auto entry : py::list(entries)) {
            if (!leftover_of(py::str(entry.attr("name")).cast<std::string>(), name)) continue;
            if (!truthy(entry.attr("is_file")("follow_symlinks"_a = false))) continue;
            if (entry.attr("stat")("follow_symlinks"_a = false).attr("st_uid").cast<long>() != me) continue;
            os_module.attr("unlink")(entry.attr("path"));
            ++removed;
        }
    } catch (py::error_already_set &error) {
        // A folder that cannot be listed or changed cannot be written to either: saving reports that.
        if (!error.matches(PyExc_OSError)) throw;
    }
    return removed;
}

}  // namespace morvane::edit
