// Where the values of a loaded YAML document were written, and where a validation problem is reported.
#pragma once

#include "core/function/py.h"

#include <memory>
#include <optional>
#include <vector>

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

    /// An entry written in a mapping itself (merged entries are not).
    struct Entry {
        py::object key;  // the key as built
        Mark mark;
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
    /// The entries written in a mapping node, in order, with their values' nodes; and the items of a sequence.
    virtual std::vector<std::pair<Entry, Node>> entries(Node mapping) = 0;
    virtual std::vector<Node> items(Node sequence) = 0;
    /// The text of a plain (unquoted, untagged) scalar node as written; false for any other node.
    virtual bool plain_text(Node node, std::string &text) = 0;
    /// Visits the Python objects the positions hold, for an owner that the collector tracks.
    virtual int traverse(visitproc visit, void *arg) const = 0;
};

/// `yaml.safe_load` of `stream` step by step, with the composed nodes kept for their marks and
/// every alias use recorded; `data` receives the document.
std::unique_ptr<DocumentPositions> compose_with_positions(const py::object &stream, py::object &data);

/// Loads `text` (a str, or bytes holding UTF-8) with the native loader, which records where every
/// node begins. Null (and `data` unset) when the document is outside the native loader's reach.
std::unique_ptr<DocumentPositions> load_recorded(const py::object &text, py::object &data);

/// `load_recorded` for a caller that seldom asks where a value was written: `text` is loaded
/// without recording, and kept; the native loader records it again the first time the positions
/// are asked for, into data that is thrown away, so a document that validates costs no more than
/// a plain load. Null (and `data` unset) when the document is outside the native loader's reach.
std::unique_ptr<DocumentPositions> load_deferred(const py::object &text, py::object &data);

/// Where a validation error is reported, given its `path` in the document (keys and indexes,
/// "[key]" after a dict key that itself failed) and error `type`; `via` receives the alias or
/// merge key crossed first and `anchor` where that value is written.
struct Location {
    Mark mark;
    std::optional<Mark> via;
    Mark anchor;
    bool merged = false;
    DocumentPositions::Node node = nullptr;  // the node the path reached, null when it reached none
    bool reached = false;                    // every item of the path was found in the document
};
Location locate(DocumentPositions &positions, py::handle path, py::handle type);

}  // namespace morvane::files
