// Implicit typing of plain YAML scalars, as PyYAML's default resolver reads them.
#pragma once

#include "core/yaml/text.h"

namespace morvane::yaml {

/// True when `text`, written as a plain scalar, would load back as something other than a
/// string (bool, int, float, null, timestamp, merge or value key): such strings are quoted.
template <typename Char>
bool plain_reads_as_other_type(const Text<Char> &text);

}  // namespace morvane::yaml
