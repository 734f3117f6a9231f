// Placeholders of a blank example that are still in a file.
#pragma once

#include "modules/files/positions.h"

namespace morvane::files {

/// Appends a record of type "placeholder" for each value of `data` that is still a blank example's
/// placeholder, at the value, its message saying what to fill in; adds each one's path (a tuple) to
/// `paths`. A value shared through aliases is looked at once.
void placeholders(py::handle data, DocumentPositions &positions, py::handle file_name, py::list &records, py::set &paths);

}  // namespace morvane::files
