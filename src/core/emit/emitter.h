// Native YAML emitter for JSON-shaped data, writing what PyYAML's safe_dump writes.
#pragma once

#include "core/function/py.h"
#include "core/emit/key_tree.h"

#include <string>
#include <vector>

namespace morvane::yaml {

/// A YAML text and where its structure lies.
struct EmittedYaml {
    std::string text;                ///< UTF-8
    KeyTree keys;                    ///< mapping keys reached through mappings only, with their lines
    std::vector<size_t> joined_lines;  ///< ascending: lines that continue a multi-line scalar
};

/// PyYAML's indentation for an `indent` argument: the value when 1 < indent < 10, else 2.
/// A non-integer that falls in that range raises TypeError.
int emitter_indent(py::handle indent);

/// Emits `data` (dict with str keys, list, str, int, float, bool, None) as
/// `yaml.safe_dump(data, indent=best_indent, sort_keys=False, allow_unicode=True,
/// default_flow_style=False)` would, except that a string holding U+0085 is always
/// double-quoted (single-quoted, it would load back changed). Other types raise TypeError.
EmittedYaml emit_yaml(py::handle data, int best_indent);

/// JSON text nested deeper than this is read by json.loads, which decides how deep is too deep.
constexpr size_t JSON_NATIVE_DEPTH = 256;

/// What emit_yaml writes for `json.loads(json_text)` with the indentation emitter_indent(indent)
/// gives, read from the text without building the interpreter objects; json.loads's errors for
/// text it refuses.
EmittedYaml emit_yaml_from_json(py::handle json_text, py::handle indent);

}  // namespace morvane::yaml
