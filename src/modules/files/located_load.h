// Reading a YAML file into the data that model_validate_yaml would validate, with positions.
#pragma once

#include "core/validation/model_structure.h"
#include "modules/files/positions.h"

namespace morvane::files {

/// A loaded document: its data and where each value was written, or, when the file does not
/// load as YAML, `problem` (a record of type "yaml_error" with the position of the fault).
struct LocatedDocument {
    py::object data = py::none();
    std::unique_ptr<DocumentPositions> positions;
    py::object problem;  // null when the document loaded
    py::object text = py::none();  // a failed load's text, where the file was read whole
};

/// Opens `yaml_path` with `open(yaml_path, "r", encoding=encoding)` (None: UTF-8, or UTF-16 or
/// UTF-32 when the file begins with their byte-order mark) and loads it like
/// `yaml.safe_load`. Errors from `open` propagate; every other failure to load becomes `problem`.
/// With `defer_positions`, a document that the native loader builds has its positions recorded
/// only when they are first asked for (see `load_deferred`): for callers that seldom ask.
LocatedDocument load_located(py::handle yaml_path, py::handle encoding, bool defer_positions = false);

/// The data path (a tuple) of the value in which a YAML error at the 1-based `line` and `column`
/// of `text` lies: the node that starts there, else the place the parser was reading when it stopped.
py::object yaml_error_place(py::handle text, long line, long column);

/// A YAML error inside a value that may be a secret (by the model's `structure`) quotes none of
/// its text: the problem's quoted parts are masked.
void keep_secret_text_out(LocatedDocument &document, const validation::ModelStructure &structure);

}  // namespace morvane::files
