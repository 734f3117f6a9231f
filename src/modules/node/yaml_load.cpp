// YAML loading: model_validate_yaml.
#include "core/load/file_input.h"
#include "core/load/loader.h"
#include "core/yaml/pyyaml_setup.h"
#include "modules/node/node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string>

namespace morvane::node {

namespace {

/// The exception held by `error`, with its traceback attached to the exception object.
py::object exception_of(py::error_already_set &error) {
    py::object value = error.value();
    if (error.trace()) PyException_SetTraceback(value.ptr(), error.trace().ptr());
    return value;
}

/// Raises yaml.YAMLError naming the file, as if raised while handling `cause`:
/// `__context__` is the caught exception, with no explicit `__cause__`.
[[noreturn]] void raise_load_error(py::handle yaml_path, py::error_already_set &cause) {
    py::object caught = exception_of(cause);
    py::object message = py::str("Yaml file ") + format_text(yaml_path) + py::str(" failed to load: ") + format_text(caught);
    py::object error = py::module_::import("yaml").attr("YAMLError")(message);
    PyException_SetContext(error.ptr(), caught.release().ptr());
    // Restoring (rather than setting) the error keeps the context set above: PyErr_SetObject
    // would replace it with whatever exception the caller happens to be handling.
    py::object type = py::type::of(error);
    PyErr_Restore(type.release().ptr(), error.release().ptr(), nullptr);
    throw py::error_already_set();
}

/// Calls `exit(manager, type, value, traceback)` for the exception in `error`; true if it is suppressed.
bool exit_with_error(const py::object &exit, const py::object &manager, py::error_already_set &error) {
    py::object value = exception_of(error);
    py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
    try {
        return truthy(exit(manager, py::type::of(value), value, trace));
    } catch (py::error_already_set &exit_error) {
        py::object raised = exit_error.value();
        PyObject *context = PyException_GetContext(raised.ptr());
        if (context) Py_DECREF(context);
        else PyException_SetContext(raised.ptr(), value.release().ptr());
        throw;
    }
}

/// True for the spellings of plain UTF-8 ("utf-8", "UTF8", "utf_8"): text read with it is the
/// file's bytes, once they are valid UTF-8 and hold no carriage return for the reader to translate.
bool names_utf8(const py::object &encoding) {
    if (!PyUnicode_Check(encoding.ptr())) return false;
    Py_ssize_t size = 0;
    const char *name = PyUnicode_AsUTF8AndSize(encoding.ptr(), &size);
    if (!name) {
        PyErr_Clear();
        return false;
    }
    std::string letters;
    for (Py_ssize_t i = 0; i < size; ++i)
        if (name[i] != '-' && name[i] != '_') letters += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    return letters == "utf8";
}

/// The bytes of the regular file `fd` of `size` bytes (by fstat), from its start, read without
/// moving the file object's position; nothing when reading fails. The file may have grown or
/// shrunk since: it is read to its end. Called without the GIL.
std::optional<std::string> read_whole(int fd, off_t size) {
    std::string bytes(static_cast<size_t>(size) + 1, '\0');
    size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
        ssize_t got = pread(fd, &bytes[filled], bytes.size() - filled, static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

/// read_whole of an open file, without the GIL; nothing when reading fails (the text route then
/// reads it and reports).
std::optional<std::string> file_bytes(int fd) {
    py::gil_scoped_release unlocked;
    struct stat info;
    if (fstat(fd, &info) != 0) return std::nullopt;
    return read_whole(fd, info.st_size);
}

/// What `yaml.safe_load(file)` gives for the open file. Documents inside the native loader's
/// subset are built natively; PyYAML reads everything else itself from the start of the file,
/// so its results and its error messages (decoding errors included) stay its own.
py::object load_document(const py::object &file, const py::object &encoding) {
    static PyObject *const safe_load_name = interned_name("safe_load");
    const auto safe_load = [](py::handle source) {
        return attribute(py::module_::import("yaml"), safe_load_name)(source);
    };
    // The native loader stands in for PyYAML's own safe loading only; an application's setup is PyYAML's to run.
    int fd = pyyaml::setup_is_pristine() ? yaml_load::regular_file_descriptor(file) : -1;
    if (fd < 0) return safe_load(file);
    if (names_utf8(encoding)) {
        // Read as bytes, the text needs neither decoding nor encoding again; text with carriage
        // returns takes the text route below, which translates them.
        std::optional<std::string> bytes = file_bytes(fd);
        if (bytes && bytes->find('\r') == std::string::npos) {
            bool handled = false;
            py::object data = load_yaml(*bytes, handled);
            if (handled) return data;
            file.attr("seek")(0);
            return safe_load(file);
        }
    }
    py::object text;
    try {
        text = file.attr("read")();
    } catch (py::error_already_set &error) {
        // A decoding error is reported by PyYAML's reader, in its own words; others propagate.
        if (!error.matches(PyExc_UnicodeError) || !truthy(file.attr("seekable")())) throw;
        file.attr("seek")(0);
        return safe_load(file);
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
    if (utf8) {
        bool handled = false;
        py::object data = load_yaml(std::string_view(utf8, static_cast<size_t>(size)), handled);
        if (handled) return data;
    } else if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        PyErr_Clear();  // not encodable as UTF-8 (lone surrogates): PyYAML decides
    } else {
        throw py::error_already_set();
    }
    if (!truthy(file.attr("seekable")())) return safe_load(text);
    file.attr("seek")(0);
    return safe_load(file);
}

/// `cls.model_validate(data, strict=strict, context=context)`.
py::object validated(const py::object &cls, const py::object &data, const py::object &strict, const py::object &context) {
    static PyObject *const method_name = interned_name("model_validate");
    static PyObject *const keywords = [] {
        PyObject *names = PyTuple_Pack(2, interned_name("strict"), interned_name("context"));
        if (!names) throw py::error_already_set();
        return names;
    }();
    PyObject *args[] = {cls.ptr(), data.ptr(), strict.ptr(), context.ptr()};
    PyObject *result = PyObject_VectorcallMethod(method_name, args, 2, keywords);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

/// True while the builtin open is the interpreter's own io.open: an application or a test that puts
/// another in its place (a fake file system, a recorder) sees every file opened through it.
bool open_is_io_open() {
    static PyObject *const open_name = interned_name("open");
    static PyObject *const io_name = interned_name("_io");
    PyObject *current = PyDict_GetItemWithError(PyEval_GetBuiltins(), open_name);
    if (!current) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object io = loaded_module(io_name);
    if (!io) return false;
    auto own = py::reinterpret_steal<py::object>(PyObject_GetAttr(io.ptr(), open_name));
    if (!own) throw py::error_already_set();
    return own.ptr() == current;
}

/// The document of a UTF-8 file read straight from its path, as io.open would open it, or nothing
/// where the file takes the ordinary route: a path that is no str or path-like, one that does not
/// open, a file that is not regular, text with carriage returns, a document outside the native
/// loader's subset. Opening it as a text file costs more than building a small document.
std::optional<py::object> load_directly(const py::object &yaml_path) {
    // A descriptor number, an embedded NUL and the like: the ordinary route raises open()'s own error.
    auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(yaml_path.ptr()));
    PyObject *converted = nullptr;
    if (!path || !PyUnicode_FSConverter(path.ptr(), &converted)) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    auto path_bytes = py::reinterpret_steal<py::object>(converted);
    // Only a regular file is opened here: opening a FIFO would take the place of the reader its
    // writer waits for (and the file is opened non-blocking, should a FIFO take its place in between).
    const char *name = PyBytes_AS_STRING(path_bytes.ptr());
    struct stat named;
    if (stat(name, &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
    constexpr int FLAGS = O_RDONLY | O_CLOEXEC;
    if (PySys_Audit("open", "Osi", path.ptr(), "r", FLAGS) < 0) throw py::error_already_set();
    // Opened, read and closed in one stretch without the GIL.
    std::optional<std::string> bytes;
    {
        py::gil_scoped_release unlocked;
        int fd;
        do fd = open(name, FLAGS | O_NONBLOCK);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return std::nullopt;
        struct stat info;
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) bytes = read_whole(fd, info.st_size);
        close(fd);
    }
    if (!bytes || bytes->find('\r') != std::string::npos) return std::nullopt;
    bool handled = false;
    try {
        py::object data = load_yaml(*bytes, handled);
        if (handled) return data;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_load_error(yaml_path, error);
    }
    return std::nullopt;
}

}  // namespace

py::object make_model_validate_yaml(const py::module_ &m) {
    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str");
    return method("model_validate_yaml")
        .doc(indented_doc({"Validate a pydantic model instance from a yaml file.", "", "Args:",
                           "- yaml_path: The path of the yaml file to validate.",
                           "- encoding: The encoding of the yaml file.",
                           "- strict: Whether to raise an exception on invalid fields.",
                           "- context: Additional context to pass to the validator.", "", "Raises:",
                           "- YAMLError: If the yaml file could not be parsed.",
                           "- ValidationError: If the object could not be validated.", "", "Returns:",
                           "- The validated model instance."}))
        .param("cls", builtins.attr("type")[py::str("ConfigNode")])
        .param("yaml_path", m.attr("Union")[py::make_tuple(m.attr("Path"), str_type)])
        .keyword_only("encoding", str_type, py::str("utf-8"))
        .keyword_only("strict", builtins.attr("bool"), py::none())
        .keyword_only("context", builtins.attr("dict")[py::make_tuple(str_type, m.attr("Any"))], py::none())
        .returns(py::str("ConfigNode"))
        .body([](const Args &a) -> py::object {
            const py::object &cls = a["cls"], &yaml_path = a["yaml_path"], &encoding = a["encoding"], &strict = a["strict"], &context = a["context"];
            if (names_utf8(encoding) && pyyaml::setup_is_pristine() && open_is_io_open())
                if (std::optional<py::object> data = load_directly(yaml_path)) return validated(cls, *data, strict, context);
            py::object manager = py::module_::import("builtins").attr("open")(yaml_path, "r", "encoding"_a = encoding);
            py::object manager_type = py::type::of(manager);
            py::object exit = manager_type.attr("__exit__");
            py::object file = manager_type.attr("__enter__")(manager);
            py::object data = py::none();
            bool exited = false;
            try {
                try {
                    data = load_document(file, encoding);
                } catch (py::error_already_set &error) {
                    if (!error.matches(PyExc_Exception)) throw;
                    raise_load_error(yaml_path, error);
                }
            } catch (py::error_already_set &error) {
                exited = true;
                if (!exit_with_error(exit, manager, error)) throw;
            }
            if (!exited) exit(manager, py::none(), py::none(), py::none());
            return validated(cls, data, strict, context);
        })
        .build();
}

}  // namespace morvane::node
