// C++ exceptions turned into the interpreter's exceptions at the package's boundaries.
#pragma once

#include "core/function/py.h"

namespace morvane {

/// Sets the interpreter error for the C++ exception being handled (call it inside a catch block),
/// as pybind11 translates the standard exceptions; anything else becomes a SystemError.
void translate_cpp_exception();

/// Runs `body` where C++ meets the interpreter: true when it returned, else false with the
/// interpreter's error set for what it threw.
template <typename Body>
bool run_at_boundary(Body &&body) {
    try {
        body();
        return true;
    } catch (py::error_already_set &error) {
        error.restore();
    } catch (...) {
        translate_cpp_exception();
    }
    return false;
}

}  // namespace morvane
