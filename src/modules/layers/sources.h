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
    bool env_ignore_empty = false;
    py::object pyproject_toml_table_header = py::none();  ///< the steps of the table a pyproject.toml is read at
    /// The caller's own sources, placed after the secrets directory; with names of the built-in
    /// layers among them, the whole order.
    py::object sources = py::tuple();
    /// Taken from the model's declaration: a declared file, .env file or secrets directory that is
    /// not there is passed over (the declaration says where to look in every environment), as
    /// pydantic-settings does; one given to the call is a problem.
    bool files_declared = false, env_file_declared = false, secrets_dir_declared = false;
    py::object env_parse_none_str = py::none();
    std::size_t secret_file_max_size = 16 * 1024 * 1024;
};

/// The whole text of a UTF-8 file, or a null object with `reason` saying why it cannot be read.
py::object read_utf8(const py::object &path, std::string &reason);

/// The paths of an argument that takes one path or several (later ones win): None is none.
std::vector<py::object> paths_of(const py::object &value);

/// The layers read from `sources`, lowest first, and the problems met reading them; names that
/// matched no field where extra keys are allowed go to `unused`.
struct ReadLayers {
    std::vector<Layer> layers;
    py::list problems;
    py::list unused;
};

void read_files(const Sources &sources, const Shape &model, ReadLayers &out);
/// Reads `path` into a layer (or a problem) when its extension names JSON (`.json`) or TOML
/// (`.toml`); false, with nothing read, for a YAML file. A reader's message keeps no quoted part
/// of the text where the model holds a secret (formats.cpp).
bool read_other_format(const py::object &path, const Sources &sources, const Shape &model, ReadLayers &out);
/// The .env files, then the environment.
void read_variables(const Sources &sources, const Shape &model, ReadLayers &out);
void read_env_files(const Sources &sources, const Shape &model, ReadLayers &out);
void read_environment(const Sources &sources, const Shape &model, ReadLayers &out);
void read_secrets(const Sources &sources, const Shape &model, ReadLayers &out);
void read_overrides(const Sources &sources, const Shape &model, ReadLayers &out);

/// A name's steps resolved through the model.
struct Resolved {
    enum Status { ok, unknown, into_scalar, not_index } status = ok;
    py::tuple path;
    std::size_t failed_at = 0;
    bool forbidden = false;  ///< the model where the name failed forbids extra keys
    std::string parent;      ///< where the name failed: the value's path as overrides write it
    Shape shape;             ///< what the model expects at the path
};

Resolved resolve_steps(const Shape &root, const std::vector<std::string> &steps, bool fold_case);

}  // namespace morvane::layers
