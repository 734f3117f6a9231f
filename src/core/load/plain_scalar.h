// Plain scalars of the native YAML loader: PyYAML's YAML 1.1 implicit types, as its safe loader builds them.
#pragma once

#include "core/function/py.h"

namespace morvane::yaml_load {

/// The standard tags of the safe loader that the native loader builds when they are written out
/// (`!!str`, ...).
enum class ExplicitTag : unsigned char { none, str, int_, float_, bool_, null, seq, map };

/// The tag named by the suffix of a `!!suffix` tag; none for any other suffix.
ExplicitTag explicit_tag(std::string_view suffix);

/// Builds the object that `yaml.safe_load` makes of a plain (unquoted) scalar: None, bool, int,
/// float, datetime.date, datetime.datetime or str. Throws Unsupported (with no Python error set)
/// where PyYAML would fail or would build something this code does not (merge keys, `=`).
class PlainScalarBuilder {
public:
    /// Imports and looks up everything that building may need (the datetime API, PyYAML's NaN),
    /// so that `build` itself runs no Python code, not even an import hook.
    void prepare();
    py::object build(std::string_view value);
    /// What SafeConstructor makes of a scalar (of any style) with the explicit scalar tag `tag`;
    /// throws Unsupported where it would fail or where its reading is not this builder's.
    py::object build_tagged(std::string_view value, ExplicitTag tag);

private:
    py::object build_int(std::string_view value);
    py::object build_float(std::string_view value);
    py::object build_timestamp(std::string_view value);

    py::object nan_;  // PyYAML hands out one NaN object; so does this builder, per document
};

/// A str object from UTF-8 text known to be valid.
py::object make_str(std::string_view utf8);

/// `object`, or, when a call that makes a value failed (`object` null), the way out: a value that
/// PyYAML refuses to build as well (ValueError, OverflowError) throws Unsupported with the error
/// cleared, so that PyYAML reports it in its own words; any other error (MemoryError, an interrupt)
/// propagates as it is.
py::object built(PyObject *object);

}  // namespace morvane::yaml_load
