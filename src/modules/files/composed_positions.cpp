// Positions of documents that PyYAML composed: read from its nodes' start marks, with the places
// where aliases were used recorded by the composer as it met them.
#include "modules/files/positions.h"

#include "core/function/native_function.h"

#include <unordered_map>

namespace morvane::files {
namespace {

constexpr const char *MERGE_TAG = "tag:yaml.org,2002:merge";

Mark mark_of(py::handle yaml_mark) {
    return {yaml_mark.attr("line").cast<Py_ssize_t>(), yaml_mark.attr("column").cast<Py_ssize_t>()};
}

/// SafeLoader with a composer that notes each alias use: (parent node, index, alias mark) -> node,
/// the index being the key node of a mapping value or the position of a sequence item.
py::object recording_loader_type(const py::dict &alias_uses) {
    py::object safe_loader = import_from("yaml", "SafeLoader");
    py::object compose_node =
        FunctionBuilder("compose_node", "PositionLoader.compose_node", "morvane.files")
            .param("self")
            .param("parent")
            .param("index")
            .capture(safe_loader.attr("compose_node"))
            .capture(import_from("yaml.events", "AliasEvent"))
            .capture(alias_uses)
            .body([](const Args &a) -> py::object {
                const py::object &self = a["self"], &parent = a["parent"], &index = a["index"];
                py::object alias_mark = py::none();
                if (!parent.is_none() && truthy(self.attr("check_event")(a.captured(1))))
                    alias_mark = self.attr("peek_event")().attr("start_mark");
                py::object node = a.captured(0)(self, parent, index);
                if (!alias_mark.is_none()) a.captured(2)[py::make_tuple(parent, index)] = alias_mark;
                return node;
            })
            .build();
    py::dict members;
    members["compose_node"] = compose_node;
    members["__module__"] = "morvane.files";
    return py::module_::import("builtins").attr("type")("PositionLoader", py::make_tuple(safe_loader), members);
}

class ComposedPositions final : public DocumentPositions {
public:
    ComposedPositions(py::object loader, py::object root, py::dict alias_uses, py::dict own_pairs)
        : loader_(std::move(loader)), root_(std::move(root)), alias_uses_(std::move(alias_uses)),
          own_pairs_(std::move(own_pairs)) {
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
    // so the last pair with an equal key is the one that the built dict holds.
    Child value_of(Node mapping, py::handle key) override {
        py::handle node = handle(mapping);
        py::dict index = key_index(node);
        PyObject *found = PyDict_GetItemWithError(index.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred()) PyErr_Clear();  // an unhashable key names no entry
            return {};
        }
        py::object pair = node.attr("value")[py::reinterpret_borrow<py::object>(found)];
        py::object key_node = pair[py::int_(0)], value_node = pair[py::int_(1)];
        Child child;
        child.node = value_node.ptr();
        child.key = mark_of(key_node.attr("start_mark"));
        if (auto alias = alias_use(node, key_node)) {
            child.via = alias;
            child.anchor = start(child.node);
        } else if (auto merge = merge_key_of(node, key_node)) {
            child.via = merge;
            child.anchor = child.key;
            child.merged = true;
        }
        return child;
    }

    Child item_of(Node sequence, Py_ssize_t index) override {
        py::object items = handle(sequence).attr("value");
        if (!PyList_Check(items.ptr()) || index < 0 || index >= PyList_GET_SIZE(items.ptr())) return {};
        Child child;
        child.node = PyList_GET_ITEM(items.ptr(), index);
        if (auto alias = alias_use(handle(sequence), py::int_(index))) {
            child.via = alias;
            child.anchor = start(child.node);
        }
        return child;
    }

    std::vector<std::pair<Entry, Node>> entries(Node mapping) override {
        std::vector<std::pair<Entry, Node>> out;
        for (py::handle pair : own_pairs(handle(mapping))) {
            py::handle key_node = pair[py::int_(0)];
            if (is_merge_key(key_node)) continue;
            py::object key = build_key(key_node);
            if (!key) continue;
            out.push_back({{key, mark_of(key_node.attr("start_mark"))}, pair[py::int_(1)].ptr()});
        }
        return out;
    }

    std::vector<Node> items(Node sequence) override {
        std::vector<Node> out;
        for (py::handle item : handle(sequence).attr("value")) out.push_back(item.ptr());
        return out;
    }

    bool plain_text(Node node, std::string &text) override {
        py::handle object = handle(node);
        if (!is_instance(object, scalar_node_) || !object.attr("style").is_none()) return false;
        text = object.attr("value").cast<std::string>();
        return true;
    }

    int traverse(visitproc visit, void *arg) const override {
        for (const py::object *held : {&loader_, &root_, &scalar_node_, &mapping_node_, &sequence_node_}) Py_VISIT(held->ptr());
        for (const py::dict *held : {&alias_uses_, &own_pairs_, &key_indexes_}) Py_VISIT(held->ptr());
        return 0;
    }

private:
    static py::handle handle(Node node) { return py::handle(static_cast<PyObject *>(const_cast<void *>(node))); }

    /// The key as the loader builds it; null when it cannot be built.
    py::object build_key(py::handle key_node) {
        if (!is_instance(key_node, scalar_node_)) return {};
        try {
            return loader_.attr("construct_object")(key_node, "deep"_a = true);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            return {};
        }
    }

