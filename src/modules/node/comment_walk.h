// Placing the comments of a dump: the comment of each node below the dumped one, as a block
// above the key that holds it.
#pragma once

#include "core/comments/commented_document.h"
#include "core/function/py.h"

namespace morvane::node {

/// model_dump_yaml's comments: those of the nodes below `node`, placed in `document` at the
/// indentation the emitter gave the text (`indent` as the caller gave it, `emitted_indent` what
/// the emitter made of it). Where `node`'s class overrides _add_comment_in_yaml, that method gets
/// the rendered text and what it returns takes the document's place.
void add_dump_comments(py::handle node, yaml::YamlDocument &document, const py::object &indent, int emitted_indent);

/// _add_comment_in_yaml's walk: the comments of the nodes below `node`, which stands at the keys
/// `base_traces` (a list of names, or None for the document's root) of `document`.
void add_comments_below(py::handle node, const py::object &base_traces, yaml::YamlDocument &document,
                        const py::object &intent);

}  // namespace morvane::node
