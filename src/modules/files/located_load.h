// Reading a YAML file into the data that model_validate_yaml would validate, with positions.
#pragma once

#include "modules/files/positions.h"

namespace morvane::files {

/// A loaded document: its data and where each value was written, or, when the file does not
/// load as YAML, `problem` (a record of type "yaml_error" with the position of the fault).
struct LocatedDocument {
    py::object data = py::none();
    std::unique_ptr<DocumentPositions> positions;
    py::object problem;  // null when the document loaded
};

/// Opens `yaml_path` with `open(yaml_path, "r", encoding=encoding)` (None: UTF-8, or UTF-16 or
/// UTF-32 when the file begins with their byte-order mark) and loads it like
/// `yaml.safe_load`. Errors from `open` propagate; every other failure to load becomes `problem`.
/// With `defer_positions`, a document that the native loader builds has its positions recorded
/// only when they are first asked for (see `load_deferred`): for callers that seldom ask.
LocatedDocument load_located(py::handle yaml_path, py::handle encoding, bool defer_positions = false);

}  // namespace morvane::files
