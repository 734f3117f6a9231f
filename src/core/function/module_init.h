// The entry point of the package's extension modules: multi-phase initialisation whose errors
// reach the importer as they were raised, as a Python module's errors do.
#pragma once

#include "core/function/cpp_exceptions.h"
#include "core/function/py.h"


namespace morvane {

/// Runs a module body for the exec slot: 0 on success, else -1 with the body's own exception set.
inline int run_module_body(PyObject *module, void (*body)(py::module_ &)) {
    const bool ran = run_at_boundary([&] {
        py::detail::get_internals();  // as pybind11's own module entry does; it has no public form
        auto m = py::reinterpret_borrow<py::module_>(module);
        body(m);
    });
    return ran ? 0 : -1;
}

}  // namespace morvane

// The modules call into Python libraries that expect the GIL: on interpreters that can run
// without one, they say so, and the interpreter keeps the GIL while they are loaded.
#ifdef Py_mod_gil
#define MORVANE_MOD_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define MORVANE_MOD_GIL_SLOT
#endif

/// Like PYBIND11_MODULE(name, variable), without wrapping a failure of the body in
/// ImportError("initialization failed").
#define MORVANE_MODULE(name, variable)                                                                 \
    static void morvane_module_body_##name(::pybind11::module_ &);                                    \
    static int morvane_module_exec_##name(PyObject *module) {                                         \
        return ::morvane::run_module_body(module, &morvane_module_body_##name);                       \
    }                                                                                                 \
    PYBIND11_PLUGIN_IMPL(name) {                                                                      \
        PYBIND11_CHECK_PYTHON_VERSION                                                                 \
        static PyModuleDef_Slot slots[] = {                                                           \
            {Py_mod_exec, reinterpret_cast<void *>(&morvane_module_exec_##name)},                     \
            MORVANE_MOD_GIL_SLOT {0, nullptr}};                                                       \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,           \
                                  nullptr, nullptr, nullptr};                                         \
        return PyModuleDef_Init(&def);                                                                \
    }                                                                                                 \
    void morvane_module_body_##name(::pybind11::module_ &variable)
