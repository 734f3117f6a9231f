// Shared declarations of `morvane.layers`: origins, layers, the merged tree and the model's shape.
#pragma once

#include "core/validation/secrets.h"
#include "modules/files/positions.h"

#include "core/yaml/data_path.h"

#include <memory>
#include <string>
#include <unordered_map>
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

using validation::MASK;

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
    py::tuple within = py::tuple();  ///< where a document's data lies in its file (a pyproject.toml table); () for the whole file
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

    /// Adds a contribution; a layer that only passes through (`local` None) is not followed below.
    void record(std::size_t layer, py::object local);
    /// Marks every contribution so far as replaced whole, and forgets the children.
    void replace_all();
    /// Forgets the children (and their lookup).
    void drop_children();
    Node *child(const std::vector<Layer> &layers, py::handle key);
    Node *item(const std::vector<Layer> &layers, py::handle list, Py_ssize_t index);
    int traverse(visitproc visit, void *arg) const;

private:
    // Kept so that a node with many children, or set by many layers, costs the same per step.
    std::unordered_multimap<Py_hash_t, std::size_t> child_index_;  ///< key hash -> position in `children`
    std::vector<std::size_t> located_;                              ///< history entries with a `local`
    std::size_t replaced_upto_ = 0;                                 ///< history entries already marked replaced
    /// A node below this one at `step`, made from the contributions whose data has it.
    std::unique_ptr<Node> derived(const std::vector<Layer> &layers, py::handle step) const;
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
/// The core schema's reading of the model whose shape `shape` is part of, kept with the shape's context.
const validation::ModelStructure &model_structure(const Shape &shape);
/// Whether what is written at `path` (data keys and indexes from the model's root) may be a
/// secret: the place is one, lies inside one or holds one below it.
bool may_hold_secret(const Shape &shape, py::handle path);

enum class ListRule { replace, append, merge_by_key };
/// Whether any list below the model at `shape` is marked MergeByKey (most models have none).
bool holds_keyed_lists(const Shape &shape);
ListRule list_rule(const Shape &shape, std::string &key_field);

/// How a name segment resolves at a shape.
struct Step {
    enum Kind { key, index, unknown, into_scalar, not_index } kind = unknown;
    py::object data_key;  ///< the key or index written into the data
    Shape shape;
    bool field = false;  ///< the step names a model field (not a dict key)
};
/// Resolves one segment of a variable name or override path: a model field (by name or alias;
/// `fold_case` compares without case), a dict key, a list index.
Step resolve_segment(const Shape &shape, const std::string &segment, bool fold_case);
/// A list index written in digits, however many.
py::int_ index_of(const std::string &digits);

/// How a text from outside a file (a variable, a .env value, a secret file, an override) becomes a
/// value: fields that take text get the text as written (`text`), other scalars get it for pydantic
/// to convert (`coerced`), and collections, models and anything read it as one YAML flow value (`flow`).
enum class ValueRule { text, coerced, flow };
ValueRule value_rule(const Shape &shape);

/// Whether a field name of the model at `shape` holds `text` (a delimiter inside a name).
bool field_names_hold(const Shape &shape, const std::string &text);

/// The model at `shape` forbids keys that name no field.
bool forbids_extra(const Shape &shape);
/// Every field path of the model below `shape` (names or aliases as written in files), through
/// models only, for suggestions.
void field_paths(const Shape &shape, std::vector<std::vector<std::string>> &out, std::vector<std::string> &prefix,
                 int depth = 0);
/// The names of each field of the model at `shape` that has an alias (`validation_alias`, the
/// choices of `AliasChoices`, `alias`): its aliases, then its own name last.
std::vector<std::vector<std::string>> aliased_fields(const Shape &shape);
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
    Merger(std::vector<Layer> &layers, Shape root)
        : layers_(layers), root_shape_(std::move(root)), keyed_lists_(holds_keyed_lists(root_shape_)) {}

    /// Merges a whole document layer.
    void merge_document(std::size_t layer);
    /// Sets the value of a one-value layer at its base; returns an error message on failure.
    std::string assign(std::size_t layer);

    py::object data;  // null until a layer sets something
    std::unique_ptr<Node> root = std::make_unique<Node>();
    py::list problems;  // met while merging (items of one layer with the same key)

private:
    py::object merge(py::handle lower, Node &node, py::handle upper, std::size_t layer, const py::object &local,
                     const LazyShape &shape);
    py::object merge_list(py::handle lower, Node &node, py::handle upper, std::size_t layer, const py::object &local,
                          const LazyShape &shape, ListRule rule, const std::string &key_field);
    /// `value` (a dict or list of the merged data) as one that this merge may change in place: the
    /// value itself when this merge made it, else a shallow copy (the layers' own data never changes).
    py::object writable(py::handle value);
    void check_items_below(py::handle value, std::size_t layer, const py::object &local, const LazyShape &shape, int depth);
    void check_keys_unique(py::handle items, const std::string &key_field, std::size_t layer, const py::object &local);
    py::object assign_at(py::handle current, Node &node, const py::tuple &path, std::size_t at, std::size_t layer,
                         const LazyShape &shape, std::string &error);

    std::vector<Layer> &layers_;
    Shape root_shape_;
    std::unordered_map<PyObject *, py::object> made_;  ///< the copies this merge made, kept alive by it
    bool keyed_lists_;  ///< the model has MergeByKey lists, whose keys each layer must name once
};

// ---------------------------------------------------------------- reading layers

/// Reads one text as a YAML flow value with the loader's resolver. A text with a line break,
/// or one that YAML reads as a block collection, is the text itself. Empty text is "".
/// Returns false (and sets `error`) when the text is not valid YAML.
bool read_flow_value(const std::string &text, py::object &value, std::string &error);

/// Reads a text from outside a file by the rule of the field at `shape` (see ValueRule); a text equal
/// to `none_text` (when not empty) is None. `read_as_yaml` says whether YAML read it. Returns false
/// (and sets `error`) when it is not valid YAML, or when its aliases make a cycle or a bomb.
bool read_value(const std::string &text, const Shape &shape, const std::string &none_text, py::object &value,
                std::string &error, bool &read_as_yaml);

/// Why `value` cannot be used as it came from YAML: it contains itself through an alias, or its
/// aliases stand for more values than any configuration holds; empty when it can. `at` receives
/// the steps to the place found.
std::string alias_problem(py::handle value, std::vector<py::object> &at);

/// The text of a flow value that YAML read as a plain scalar of another type than text (`0x1F`,
/// `yes`), without its surrounding blanks; empty for any other value.
std::string typed_plain_text(const std::string &text);

/// `local` (a tuple of path steps) with `step` appended.
inline py::tuple extended(const py::object &local, py::handle step) {
    if (!PyTuple_Check(local.ptr())) throw py::type_error("a path inside a layer is a tuple");
    Py_ssize_t size = PyTuple_GET_SIZE(local.ptr());
    PyObject *items = PyTuple_New(size + 1);
    if (!items) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = PyTuple_GET_ITEM(local.ptr(), i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(items, i, item);
    }
    Py_INCREF(step.ptr());
    PyTuple_SET_ITEM(items, size, step.ptr());
    return py::reinterpret_steal<py::tuple>(items);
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
