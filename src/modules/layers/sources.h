// Reading each kind of layer: files, a .env file, the environment, a secrets directory, overrides.
#pragma once

#include "modules/layers/layers.h"

namespace morvane::layers {

/// What the loader was asked for, in pydantic-settings' names.
struct Sources {
    py::tuple files;
    py::object env_prefix = py::none();
    py::object env_nested_delimiter = py::none();
    py::object env_file = py::none();
    py::object secrets_dir = py::none();
    py::object overrides = py::tuple();
    py::object environ = py::none();
    bool case_sensitive = false;
};

/// The layers read from `sources`, lowest first, and the problems met reading them; names that
/// matched no field where extra keys are allowed go to `unused`.
struct ReadLayers {
    std::vector<Layer> layers;
    py::list problems;
    py::list unused;
};

void read_files(const Sources &sources, ReadLayers &out);
void read_variables(const Sources &sources, const Shape &model, ReadLayers &out);
void read_secrets(const Sources &sources, const Shape &model, ReadLayers &out);
void read_overrides(const Sources &sources, const Shape &model, ReadLayers &out);

}  // namespace morvane::layers
