// A model's structure as its pydantic core schema gives it: what each item of an error's location
// stands for in the document, and where the model holds secrets.
#pragma once

#include "core/function/py.h"

#include <string>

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

/// Reads error locations and finds secrets from a model's `__pydantic_core_schema__`.
class ModelStructure {
public:
    explicit ModelStructure(py::handle model);

    ReadLocation read(py::handle loc) const;

    /// Appends to `secrets` every value of `data` (the data validated against the model) that
    /// stands where the model holds a secret (`SecretStr`, `SecretBytes`, `Secret[...]`). Shared
    /// values are visited once, so aliases cost nothing more.
    void find_secrets(py::handle data, py::list &secrets) const;
    /// Adds to `paths` the path (a tuple of keys and list indexes) of every value of `data` that
    /// stands where the model holds a secret; a value shared by several paths is found at each.
    void find_secret_paths(py::handle data, py::set &paths) const;

    /// A schema in the words of a type annotation.
    std::string describe(py::handle schema, int depth = 0) const;

private:
    struct Reading;
    /// The schema under its wrappers; with `into_models`, a model's own fields or root schema.
    py::object resolve(py::handle schema, bool into_models = true) const;
    py::object resolve_uncached(py::handle schema, bool into_models) const;
    bool follow(py::handle schema, py::handle loc, Py_ssize_t index, ReadLocation &out) const;
    std::string label(py::handle schema) const;
    bool is_secret(py::handle schema) const;

    py::object root_;
    py::dict definitions_;  // ref -> schema
    py::dict resolved_;     // id of a schema -> the schema under its wrappers (the schemas live in root_)
    py::tuple secret_types_;
};

}  // namespace morvane::validation
