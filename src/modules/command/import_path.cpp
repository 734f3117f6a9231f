// Resolving MODULE:CLASS import paths, the way ASGI servers and task runners take them.
#include "modules/command/import_path.h"

namespace morvane::command {
namespace {

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

/// Whether MODULE is a file path (`app/config.py`) rather than a module name: a path separator
/// never is one; a `.py` ending is only when the import found no module of that name (`config.py`
/// could be a submodule named `py`, and a missing dependency of the module is reported as itself).
bool has_separator(const std::string &module_name) { return module_name.find_first_of("/\\") != std::string::npos; }

bool names_no_module_but_a_file(const std::string &module_name, py::error_already_set &error) {
    if (!error.matches(PyExc_ModuleNotFoundError)) return false;
    py::object missing = error.value().attr("name");
    return !missing.is_none() && module_name.rfind(missing.cast<std::string>(), 0) == 0 && module_name.size() > 3 &&
           module_name.compare(module_name.size() - 3, 3, ".py") == 0;
}

/// The dotted module name of a relative file path (`./app/config.py` -> `app.config`), or "" when
/// the path leaves the current directory.
std::string dotted_name_of(std::string path) {
    while (path.compare(0, 2, "./") == 0) path.erase(0, 2);
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".py") == 0) path.erase(path.size() - 3);
    if (path.empty() || path.front() == '/' || path.compare(0, 3, "../") == 0) return "";
    for (char &c : path)
        if (c == '/' || c == '\\') c = '.';
    return path;
}

UsageError file_path_given(const std::string &import_path, const std::string &module_name,
                           const std::string &attribute_path) {
    std::string dotted = dotted_name_of(module_name);
    return UsageError{quoted(import_path) + " names a file, not a module: give the module's dotted import path" +
                      (dotted.empty() ? std::string(" (for example app.config:Settings)") : ", " + dotted + ":" + attribute_path)};
}

/// The current directory goes first on the import path: a console script starts with its own
/// folder there instead.
void put_current_directory_on_path() {
    py::object cwd = py::module_::import("os").attr("getcwd")();
    py::list path = py::module_::import("sys").attr("path");
    if (!path.contains(cwd)) path.insert(0, cwd);
}

}  // namespace

py::object resolve_model(const std::string &import_path) {
    std::size_t colon = import_path.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == import_path.size())
        throw UsageError{quoted(import_path) + " is not an import path of the form MODULE:CLASS (for example app.config:Settings)"};
    std::string module_name = import_path.substr(0, colon), attribute_path = import_path.substr(colon + 1);

    if (has_separator(module_name)) throw file_path_given(import_path, module_name, attribute_path);

    put_current_directory_on_path();
    py::object target;
    try {
        target = py::module_::import("importlib").attr("import_module")(module_name);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        if (names_no_module_but_a_file(module_name, error)) throw file_path_given(import_path, module_name, attribute_path);
        throw UsageError{"cannot import module " + quoted(module_name) + ": " + exception_line(error)};
    }
    std::size_t begin = 0;
    while (begin <= attribute_path.size()) {
        std::size_t end = attribute_path.find('.', begin);
        if (end == std::string::npos) end = attribute_path.size();
        std::string name = attribute_path.substr(begin, end - begin);
        std::string owner = begin == 0 ? "module " + quoted(module_name) : quoted(module_name + ":" + attribute_path.substr(0, begin - 1));
        try {
            if (name.empty() || !py::hasattr(target, name.c_str())) throw UsageError{owner + " has no attribute " + quoted(name)};
            target = target.attr(name.c_str());
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            throw UsageError{"cannot read " + quoted(name) + " of " + owner + ": " + exception_line(error)};
        }
        begin = end + 1;
    }
    py::object config_node = import_from("morvane.node", "ConfigNode");
    int subclass = PyType_Check(target.ptr()) ? PyObject_IsSubclass(target.ptr(), config_node.ptr()) : 0;
    if (subclass < 0) PyErr_Clear();
    if (subclass != 1)
        throw UsageError{quoted(import_path) + " is not a ConfigNode subclass"};
    return target;
}

std::string exception_line(py::error_already_set &error) {
    py::object value = error.value();
    std::string text = py::str(value).cast<std::string>();
    std::string name = py::type::of(value).attr("__name__").cast<std::string>();
    return text.empty() ? name : name + ": " + text;
}

}  // namespace morvane::command
