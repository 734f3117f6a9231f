// The blank that stands for a value nobody has filled in yet: what examples hold where a field
// has no default and no value can be made up for its type.
#pragma once

#include "core/function/py.h"

namespace morvane::validation {

/// The first of None, "", 0, False, [] and {} that the field (a pydantic FieldInfo, its
/// constraints included) accepts, as validated (a `Secret[int]` gets `Secret(0)`); an empty
/// object when it accepts none of them.
py::object blank_value(py::handle field);

}  // namespace morvane::validation
