// What yaml.safe_load makes of a plain scalar, for code that writes YAML for it to read back.
#pragma once

#include "core/function/py.h"
#include "core/yaml/resolver.h"

#include <optional>

namespace morvane::yaml {

/// The type that yaml.safe_load gives the str `text` written as a plain scalar: the shared
/// resolver's while PyYAML's safe setup is its own; else (an application changed it, and its
/// loads go through PyYAML) the one that yaml.SafeLoader's resolver gives. Empty for a tag that
/// none of PyYAML's own resolvers gives, and where that resolver fails. Needs the GIL.
std::optional<ImplicitType> loaded_plain_type(py::handle text);

/// True when `text` written plain reads back as the same str.
inline bool loads_plain_as_string(py::handle text) { return loaded_plain_type(text) == ImplicitType::string; }

}  // namespace morvane::yaml
