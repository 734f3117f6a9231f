// Keeps native recursion within the interpreter's recursion limit.
#pragma once

#include "core/function/py.h"

namespace morvane {

/// Counts one level of recursion, as a Python call would; raises RecursionError past the
/// limit instead of letting deeply nested data overflow the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace morvane
