// Keeps native recursion within the interpreter's recursion limit.
#pragma once

#include "core/function/py.h"

namespace morvane {

/// Counts one level of recursion, as a Python call would; raises RecursionError past the
/// limit instead of letting deeply nested data overflow the C stack.
///
/// From CPython 3.12 on, Py_EnterRecursiveCall counts against a separate C recursion limit
/// (10000 on 3.13) that native frames of this size overflow an 8 MiB stack before reaching, so
/// the native depth is also held to the interpreter's recursion limit, as before 3.12.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (++depth() > Py_GetRecursionLimit()) {
            --depth();
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            throw py::error_already_set();
        }
        if (Py_EnterRecursiveCall(where)) {
            --depth();
            throw py::error_already_set();
        }
    }
    ~RecursionGuard() {
        Py_LeaveRecursiveCall();
        --depth();
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

private:
    static int &depth() {
        static thread_local int value = 0;
        return value;
    }
};

}  // namespace morvane
