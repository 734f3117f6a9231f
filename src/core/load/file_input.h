// What kind of stream a YAML file was opened as.
#pragma once

#include "core/function/py.h"

namespace morvane::yaml_load {

/// True when the open file is a regular file, whose whole text can be read at once. Devices,
/// pipes and sockets may never end: PyYAML reads those in chunks and stops at its first error.
bool is_regular_file(const py::object &file);

}  // namespace morvane::yaml_load
