// A model's structure as its pydantic core schema gives it: what each item of an error's location
// stands for in the document, and where the model holds secrets.
#pragma once

#include "core/function/py.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace morvane::validation {

/// The entry `key` of a core schema (a dict); None when the schema is not a dict or lacks it.
py::object schema_entry(py::handle schema, const char *key);

/// An error location read against the model.
struct ReadLocation {
    /// The keys and list indexes that the location names in the document, in order; "[key]"
    /// follows a dict key that itself failed. Union member tags and wrapper names are left out.
    py::list path;
    /// The union member tried innermost, in the words of a type annotation (`dict[str, DependsOn]`);
    /// empty when the location passed no union.
    std::string member;
    /// The core schema at the end of the location with its wrappers removed; None when the
    /// location left what the schema describes (an unknown key) or went where it is not read.
    py::object schema = py::none();
    /// The location ends at a secret (`SecretStr`, `Secret[...]`), whose value no message may quote.
    bool secret = false;
};

/// One core schema as the readings of a model's structure see it: the one switch over the schema
/// kinds. Wrappers add nothing to a path (defaults, nullables, validator functions, the lax/strict
/// and JSON/Python pairs, chains, definitions and references, dataclasses); a model holds its
/// fields or root schema; the other kinds hold their items, values or members.
struct SchemaView {
    enum class Kind { wrapper, model, fields, sequence, tuple, mapping, any_of, tagged, leaf };
    Kind kind = Kind::leaf;
    std::string type;                    ///< the schema's own `type`
    py::object schema = py::none();
    py::object inner;                    ///< wrapper and model: the schema under it (null when there is none)
};

/// Reads error locations and finds secrets from a model's `__pydantic_core_schema__`.
class ModelStructure {
public:
    explicit ModelStructure(py::handle model);

    /// The kind of `schema` and, for wrappers and models, what it wraps.
    SchemaView view(py::handle schema) const;
    /// The members of a union or tagged union, each with its label (None where it has none).
    std::vector<std::pair<py::object, py::object>> members(const SchemaView &view) const;
    /// The schema of item `position` of a sequence or tuple of `length` items (-1: not known); None
    /// where any item goes, a null object where the schema holds no such item.
    py::object item_schema(const SchemaView &view, Py_ssize_t position, Py_ssize_t length = -1) const;

    /// Whether `schema` itself is a secret (`SecretStr`, `SecretBytes`, `Secret[T]` for any T), or
    /// wraps one, or is a union with a secret member: the one rule of what is secret.
    bool is_secret(py::handle schema) const;
    /// Whether the place at `path` (keys and list indexes, as the data writes them) is secret, lies
    /// inside a secret or can hold one below it (a list of secrets, a model with a secret field);
    /// a union can where any member can. What is written there may be a secret.
    bool may_hold_secret_at(py::handle path) const;

    ReadLocation read(py::handle loc) const;

    /// Appends to `secrets` every value of `data` (the data validated against the model) that
    /// stands where the model holds a secret (`SecretStr`, `SecretBytes`, `Secret[...]`). Shared
    /// values are visited once, so aliases cost nothing more.
    void find_secrets(py::handle data, py::list &secrets) const;
    /// The same for `value`, the value found at path `at` of the data.
    void find_secrets_at(py::handle at, py::handle value, py::list &secrets) const;
    /// Adds to `paths` the path (a tuple of keys and list indexes) of every value of `data` that
    /// stands where the model holds a secret; a value shared by several paths is found at each.
    void find_secret_paths(py::handle data, py::set &paths) const;
    /// Adds to `paths` the paths, relative to `at`, of the secrets of `value`, the value found at
    /// path `at` of the data; `()` when the place itself is secret.
    void find_secret_paths_at(py::handle at, py::handle value, py::set &paths) const;

    int traverse(visitproc visit, void *arg) const;

    /// A schema in the words of a type annotation.
    std::string describe(py::handle schema, int depth = 0) const;

private:
    struct Reading;
    SchemaView read_view(py::handle schema) const;
    /// Walks `value`, found at path `at`, from the schemas that the path leads to.
    void walk_at(py::handle at, py::handle value, Reading &reading) const;
    /// The schema under its wrappers; with `into_models`, a model's own fields or root schema.
    py::object resolve(py::handle schema, bool into_models = true) const;
    py::object resolve_uncached(py::handle schema, bool into_models) const;
    bool follow(py::handle schema, py::handle loc, Py_ssize_t index, ReadLocation &out) const;
    /// Calls `reached` with each schema that `path` from `index` on leads to from `schema` (each
    /// member of a union); true when the way passes a secret.
    template <typename Reached>
    bool along(py::handle schema, py::handle path, Py_ssize_t index, int depth, Reached &reached) const;
    /// The schema of the field or extra key `key` of a fields schema; a null object when there is none.
    py::object field_schema(py::handle fields_schema, py::handle key) const;
    std::string label(py::handle schema) const;
    bool is_secret_within(py::handle schema, int depth) const;
    bool holds_secret(py::handle schema, std::unordered_set<PyObject *> &seen_schemas) const;

    py::object root_;
    py::dict definitions_;  // ref -> schema
    // What was read from each schema, kept by the schema: the schemas live in root_ as long as this does.
    struct KindOf {
        SchemaView::Kind kind;
        PyObject *inner;  // borrowed from the schema
        std::string type;
    };
    mutable std::unordered_map<PyObject *, KindOf> kinds_;
    mutable std::unordered_map<PyObject *, PyObject *> resolved_;  // the schema under its wrappers (borrowed)
    mutable std::unordered_map<PyObject *, bool> secrets_;
    mutable std::unordered_map<PyObject *, bool> holds_secrets_;  // whether a secret stands anywhere below
    mutable std::unordered_map<PyObject *, py::dict> field_keys_;  // {key: the schema of the first field it names}
    py::tuple secret_types_;
};

}  // namespace morvane::validation
