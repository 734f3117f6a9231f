// The JSON text a dump starts from: what model_dump_json gives, read from pydantic's serializer
// as UTF-8 bytes where model_dump_json is pydantic's own and would only decode them.
#pragma once

#include "core/function/py.h"

namespace morvane::node {

/// The JSON text of `self.model_dump_json(**options)`: a str, or, where that method is pydantic's
/// own, the UTF-8 bytes that it would decode, from the same serializer call (pydantic's other
/// arguments keep their defaults, which are the serializer's own).
py::object model_json(const py::object &self, const py::dict &options);

/// The str that pydantic's model_dump_json makes of its serializer's bytes; a str passes unchanged.
py::object decoded_json(const py::object &json_text);

}  // namespace morvane::node
