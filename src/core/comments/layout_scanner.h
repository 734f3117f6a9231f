// Finds the structure of block YAML text as the emitter writes it (comments and blank lines allowed).
#pragma once

#include "core/emit/emitted_yaml.h"

#include <string>

namespace morvane::yaml {

/// Takes `text` and finds, in one pass over its lines, the line of each mapping key (by its
/// path through mappings) and the lines that continue a multi-line scalar: the same layout
/// that emit_yaml records while it writes. Lines it cannot read are taken for plain content.
EmittedYaml scan_yaml_layout(std::string text);

}  // namespace morvane::yaml
