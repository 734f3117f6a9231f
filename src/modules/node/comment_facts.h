// What the comment walk learns about a node class, kept from one dump to the next while the class is unchanged.
#pragma once

#include "core/function/py.h"

#include <memory>
#include <string>
#include <vector>

namespace morvane::node {

/// A comment block as rendered: lines of UTF-8 joined by "\n".
using CommentBlock = std::shared_ptr<const std::string>;

/// The comment blocks of a kept comment at one indentation, by depth; built as dumps ask for them.
struct KeptBlocks {
    long indent;
    std::vector<CommentBlock> by_depth;
};

/// One field of a node class, as the comment walk reads it.
struct FieldFacts {
    py::str name;
    /// The key, inside the field's mapping, above which the field's comment goes: the
    /// discriminator of a field declared as a union with a discriminator given as a name; else empty.
    py::object discriminator_key;
};

/// What the walk needs to know about a class. Holds only strings, which the collector never
/// needs to see, so that keeping it between calls keeps nothing else alive.
struct ClassFacts {
    bool root_model = false;
    bool overrides_add_comment = false;
    /// get_comment, get_title and get_doc are ConfigNode's own: the comment depends on the class alone.
    bool inherits_comment = false;
    /// getattr(node, field) is the entry of the instance's __dict__, when it has one.
    bool fields_in_dict = false;
    bool fields_known = false;
    std::vector<FieldFacts> fields;
    /// The class's __pydantic_fields__ that `fields` were read from, where its model_fields is
    /// pydantic's; else null. Borrowed: while the class's version holds, the class holds this very
    /// dict (though what the dict holds can change).
    PyObject *fields_table = nullptr;
    /// get_comment() of the class when `inherits_comment` and it could be worked out without
    /// calling out (a str title or none): with what it was worked out from.
    py::object comment;
    py::object title;  ///< model_config's "title" entry it came from; empty where there was none
    py::object name;   ///< the class's __name__ it came from
    /// The `doc` property and get_doc are ConfigNode's own, read through object's attribute
    /// access: a dump's header is the class's __doc__ as comment lines.
    bool header_from_class = false;
    /// The blocks of `comment` built so far. They depend on the comment alone, so they live and
    /// go with it; filled in by walks under the GIL, like the header below.
    mutable std::vector<KeptBlocks> blocks;
    /// Where `header_from_class`: whether the header below was worked out yet, and the header
    /// (null where the class has no documentation).
    mutable bool header_known = false;
    mutable CommentBlock header;
};

using ClassFactsPtr = std::shared_ptr<const ClassFacts>;

/// The facts of `cls` kept from an earlier call, when nothing they depend on has changed since:
/// the class and its bases are untouched (the interpreter's type version), and its name and
/// the title entry of its model_config are the objects they were. Else null.
ClassFactsPtr kept_facts(py::handle cls);

/// Keeps `facts` for `cls` until the class changes or goes away. `version` is the class's
/// type version read before the facts were worked out (see type_version).
void keep_facts(py::handle cls, unsigned int version, ClassFactsPtr facts);

/// model_config's "title" entry of `cls` (empty where it has none), as a kept comment was
/// worked out from it; false when model_config is no plain dict (then no comment is kept).
bool comment_title(py::handle cls, py::object &title);

/// The members of ConfigNode that decide how a dump's comments are made, in this order.
inline constexpr const char *COMMENT_MEMBERS[] = {"_add_comment_in_yaml", "get_comment", "get_title", "get_doc", "doc"};

/// Keeps ConfigNode's COMMENT_MEMBERS as the class was defined with them (called once, when the
/// class is made), so that a member patched on ConfigNode later counts as another one.
void remember_comment_members(py::handle config_node);

/// ConfigNode's COMMENT_MEMBERS as it was defined with them; kept alive for the life of the process.
const std::vector<PyObject *> &defined_comment_members();

/// The type version of `cls`, assigned if need be; 0 where the class has none (nothing is kept then).
unsigned int type_version(py::handle cls);

}  // namespace morvane::node
