// Plain scalars of the native YAML loader: PyYAML's YAML 1.1 implicit types, as its safe loader builds them.
#pragma once

#include "core/function/py.h"

namespace morvane::yaml_load {

/// Builds the object that `yaml.safe_load` makes of a plain (unquoted) scalar: None, bool, int,
/// float, datetime.date, datetime.datetime or str. Throws Unsupported (with no Python error set)
/// where PyYAML would fail or would build something this code does not (merge keys, `=`).
class PlainScalarBuilder {
public:
    py::object build(std::string_view value);

private:
    py::object build_int(std::string_view value);
    py::object build_float(std::string_view value);
    py::object build_timestamp(std::string_view value);

    py::object nan_;  // PyYAML hands out one NaN object; so does this builder, per document
};

/// A str object from UTF-8 text known to be valid.
py::object make_str(std::string_view utf8);

}  // namespace morvane::yaml_load
