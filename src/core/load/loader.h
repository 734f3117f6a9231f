// Native YAML loader: builds what `yaml.safe_load` builds for the YAML that configuration files use.
#pragma once

#include "core/function/py.h"

namespace morvane {

/// Loads one YAML document from UTF-8 text into Python objects equal to `yaml.safe_load(text)`'s
/// result, with the same types and the same key order, and sets `handled` to true.
///
/// Covers block and flow collections, plain, quoted and block scalars, comments, a leading `---`,
/// trailing `...` and a byte order mark, and the YAML 1.1 implicit types of the safe loader. For
/// anything else (anchors, aliases, tags, directives, complex or merge keys, several documents,
/// line breaks other than "\n", nesting deeper than 200 levels) and for any text PyYAML would
/// reject, it returns an empty object with `handled` false and no Python error set: the caller
/// then passes the same text to `yaml.safe_load`, whose result and error messages apply.
py::object load_yaml(std::string_view utf8_text, bool &handled);

}  // namespace morvane