    /// Each key of a mapping node built once, mapped to the index of the last pair that holds it.
    py::dict key_index(py::handle node) {
        PyObject *cached = PyDict_GetItemWithError(key_indexes_.ptr(), node.ptr());
        if (cached) return py::reinterpret_borrow<py::dict>(cached);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::dict index;
        Py_ssize_t position = 0;
        for (py::handle pair : node.attr("value")) {
            py::object key = build_key(pair[py::int_(0)]);
            if (key && PyDict_SetItem(index.ptr(), key.ptr(), py::int_(position).ptr()) < 0) PyErr_Clear();
            ++position;
        }
        key_indexes_[node] = index;
        return index;
    }

    py::object own_pairs(py::handle node) {
        PyObject *own = PyDict_GetItemWithError(own_pairs_.ptr(), node.ptr());
        if (own) return py::reinterpret_borrow<py::object>(own);
        if (PyErr_Occurred()) throw py::error_already_set();
        return node.attr("value");
    }

    bool is_merge_key(py::handle key_node) {
        py::object tag = key_node.attr("tag");
        return PyUnicode_Check(tag.ptr()) && PyUnicode_CompareWithASCIIString(tag.ptr(), MERGE_TAG) == 0;
    }

    std::optional<Mark> alias_use(py::handle parent, py::handle index) {
        PyObject *mark = PyDict_GetItemWithError(alias_uses_.ptr(), py::make_tuple(parent, index).ptr());
        if (!mark && PyErr_Occurred()) throw py::error_already_set();
        if (!mark) return std::nullopt;
        return mark_of(mark);
    }

    /// The `<<` key of `mapping` when `key_node` came into it through a merge: the one whose
    /// mapping (or one of whose mappings) holds it, as PyYAML took its entries in; else the first.
    std::optional<Mark> merge_key_of(py::handle mapping, py::handle key_node) {
        std::optional<Mark> first, bringing;
        for (py::handle pair : own_pairs(mapping)) {
            py::handle key = pair[py::int_(0)];
            if (key.ptr() == key_node.ptr()) return std::nullopt;
            if (!is_merge_key(key)) continue;
            Mark mark = mark_of(key.attr("start_mark"));
            if (!first) first = mark;
            if (!bringing && merges_in(pair[py::int_(1)], key_node)) bringing = mark;
        }
        return bringing ? bringing : first;
    }

    /// Whether the value of a `<<` key, a mapping node or a sequence of them, holds `key_node`.
    bool merges_in(py::handle merged, py::handle key_node) {
        py::handle value = merged.attr("value");
        if (!PyList_Check(value.ptr())) return false;
        bool sequence = is_instance(merged, sequence_node_);
        for (py::handle item : value) {
            if (sequence) {
                if (is_instance(item, mapping_node_) && merges_in(item, key_node)) return true;
            } else if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2 &&
                       PyTuple_GET_ITEM(item.ptr(), 0) == key_node.ptr()) {
                return true;
            }
        }
        return false;
    }

    py::object loader_, root_;
    py::dict alias_uses_, own_pairs_, key_indexes_;
    py::object scalar_node_, mapping_node_, sequence_node_;
};

/// The pairs that each mapping node holds as written, before construction merges into it.
py::dict own_pairs_of(const py::object &root) {
    py::dict own;
    if (root.is_none()) return own;
    py::object mapping_node = import_from("yaml.nodes", "MappingNode");
    py::object collection_node = import_from("yaml.nodes", "CollectionNode");
    std::vector<py::object> pending{root};
    py::set seen;
    while (!pending.empty()) {
        py::object node = std::move(pending.back());
        pending.pop_back();
        if (seen.contains(node) || !is_instance(node, collection_node)) continue;
        seen.add(node);
        bool mapping = is_instance(node, mapping_node);
        if (mapping) own[node] = py::reinterpret_steal<py::list>(PySequence_List(node.attr("value").ptr()));  // a copy: construction merges into the original
        for (py::handle entry : node.attr("value")) {
            if (mapping) {
                pending.push_back(py::reinterpret_borrow<py::object>(entry[py::int_(0)]));
                pending.push_back(py::reinterpret_borrow<py::object>(entry[py::int_(1)]));
            } else {
                pending.push_back(py::reinterpret_borrow<py::object>(entry));
            }
        }
    }
    return own;
}

}  // namespace

std::unique_ptr<DocumentPositions> compose_with_positions(const py::object &stream, py::object &data) {
    py::dict alias_uses;
    py::object loader = recording_loader_type(alias_uses)(stream);
    try {
        py::object root;
        try {
            root = loader.attr("get_single_node")();
        } catch (py::error_already_set &error) {
            // The composer recurses once per level: a document nested past the interpreter's limit
            // is reported at the node where the limit was reached.
            if (!error.matches(PyExc_RecursionError)) throw;
            py::object mark = import_from("yaml.error", "Mark")(loader.attr("name"), loader.attr("index"),
                                                                loader.attr("line"), loader.attr("column"), py::none(),
                                                                py::none());
            py::object composer_error = import_from("yaml.composer", "ComposerError")(
                py::none(), py::none(), py::str("the document nests too deeply here: ") + py::str(error.value()), mark);
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(composer_error.ptr())), composer_error.ptr());
            throw py::error_already_set();
        }
        py::dict own = own_pairs_of(root);
        data = root.is_none() ? py::none() : loader.attr("construct_document")(root);
        auto positions = std::make_unique<ComposedPositions>(loader, root, alias_uses, own);
        loader.attr("dispose")();
        return positions;
    } catch (...) {
        loader.attr("dispose")();
        throw;
    }
}

}  // namespace morvane::files
