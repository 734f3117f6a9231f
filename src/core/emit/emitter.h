// Native YAML emitter for JSON-shaped interpreter data, writing what PyYAML's safe_dump writes.
#pragma once

#include "core/emit/emitted_yaml.h"
#include "core/function/py.h"

namespace morvane::yaml {

/// PyYAML's indentation for an `indent` argument: the value when 1 < indent < 10, else 2.
/// A non-integer that falls in that range raises TypeError.
int emitter_indent(py::handle indent);

/// Emits `data` (dict with str keys, list, str, int, float, bool, None) as
/// `yaml.safe_dump(data, indent=best_indent, sort_keys=False, allow_unicode=True,
/// default_flow_style=False)` would, except that a string holding U+0085 is always
/// double-quoted (single-quoted, it would load back changed). Other types raise TypeError.
/// `record_places`: the lines of every key and list item are recorded too (EmittedYaml::places).
EmittedYaml emit_yaml(py::handle data, int best_indent, bool record_places = false);

}  // namespace morvane::yaml
