// Where the values of a loaded YAML document were written, and where a validation problem is reported.
#pragma once

#include "core/function/py.h"

#include <memory>
#include <optional>

namespace morvane::files {

/// A place in the text, counted from zero as PyYAML's marks count.
struct Mark {
    Py_ssize_t line = 0;
    Py_ssize_t column = 0;
};

enum class NodeKind { Scalar, EmptyScalar, Mapping, Sequence };

/// The positions of one document's nodes, whichever parser recorded them. Nodes are opaque
/// handles owned by the object that hands them out; null means "none".
///
/// A value written once and used again through an alias (`*name`) is one node; the place of
/// each use is recorded on the edge from the parent to it: a mapping value or sequence item
/// brought in by an alias records the alias's mark (`via`) and the anchored node's own mark
/// (`anchor`); a mapping entry brought in by a merge key records the `<<` key's mark (`via`)
/// and the mark of the merged key in the anchored mapping (`anchor`). A recorder that builds
/// aliases natively records the same two marks for each use.
class DocumentPositions {
public:
    using Node = const void *;

    /// A node reached from its parent.
    struct Child {
        Node node = nullptr;
        Mark key;                    // a mapping value's key
        std::optional<Mark> via;     // the alias or merge key that brought the value here
        Mark anchor;                 // with `via`: where the value brought in is written
        bool merged = false;         // `via` is a merge key
    };

    virtual ~DocumentPositions() = default;
    /// The document's top node; null for an empty document.
    virtual Node root() = 0;
    virtual NodeKind kind(Node node) = 0;
    /// Where the node's value starts.
    virtual Mark start(Node node) = 0;
    /// The value of `key` in a mapping node, as a dict built from it holds it (the last of
    /// duplicate keys wins).
    virtual Child value_of(Node mapping, py::handle key) = 0;
    /// Item `index` of a sequence node.
    virtual Child item_of(Node sequence, Py_ssize_t index) = 0;
};

/// Positions read from the nodes that PyYAML's composer built for the document (`root` may be
/// None); `loader` is the loader that composed and constructed them, used to build keys.
std::unique_ptr<DocumentPositions> composed_positions(py::object loader, py::object root);

/// Loads `text` with the native loader, which records where every node begins. Null (and `data`
/// unset) when the document is outside the native loader's reach.
std::unique_ptr<DocumentPositions> load_recorded(const py::str &text, py::object &data);

/// Where a validation error with this `loc` and error `type` is reported.
Mark locate(DocumentPositions &positions, py::handle loc, py::handle type);

}  // namespace morvane::files
