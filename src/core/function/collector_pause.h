// Holds the interpreter's cyclic garbage collector off while native code builds many containers.
#pragma once

#include "core/function/py.h"

namespace morvane {

/// Keeps automatic collections from running for its lifetime, and restores the collector's
/// previous state after. Only for code that runs no Python code of its own (imports included:
/// an import hook is Python code): a build of lists and dicts of atomic values, that collections
/// in its middle would traverse over and over and find no garbage in. Holding the GIL and running
/// no Python code, such a build lets no other code see the collector off or switch it; so the
/// collector that the end of the pause finds off is the one the pause turned off, and only a
/// collector that was on before is turned on again. The allocations it makes still count, so the
/// collection they call for runs at the next allocation after the pause, once, over everything built.
class CollectorPause {
public:
    CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
        was_enabled_ = PyGC_Disable() != 0;
#else
        // The collector's switches are looked up before it is switched off: the end of the
        // pause calls the builtin `enable` it kept, without the import machinery.
        py::module_ gc = py::module_::import("gc");
        was_enabled_ = truthy(gc.attr("isenabled")());
        if (was_enabled_) {
            enable_ = gc.attr("enable");
            gc.attr("disable")();
        }
#endif
    }
    ~CollectorPause() {
        if (!was_enabled_) return;
#if PY_VERSION_HEX >= 0x030A0000
        PyGC_Enable();
#else
        // Never lets an error escape a destructor: the collector's switch itself cannot fail.
        PyObject *error_type, *error_value, *error_trace;
        PyErr_Fetch(&error_type, &error_value, &error_trace);
        PyObject *enabled = PyObject_CallObject(enable_.ptr(), nullptr);
        Py_XDECREF(enabled);
        PyErr_Clear();
        PyErr_Restore(error_type, error_value, error_trace);
#endif
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    bool was_enabled_ = false;
#if PY_VERSION_HEX < 0x030A0000
    py::object enable_;
#endif
};

}  // namespace morvane
