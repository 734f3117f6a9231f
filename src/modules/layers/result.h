// The result of a layered load: the model instance, the layers and the merged tree of origins.
#pragma once

#include "modules/layers/layers.h"

#include "core/validation/secrets.h"

namespace morvane::layers {

/// Everything a loaded configuration keeps to answer where its values came from.
struct LoadResult {
    py::object model = py::none();  ///< the validated instance
    py::object data = py::none();   ///< the merged data that was validated
    std::vector<Layer> layers;
    std::unique_ptr<Node> root;
    Shape shape;
    py::list unused;  ///< variables and secret files that named no field

    /// Where `path` lies: its merged node (null when no layer set it) and its shape. Raises
    /// KeyError when the path names no field.
    struct Found {
        Node *node = nullptr;
        py::object value;  ///< null when not in the merged data
        Shape shape;
        py::list keys;          ///< the path as the data's keys and indexes
        std::size_t depth = 0;  ///< the number of steps of the path
    };
    Found find(py::handle path);
    Origin origin(py::handle path);
    /// (origin, value) pairs, lowest first, secrets masked.
    py::list history(py::handle path);
    /// The origin of a node's winning value, or the default.
    Origin winner(const Node *node) const;

    int traverse(visitproc visit, void *arg) const;
    void clear();
};

/// The secrets of a layered load: those of the merged data and those that each layer wrote, at
/// the place where it wrote them (a value overridden by a higher layer is still a secret).
validation::SecretValues layered_secrets(const validation::ModelStructure &structure, py::handle data,
                                         const std::vector<Layer> &layers);

/// The records of pydantic's `errors`, each located at the origin of the value that failed; a
/// missing value that no file's mapping lacks is placed at `first_file` (the first file named, if any).
py::list located_errors(const py::object &errors, const py::object &data, Node &root, const std::vector<Layer> &layers,
                        const validation::ModelStructure &structure, const Origin &first_file);

/// The commented YAML of the effective configuration with each value's origin (or its JSON data),
/// and one value's history.
std::string explain_text(LoadResult &result, const std::string &format);
std::string explain_key(LoadResult &result, py::handle key, const std::string &format);

}  // namespace morvane::layers
