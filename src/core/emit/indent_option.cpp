/*
 * Reads a dump's `indent` once: the emitter's indentation, or the error emitter_indent raised,
 * kept to be raised later instead of here.
 */
#include "core/emit/indent_option.h"

#include "core/emit/emitter.h"

namespace morvane::yaml {

IndentOption IndentOption::read(py::object indent) {
    IndentOption option;
    // PyLong_Check accepts int subclasses, so a bool counts as an integer.
    option.integer = PyLong_Check(indent.ptr());
    try {
        option.emitter = yaml::emitter_indent(indent);
    } catch (py::error_already_set &error) {
        option.refusal.emplace(std::move(error));
    }
    option.given = std::move(indent);
    return option;
}

}  // namespace morvane::yaml
