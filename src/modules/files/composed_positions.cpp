// Positions of documents that PyYAML composed: read from its nodes' start marks.
#include "modules/files/positions.h"

namespace morvane::files {
namespace {

Mark mark_of(py::handle yaml_mark) {
    return {yaml_mark.attr("line").cast<Py_ssize_t>(), yaml_mark.attr("column").cast<Py_ssize_t>()};
}

class ComposedPositions final : public DocumentPositions {
public:
    ComposedPositions(py::object loader, py::object root) : loader_(std::move(loader)), root_(std::move(root)) {
        py::module_ nodes = py::module_::import("yaml.nodes");
        scalar_node_ = nodes.attr("ScalarNode");
        mapping_node_ = nodes.attr("MappingNode");
        sequence_node_ = nodes.attr("SequenceNode");
    }

    Node root() override { return root_.is_none() ? nullptr : root_.ptr(); }

    NodeKind kind(Node node) override {
        py::handle object = handle(node);
        if (is_instance(object, mapping_node_)) return NodeKind::Mapping;
        if (is_instance(object, sequence_node_)) return NodeKind::Sequence;
        // The composer marks an empty value as a plain scalar that occupies no text.
        py::object start_mark = object.attr("start_mark"), end_mark = object.attr("end_mark");
        bool empty = is_instance(object, scalar_node_) && object.attr("style").is_none() &&
                     start_mark.attr("index").equal(end_mark.attr("index"));
        return empty ? NodeKind::EmptyScalar : NodeKind::Scalar;
    }

    Mark start(Node node) override { return mark_of(handle(node).attr("start_mark")); }

    // After construction, a mapping node's value holds its merged pairs first, then its own,
    // so the last matching pair is the one that the built dict holds.
    Child value_of(Node mapping, py::handle key) override {
        Child found;
        for (py::handle pair : handle(mapping).attr("value")) {
            py::handle key_node = pair[py::int_(0)];
            if (!is_instance(key_node, scalar_node_)) continue;
            py::object built;
            try {
                built = loader_.attr("construct_object")(key_node, "deep"_a = true);
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception)) throw;
                continue;
            }
            int equal = PyObject_RichCompareBool(built.ptr(), key.ptr(), Py_EQ);
            if (equal < 0) {
                PyErr_Clear();
                continue;
            }
            if (!equal) continue;
            py::object value_node = pair[py::int_(1)];
            found.node = value_node.ptr();
            found.key = mark_of(key_node.attr("start_mark"));
        }
        return found;
    }

    Child item_of(Node sequence, Py_ssize_t index) override {
        py::object items = handle(sequence).attr("value");
        if (!PyList_Check(items.ptr()) || index < 0 || index >= PyList_GET_SIZE(items.ptr())) return {};
        Child child;
        child.node = PyList_GET_ITEM(items.ptr(), index);
        return child;
    }

private:
    static py::handle handle(Node node) { return py::handle(static_cast<PyObject *>(const_cast<void *>(node))); }

    py::object loader_, root_;
    py::object scalar_node_, mapping_node_, sequence_node_;
};

}  // namespace

std::unique_ptr<DocumentPositions> composed_positions(py::object loader, py::object root) {
    return std::make_unique<ComposedPositions>(std::move(loader), std::move(root));
}

}  // namespace morvane::files
