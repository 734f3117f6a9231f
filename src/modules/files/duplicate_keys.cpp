// Keys written twice in one mapping: YAML keeps the later value without a word, so each is a problem.
#include "modules/files/duplicate_keys.h"
#include "modules/files/problem_record.h"

#include <unordered_set>
#include <vector>

namespace morvane::files {
namespace {

// Only mappings and sequences go on the stack: a scalar holds no keys, so walking it would find
// nothing.
bool is_collection(DocumentPositions &positions, DocumentPositions::Node node) {
    NodeKind kind = positions.kind(node);
    return kind == NodeKind::Mapping || kind == NodeKind::Sequence;
}

}  // namespace

// Walks the document depth-first with an explicit stack; each pending node carries its path from
// the root, as a tuple of keys and item indices.
void duplicate_keys(DocumentPositions &positions, py::handle file_name, py::list &records) {
    struct Pending {
        DocumentPositions::Node node;
        py::tuple path;
    };
    std::vector<Pending> pending;
    if (positions.root()) pending.push_back({positions.root(), py::tuple()});
    std::unordered_set<DocumentPositions::Node> seen;
    while (!pending.empty()) {
        Pending current = std::move(pending.back());
        pending.pop_back();
        // A node reached again through an alias is skipped, so its duplicates are reported once.
        if (!seen.insert(current.node).second) continue;
        NodeKind kind = positions.kind(current.node);
        std::vector<Pending> children;
        if (kind == NodeKind::Mapping) {
            py::dict first_lines;
            for (auto &[entry, value] : positions.entries(current.node)) {
                // The path is built only when a record or a child needs it.
                auto path = [&] { return py::reinterpret_steal<py::tuple>(PySequence_Tuple((current.path + py::make_tuple(entry.key)).ptr())); };
                PyObject *earlier = PyDict_GetItemWithError(first_lines.ptr(), entry.key.ptr());
                if (!earlier && PyErr_Occurred()) {
                    PyErr_Clear();  // an unhashable key cannot be in a dict twice
                } else if (earlier) {
                    py::dict record = file_problem_record(
                        "duplicate_key",
                        py::str("Duplicate key {!r}: it replaces the same key at line {}").format(entry.key, py::handle(earlier)),
                        file_name, py::int_(entry.mark.line + 1), py::int_(entry.mark.column + 1));
                    record["loc"] = path();
                    // "path" holds the same tuple as "loc".
                    record["path"] = record["loc"];
                    records.append(record);
                } else {
                    first_lines[entry.key] = entry.mark.line + 1;
                }
                // A duplicate key's value is still walked, so problems inside both values are
                // found.
                if (is_collection(positions, value)) children.push_back({value, path()});
            }
        } else if (kind == NodeKind::Sequence) {
            Py_ssize_t index = 0;
            for (DocumentPositions::Node item : positions.items(current.node)) {
                if (is_collection(positions, item))
                    children.push_back({item, py::reinterpret_steal<py::tuple>(PySequence_Tuple((current.path + py::make_tuple(index)).ptr()))});
                ++index;
            }
        }
        // Children are pushed in reverse, so the first is popped first and records follow document
        // order.
        for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(std::move(*child));
    }
}

}  // namespace morvane::files
