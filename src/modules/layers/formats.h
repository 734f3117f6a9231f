// Configuration files in other formats than YAML, told apart by their extension: JSON and TOML
// (and a table of `pyproject.toml`).
#pragma once

#include "modules/layers/layers.h"

namespace morvane::layers {

/// Where the values of a TOML text were written; null when the scan cannot follow the text.
std::unique_ptr<files::DocumentPositions> toml_positions(const std::string &text);

}  // namespace morvane::layers
