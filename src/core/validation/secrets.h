// Secrets as every surface shows them: the one mask, the secret values of a document, and the
// one masker that copies data with the mask in place of every secret.
#pragma once

#include "core/validation/model_structure.h"

#include <string>

namespace morvane::validation {

/// The text that stands for a secret value, as pydantic's own secret types print it.
inline constexpr const char *MASK = "**********";

/// The secret values of one document (the data validated against a model): the values at its
/// secret places, found from the model's structure. A value that stands at a secret place is
/// secret wherever else it appears: the same object (an anchor and its aliases, a merge key) or,
/// for text, the same text.
class SecretValues {
public:
    SecretValues() = default;
    SecretValues(const ModelStructure &structure, py::handle data);

    /// Adds the secrets of `value`, written at path `at` of a document (one layer of several).
    void add(const ModelStructure &structure, py::handle at, py::handle value);

    bool empty() const { return empty_; }
    /// `value` is one of the secrets: the same object, or a text equal to one.
    bool contains(py::handle value) const;
    /// `text` with every secret in it masked.
    py::str masked_text(py::handle text) const;

private:
    void add_found(const py::list &secrets);

    py::set ids_;     // id() of each secret value object
    py::list texts_;  // their texts, longest first
    bool empty_ = true;
};

/// `value` (data as YAML or JSON reads it), copied where anything is masked, with the mask in place of each value at one
/// of `paths` (relative to `value`, `()` for the value itself) and, with `values`, of each text,
/// bytes or collection that is one of them. None and empty secrets show as they are, as pydantic
/// shows them.
py::object masked(py::handle value, const py::set &paths, const SecretValues *values = nullptr);

/// A YAML parser's message about text that may be a secret, with the mask in place of every
/// quoted part (an alias name, a tag, a character): `found undefined alias '**********'`.
std::string without_quoted_text(const std::string &message);

/// A copy of `data` (validated against the model of `structure`) with every secret masked.
py::object masked(const ModelStructure &structure, py::handle data);

}  // namespace morvane::validation
