// YAML loading: model_validate_yaml.
#include "core/load/file_input.h"
#include "core/load/loader.h"
#include "core/yaml/pyyaml_setup.h"
#include "modules/node/node.h"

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

/// The bytes of the file from its start, read without moving the file object's position and
/// without the GIL; nothing when reading fails (the text route then reads it and reports).
std::optional<std::string> file_bytes(int fd) {
    py::gil_scoped_release unlocked;
    struct stat info;
    if (fstat(fd, &info) != 0) return std::nullopt;
    std::string bytes(static_cast<size_t>(info.st_size) + 1, '\0');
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

/// What `yaml.safe_load(file)` gives for the open file. Documents inside the native loader's
/// subset are built natively; PyYAML reads everything else itself from the start of the file,
/// so its results and its error messages (decoding errors included) stay its own.
py::object load_document(const py::object &file, const py::object &encoding) {
    py::object safe_load = py::module_::import("yaml").attr("safe_load");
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
            return cls.attr("model_validate")(data, "strict"_a = strict, "context"_a = context);
        })
        .build();
}

}  // namespace morvane::node
