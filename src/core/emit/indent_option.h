// A dump's `indent` argument, read once where the call comes in.
#pragma once

#include "core/function/py.h"

#include <optional>

namespace morvane::yaml {

/// What a dump makes of its `indent`: the emitter's indentation, and the object itself for what
/// is handed it as given (PyYAML, the comment methods an application overrides).
struct IndentOption {
    py::object given;
    /// emitter_indent(given); empty where it refused the object, with the error it raised. That
    /// error is raised where the indentation is first needed, so that an error found before
    /// (in the JSON text, say) comes first.
    std::optional<int> emitter;
    std::optional<py::error_already_set> refusal;
    /// `given` is an int of any kind (a bool too): comment blocks are indented by the emitter's
    /// indentation. Another object is multiplied by the interpreter's str methods, with their errors.
    bool integer = false;

    /// Reads `indent`; never raises.
    static IndentOption read(py::object indent);

    /// The emitter's indentation; raises what emitter_indent raised for `given`.
    int emitter_indent() const {
        if (!emitter) throw *refusal;
        return *emitter;
    }
};

}  // namespace morvane::yaml
