// The location rules: which written place a validation error points at.
#include "modules/files/positions.h"

#include <optional>

namespace morvane::files {
namespace {

bool equals_text(py::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

}  // namespace

// The error's `loc` is followed through the document as far as it matches the written data.
// Entries that name no key or item (pydantic's union member tags) are passed over.
//
// - A scalar is reported where its value starts; an empty value at its key.
// - A mapping or sequence is reported at the key that holds it, at the top of the file for
//   the document itself, and where it starts inside a sequence. A missing field therefore
//   points at the key of the mapping that lacks it.
// - An unknown key (`extra_forbidden`) and a dict key that fails validation (`[key]`) point
//   at the key itself.
Mark locate(DocumentPositions &positions, py::handle loc, py::handle type) {
    DocumentPositions::Node node = positions.root();
    if (!node) return {};
    std::optional<Mark> key;
    bool at_root = true, last_matched = true, key_itself = false;
    for (py::handle item : loc) {
        last_matched = false;
        key_itself = false;
        NodeKind kind = positions.kind(node);
        if (kind == NodeKind::Mapping) {
            if (auto child = positions.value_of(node, item); child.node) {
                node = child.node;
                key = child.key;
                at_root = false;
                last_matched = true;
                continue;
            }
        } else if (kind == NodeKind::Sequence && PyLong_CheckExact(item.ptr())) {
            Py_ssize_t index = PyLong_AsSsize_t(item.ptr());
            if (index == -1 && PyErr_Occurred()) PyErr_Clear();
            else if (auto child = positions.item_of(node, index); child.node) {
                node = child.node;
                key.reset();
                at_root = false;
                last_matched = true;
                continue;
            }
        }
        if (key && equals_text(item, "[key]")) key_itself = last_matched = true;
    }
    if (key && (key_itself || (last_matched && equals_text(type, "extra_forbidden")))) return *key;
    switch (positions.kind(node)) {
        case NodeKind::Scalar: return positions.start(node);
        case NodeKind::EmptyScalar: return key ? *key : positions.start(node);
        default: return key ? *key : at_root ? Mark{} : positions.start(node);
    }
}

}  // namespace morvane::files
