// Keys written twice in one mapping of a loaded document.
#pragma once

#include "modules/files/positions.h"

namespace morvane::files {

/// Appends a record of type "duplicate_key" for each key written again in the same mapping, at the
/// later key, its message naming the earlier one's line. Each mapping is looked at once, however
/// often aliases use it.
void duplicate_keys(DocumentPositions &positions, py::handle file_name, py::list &records);

}  // namespace morvane::files
