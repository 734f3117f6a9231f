// Common includes and small helpers for C++ code that talks to the interpreter.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace morvane {

namespace py = pybind11;
/// `"name"_a = value` keyword arguments, the one name of pybind11's literals namespace used here.
using pybind11::literals::operator""_a;

/// `import name` followed by attribute access, like `from name import attr`.
inline py::object import_from(const char *module, const char *attr) {
    return py::module_::import(module).attr(attr);
}

/// A builtin by name (`builtin("str")`): the interpreter's own, as a module body's globals see it.
inline py::object builtin(const char *name) { return import_from("builtins", name); }

/// Why an operating system call failed, as a message says it: an OSError's strerror ("No such file
/// or directory"), or the exception's own text where it has none.
inline std::string os_error_reason(py::handle exception) {
    py::object strerror = py::getattr(exception, "strerror", py::none());
    return py::str(strerror.is_none() ? py::reinterpret_borrow<py::object>(exception) : strerror).cast<std::string>();
}

/// An interned str for a name used on every call, made once where it is used
/// (`static PyObject *const name = interned_name("to_json");`) and kept for the life of the
/// process: a static py::str would be released after the interpreter is gone. Looking an
/// attribute up by a C string makes and interns a new str each time.
inline PyObject *interned_name(const char *name) {
    PyObject *text = PyUnicode_InternFromString(name);
    if (!text) throw py::error_already_set();
    return text;
}

/// The entry `name` (a str; one made by interned_name is hashed once) of sys.modules, or null
/// where there is none. Unlike PyImport_GetModule it does not ask the module's spec whether the
/// module is still being initialised (two attribute reads that cost more than a small dump), so
/// it is for callers that read a loaded module and go through the import where it is missing.
inline py::object loaded_module(PyObject *name) {
    PyObject *module = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
    if (!module && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(module);
}

/// `value.<name>` for a name made by interned_name.
inline py::object attribute(py::handle value, PyObject *name) {
    PyObject *found = PyObject_GetAttr(value.ptr(), name);
    if (!found) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

/// The text form that `format(value, "")` gives.
inline py::str format_text(py::handle value) {
    PyObject *text = PyObject_Format(value.ptr(), py::str("").ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

/// The interpreter's truth test; raises like `bool(value)` would.
inline bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

/// `isinstance(value, cls)`, raising like the builtin would.
inline bool is_instance(py::handle value, py::handle cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

/// A module-level name looked up when a function body runs, the way a Python function
/// finds its globals (NameError once the name is gone).
inline py::object module_global(const py::dict &globals, const char *name) {
    PyObject *value = PyDict_GetItemWithError(globals.ptr(), py::str(name).ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

/// `callable(**keywords)`, with `keywords` itself as the call's keyword dict.
inline py::object call_with_keywords(const py::object &callable, const py::dict &keywords) {
    PyObject *result = PyObject_Call(callable.ptr(), py::tuple().ptr(), keywords.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

/// The attribute `name` as it stands in the dictionaries along `type`'s MRO, without descriptor
/// binding (as `inspect.getattr_static` finds it on a class): borrowed, nullptr when absent. The
/// type keeps it alive while no Python code runs.
inline PyObject *mro_attribute(PyTypeObject *type, PyObject *name) {
    PyObject *mro = type->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        // Static built-in types keep their dictionary outside tp_dict from 3.12 on.
        PyObject *dict = PyType_GetDict(base);
        PyObject *value = PyDict_GetItemWithError(dict, name);
        Py_DECREF(dict);
#else
        PyObject *value = PyDict_GetItemWithError(base->tp_dict, name);
#endif
        if (value) return value;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return nullptr;
}

}  // namespace morvane
