// Configuration files in other formats than YAML, told apart by their extension: JSON and TOML
// (and a table of `pyproject.toml`).
#pragma once

#include "modules/layers/sources.h"

namespace morvane::layers {

/// Where the values of a TOML text were written; null when the scan cannot follow the text.
std::unique_ptr<files::DocumentPositions> toml_positions(const std::string &text);

/// Reads `path` into a layer (or a problem) when its extension names JSON (`.json`) or TOML
/// (`.toml`); false, with nothing read, for a YAML file. A reader's message keeps no quoted part
/// of the text where the model holds a secret.
bool read_other_format(const py::object &path, const Sources &sources, const Shape &model, ReadLayers &out);

}  // namespace morvane::layers
