// Shared declarations of `morvane.layers`: origins, layers, the merged tree and the model's shape.
#pragma once

#include "modules/files/positions.h"

#include "core/yaml/data_path.h"

#include <memory>
#include <string>
#include <vector>

namespace morvane::layers {

/// Where a value came from. The one origin type of every surface: records, explain, history.
struct Origin {
    std::string kind;  ///< default, file, dotenv, env, secret or override
    std::string name;  ///< file path, variable name, secret file name or override text
    long line = 0;     ///< 1-based; 0 when the origin has no line
    long column = 0;   ///< 1-based; 0 when the origin has no column

    /// `config.yaml:7:13`, `.env:4`, `env APP_SERVER__PORT`, `secret server__password`,
    /// `--set server.port=9000`, `default`; `with_column` false leaves a file's column out.
    std::string text(bool with_column = true) const;
};

constexpr const char *MASK = "**********";

/// An origin as the Python object `morvane.layers.Origin`, and back.
py::object origin_object(const Origin &origin);
Origin origin_from(py::handle object);

/// One layer: a whole document (files) or one value placed at `base` (everything else).
struct Layer {
    Origin origin;
    py::object data;                                   ///< the document, or the one value
    py::tuple base;                                    ///< where a one value is placed; () for a document
    std::unique_ptr<files::DocumentPositions> positions;  ///< files only
    std::string text;  ///< a variable's or an override's value as written, read as one YAML flow value
};

/// A layer that set a node: `local` is the path inside the layer's data, or None where the layer
/// only passed through the node on its way to the value it sets.
struct Contribution {
    std::size_t layer;
    py::object local;
    bool replaced = false;  ///< a higher layer replaced this value whole
};

/// The merged tree beside the merged data: for each node the layers that set it, lowest first
/// (the last one won). Children are made only where layers meet; below that the node's
/// contributions are followed into each layer's own data.
struct Node {
    std::vector<Contribution> history;
    std::vector<std::pair<py::object, std::unique_ptr<Node>>> children;
    std::vector<std::unique_ptr<Node>> items;
    bool has_items = false;

    Node *child(const std::vector<Layer> &layers, py::handle key);
    Node *item(const std::vector<Layer> &layers, py::handle list, Py_ssize_t index);
    int traverse(visitproc visit, void *arg) const;
};

/// Whether path `local` (extended by `key`) exists in a layer's data.
py::object value_at(const Layer &layer, py::handle local);

/// Where a layer's value at `local` lies: the layer's origin, with a line and column for files.
/// `loc_rest` and `type` follow the location rules of file problems; `where`, when given,
/// receives the place found in a file.
Origin origin_at(const Layer &layer, py::handle local, py::handle loc_rest = py::tuple(), py::handle type = py::str(""),
                 files::Location *where = nullptr);

// ---------------------------------------------------------------- the model's shape

struct ShapeContext;

/// What the model expects at one place: an annotation (None: anything) and the Annotated metadata.
/// Shapes of one model share a context that keeps what was read from its classes once.
struct Shape {
    Shape() {}
    py::object annotation = py::none();
    py::list metadata;
    std::shared_ptr<ShapeContext> context;

    int traverse(visitproc visit, void *arg) const;
};

/// What was read from model classes, kept between loads; a class is read again once its version
/// tag says it changed. At most a few dozen models are kept, the oldest given up first.
class ShapeCache {
public:
    std::shared_ptr<ShapeContext> context_for(py::handle model);
    int traverse(visitproc visit, void *arg) const;
    void clear() { entries_.clear(); }

private:
    std::vector<std::pair<py::object, std::shared_ptr<ShapeContext>>> entries_;
};

/// The shape of `model` with a context of its own, or one kept in `cache`.
Shape model_shape(py::handle model, ShapeCache *cache = nullptr);
/// The shape below `key` (a field by name or alias, a dict key, a list index).
Shape child_shape(const Shape &shape, py::handle key);
bool is_secret(const Shape &shape);
/// A copy of `value` with every secret below `shape` masked.
py::object masked(py::handle value, const Shape &shape);

enum class ListRule { replace, append, merge_by_key };
ListRule list_rule(const Shape &shape, std::string &key_field);

/// How a name segment resolves at a shape.
struct Step {
    enum Kind { key, index, unknown, into_scalar } kind = unknown;
    py::object data_key;  ///< the key or index written into the data
    Shape shape;
};
/// Resolves one segment of a variable name or override path: a model field (by name or alias;
/// `fold_case` compares without case), a dict key, a list index.
Step resolve_segment(const Shape &shape, const std::string &segment, bool fold_case);
/// The model at `shape` forbids keys that name no field.
bool forbids_extra(const Shape &shape);
/// Every field path of the model below `shape` (names or aliases as written in files), through
/// models only, for suggestions.
void field_paths(const Shape &shape, std::vector<std::vector<std::string>> &out, std::vector<std::string> &prefix,
                 int depth = 0);
/// The nearest of `candidates` to `name`, or empty.
std::string nearest(const std::string &name, const std::vector<std::string> &candidates);

// ---------------------------------------------------------------- merging

/// The shape below a parent's, worked out only when a merge rule asks for it: most merges never do.
class LazyShape {
public:
    explicit LazyShape(const Shape &known) : known_(known), resolved_(true) {}
    LazyShape(const LazyShape &parent, py::object key) : parent_(&parent), key_(std::move(key)) {}

    const Shape &get() const {
        if (!resolved_) {
            known_ = child_shape(parent_->get(), key_);
            resolved_ = true;
        }
        return known_;
    }

private:
    const LazyShape *parent_ = nullptr;
    py::object key_;
    mutable Shape known_;
    mutable bool resolved_ = false;
};

/// The merge of layer after layer, and the problems met on the way.
class Merger {
public:
    Merger(std::vector<Layer> &layers, Shape root) : layers_(layers), root_shape_(std::move(root)) {}

    /// Merges a whole document layer.
    void merge_document(std::size_t layer);
    /// Sets the value of a one-value layer at its base; returns an error message on failure.
    std::string assign(std::size_t layer);

    py::object data;  // null until a layer sets something
    std::unique_ptr<Node> root = std::make_unique<Node>();

private:
    py::object merge(py::handle lower, Node &node, py::handle upper, std::size_t layer, const py::object &local,
                     const LazyShape &shape);
    py::object assign_at(py::handle current, Node &node, const py::tuple &path, std::size_t at, std::size_t layer,
                         const LazyShape &shape, std::string &error);

    std::vector<Layer> &layers_;
    Shape root_shape_;
};

// ---------------------------------------------------------------- reading layers

/// Reads one text as a YAML flow value with the loader's resolver. A text with a line break,
/// or one that YAML reads as a block collection, is the text itself. Empty text is "".
/// Returns false (and sets `error`) when the text is not valid YAML.
bool read_flow_value(const std::string &text, py::object &value, std::string &error);

/// The text of a flow value that YAML read as a plain scalar of another type than text (`0x1F`,
/// `yes`), without its surrounding blanks; empty for any other value.
std::string typed_plain_text(const std::string &text);

/// `local` (a tuple of path steps) with `step` appended.
inline py::tuple extended(const py::object &local, py::handle step) {
    py::list items(local);
    items.append(step);
    return py::tuple(items);
}

/// ASCII lower case: how environment variable names and file keys are compared without case.
inline std::string folded(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

/// A problem record: pydantic's layout (type, loc, msg, input) with file, line, column and the origin.
py::dict problem_record(const char *type, const std::string &msg, const Origin &origin, py::handle loc = py::tuple(),
                        py::handle input = py::none());

}  // namespace morvane::layers
