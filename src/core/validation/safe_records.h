// Problem records in the form in which they leave the package: secrets masked, inputs bounded.
#pragma once

#include "core/validation/secrets.h"

namespace morvane::validation {

/// How much of a value a record's `input` (and `ctx`) keeps: nesting levels, items of one
/// collection, characters of one text, and values in all. What is left out is said in place.
struct InputBounds {
    int depth = 4;
    Py_ssize_t items = 20;
    Py_ssize_t characters = 200;
    Py_ssize_t values = 200;
};

/// Makes records safe to show: every secret value of the data (found from the model's structure)
/// is masked wherever a record's `input`, `ctx` or `msg` holds it, and `input` and `ctx` are
/// copied within `InputBounds`, each shared collection written once. Every surface that hands
/// records out (check_yaml_file, the command, layered configs) passes them through here.
class RecordSafety {
public:
    RecordSafety(const ModelStructure &structure, py::handle data, InputBounds bounds = {});
    /// Masks `secrets`, gathered by the caller (from every layer of a layered load).
    explicit RecordSafety(SecretValues secrets, InputBounds bounds = {});

    /// A copy of `record` that is safe to show.
    py::dict operator()(py::handle record) const;
    /// Makes a record of one's own safe to show, in place.
    void protect(py::dict &record) const;

    /// `text` with every secret in it masked.
    py::str masked_text(py::handle text) const;

private:
    py::object bounded(py::handle value, int depth, Py_ssize_t &budget, py::set &seen) const;
    bool is_secret_value(py::handle value) const;

    InputBounds bounds_;
    SecretValues secrets_;
};

/// `records` made safe by one RecordSafety for `model` and `data`.
py::list safe_records(py::handle model, py::handle data, py::handle records, InputBounds bounds = {});

}  // namespace morvane::validation
