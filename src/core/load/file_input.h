// What kind of stream a YAML file was opened as.
#pragma once

#include "core/function/py.h"

namespace morvane::yaml_load {

/// The descriptor of the open file when it is a regular file, whose whole text can be read at
/// once; else -1. Devices, pipes and sockets may never end: PyYAML reads those in chunks and
/// stops at its first error.
int regular_file_descriptor(const py::object &file);

}  // namespace morvane::yaml_load
