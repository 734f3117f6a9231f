// Native YAML emitter, JSON-text front end: the YAML of json.loads(text) without the objects in between.
#pragma once

#include "core/emit/emitted_yaml.h"
#include "core/emit/indent_option.h"
#include "core/function/py.h"

#include <cstddef>

namespace morvane::yaml {

/// JSON text nested deeper than this is read by json.loads, which decides how deep is too deep.
constexpr size_t JSON_NATIVE_DEPTH = 256;

/// What emit_yaml writes for `json.loads(json_text)` with the emitter's indentation of `indent`,
/// read from the text without building the interpreter objects; json.loads's errors for text it
/// refuses. `json_text` is a str, or bytes taken as `json_text.decode()` (whose error
/// bytes that are no UTF-8 raise). The indentation used is the result's `indent`.
EmittedYaml emit_yaml_from_json(py::handle json_text, const IndentOption &indent);

}  // namespace morvane::yaml
