// Whether PyYAML is set up as PyYAML itself defines it: the condition under which the native
// loader and emitter may stand in for yaml.safe_load and yaml.safe_dump.
#pragma once

#include "core/function/py.h"

namespace morvane::pyyaml {

/// Records PyYAML's safe loading and dumping setup, once, when the package is imported. A setup
/// that an application had already changed by then is remembered as changed for good.
void remember_setup();

/// True while yaml.safe_load, yaml.safe_dump and what they call by module name, SafeLoader's and
/// SafeDumper's classes (every attribute along their MROs) and their constructor, representer
/// and resolver tables are those PyYAML defined, as remember_setup found them. A change made at
/// any time is noticed; once undone, the setup counts as PyYAML's own again. Needs the GIL.
bool setup_is_pristine();

}  // namespace morvane::pyyaml
