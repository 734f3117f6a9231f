// The location rules: which written place a validation error points at.
#include "modules/files/positions.h"

namespace morvane::files {
namespace {

bool equals_text(py::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

}  // namespace

// The error's path (its location with union member tags left out) is followed through the
// document as far as it matches the written data.
//
// - A scalar is reported where its value starts; an empty value at its key.
// - A mapping or sequence is reported at the key that holds it, at the top of the file for
//   the document itself, and where it starts inside a sequence. A missing field therefore
//   points at the key of the mapping that lacks it.
// - An unknown key (`extra_forbidden`) and a dict key that fails validation (`[key]`) point
//   at the key itself.
// - Past an alias or a merge key, the value is written elsewhere: the problem is reported at
//   the first alias or merge key on the way, and the anchored value's place is kept in `anchor`.
Location locate(DocumentPositions &positions, py::handle path, py::handle type) {
    Location found;
    DocumentPositions::Node node = positions.root();
    if (!node) return found;
    std::optional<Mark> key;
    bool at_root = true, last_matched = true, key_itself = false;
    Py_ssize_t matched = 0, size = 0;
    for (py::handle item : path) {
        ++size;
        last_matched = false;
        key_itself = false;
        if (key && equals_text(item, "[key]")) {
            key_itself = last_matched = true;
            ++matched;
            continue;
        }
        NodeKind kind = positions.kind(node);
        DocumentPositions::Child child;
        if (kind == NodeKind::Mapping) {
            child = positions.value_of(node, item);
        } else if (kind == NodeKind::Sequence && PyLong_CheckExact(item.ptr())) {
            Py_ssize_t index = PyLong_AsSsize_t(item.ptr());
            if (index == -1 && PyErr_Occurred()) PyErr_Clear();
            else child = positions.item_of(node, index);
        }
        if (!child.node) continue;
        if (child.via && !found.via) {
            found.via = child.via;
            found.anchor = child.anchor;
            found.merged = child.merged;
        }
        key = kind == NodeKind::Mapping ? std::optional<Mark>(child.key) : std::nullopt;
        node = child.node;
        at_root = false;
        last_matched = true;
        ++matched;
    }
    found.node = node;
    found.reached = matched == size;
    if (key && (key_itself || (last_matched && equals_text(type, "extra_forbidden")))) found.mark = *key;
    else switch (positions.kind(node)) {
        case NodeKind::Scalar: found.mark = positions.start(node); break;
        case NodeKind::EmptyScalar: found.mark = key ? *key : positions.start(node); break;
        default: found.mark = key ? *key : at_root ? Mark{} : positions.start(node);
    }
    if (found.via) found.mark = *found.via;
    return found;
}

}  // namespace morvane::files
