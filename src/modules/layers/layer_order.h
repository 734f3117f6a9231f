// The order of the layers, the caller's own sources among them, and what a model declares.
#pragma once

#include "modules/layers/sources.h"

namespace morvane::layers {

/// Reads every layer in its order, lowest first: the files, the .env files, the environment, the
/// secrets directories, the caller's own sources in the order given, the overrides; or the whole
/// order that `sources.sources` gives with the names of the built-in layers among its sources.
void read_layers(const Sources &sources, py::handle model, const Shape &shape, ReadLayers &out);

/// Fills what the load was not given from what `model` declares in its `model_config`, under
/// pydantic-settings' names (`env_prefix`, `env_file`, `secrets_dir`, ...) and `files`.
void apply_declared(py::handle model, Sources &sources);

/// Whether `model` declares any layer (files, a prefix, .env files, secrets directories).
bool declares_layers(py::handle model);

}  // namespace morvane::layers
