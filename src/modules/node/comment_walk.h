// Placing the comments of a dump: the comment of each node below the dumped one, as a block
// above the key that holds it.
#pragma once

#include "core/comments/commented_document.h"
#include "core/emit/indent_option.h"
#include "core/function/py.h"

namespace morvane::node {

/// model_dump_yaml's commented document of `emitted`, the text of `node`: the header (`node`'s
/// documentation) and the comments of the nodes below `node`, placed at the indentation the
/// emitter gave the text (`indent` as the call read it, `emitted.indent` what the emitter made
/// of it). Where `node`'s class overrides _add_comment_in_yaml, that method gets the rendered
/// text and what it returns takes the document's place.
yaml::YamlDocument commented_dump(py::handle node, yaml::EmittedYaml emitted, const yaml::IndentOption &indent);

/// _add_comment_in_yaml's walk: the comments of the nodes below `node`, which stands at the keys
/// `base_traces` (a list of names, or None for the document's root) of `document`.
void add_comments_below(py::handle node, const py::object &base_traces, yaml::YamlDocument &document,
                        const py::object &intent);

}  // namespace morvane::node
