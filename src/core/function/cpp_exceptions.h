// C++ exceptions turned into the interpreter's exceptions at the package's boundaries.
#pragma once

#include "core/function/py.h"

namespace morvane {

/// Sets the interpreter error for the C++ exception being handled (call it inside a catch block),
/// as pybind11 translates the standard exceptions; anything else becomes a SystemError.
void translate_cpp_exception();

}  // namespace morvane
