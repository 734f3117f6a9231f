// Holds the interpreter's cyclic garbage collector off while native code builds many containers.
#pragma once

#include "core/function/py.h"

namespace morvane {

/// Keeps automatic collections from running for its lifetime, and restores the collector's
/// previous state after. Only for code that runs no Python code of its own: a build of lists and
/// dicts of atomic values, that collections in its middle would traverse over and over and find no
/// garbage in. The allocations it makes still count, so the collection they call for runs at the
/// next allocation after the pause, once, over everything built.
class CollectorPause {
public:
    CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
        was_enabled_ = PyGC_Disable() != 0;
#else
        py::module_ gc = py::module_::import("gc");
        was_enabled_ = truthy(gc.attr("isenabled")());
        if (was_enabled_) gc.attr("disable")();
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
        PyObject *gc = PyImport_ImportModule("gc");
        PyObject *enabled = gc ? PyObject_CallMethod(gc, "enable", nullptr) : nullptr;
        Py_XDECREF(enabled);
        Py_XDECREF(gc);
        PyErr_Clear();
        PyErr_Restore(error_type, error_value, error_trace);
#endif
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    bool was_enabled_ = false;
};

}  // namespace morvane
