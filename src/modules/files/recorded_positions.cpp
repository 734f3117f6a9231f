// Positions of documents that the native loader built: recorded while it built them.
#include "modules/files/positions.h"

#include "core/load/loader.h"

#include <algorithm>
#include <vector>

namespace morvane::files {
namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

/// One node; its children (items, or a mapping's key and value nodes in turn) are linked, so
/// that recording a node allocates nothing of its own.
struct RecordedNode {
    NodeKind kind;
    std::size_t start;  // byte offset into the text
    std::size_t first_child = NONE, last_child = NONE, next_sibling = NONE;
    std::size_t count = 0;     // children
    std::size_t last_key = NONE;  // a mapping's latest key node
    py::object key;            // on a key node: the key as built
    py::object index;          // on a mapping: key -> key node, built on the first look-up
};

class RecordedPositions final : public DocumentPositions, public NodeRecorder {
public:
    /// `text` is a str, or bytes holding UTF-8.
    explicit RecordedPositions(py::object text) : text_(std::move(text)) {
        if (PyBytes_Check(text_.ptr())) {
            utf8_ = std::string_view(PyBytes_AS_STRING(text_.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(text_.ptr())));
            return;
        }
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(text_.ptr(), &size);
        if (!utf8) throw py::error_already_set();
        utf8_ = std::string_view(utf8, static_cast<std::size_t>(size));
    }

    std::string_view text() const { return utf8_; }

    /// Room for the nodes a configuration of this size usually has, so that recording seldom moves them.
    void reserve() { nodes_.reserve(utf8_.size() / 12 + 16); }

    // NodeRecorder
    void scalar(std::size_t start, bool empty) override { add(empty ? NodeKind::EmptyScalar : NodeKind::Scalar, start); }
    void begin_collection(bool mapping, std::size_t start) override {
        open_.push_back(add(mapping ? NodeKind::Mapping : NodeKind::Sequence, start));
    }
    void end_collection() override { open_.pop_back(); }
    void entry(const py::object &key) override { nodes_[nodes_[open_.back()].last_key].key = key; }

    // DocumentPositions
    Node root() override { return nodes_.empty() ? nullptr : &nodes_.front(); }
    NodeKind kind(Node node) override { return recorded(node).kind; }
    Mark start(Node node) override { return mark_at(recorded(node).start); }

    // Later duplicates replace the value in the dict, so the last equal key is the one that counts.
    Child value_of(Node mapping, py::handle key) override {
        RecordedNode &node = recorded(mapping);
        if (!node.index) {
            // Every key indexed once, so that finding many keys costs one look-up each.
            py::dict index;
            for (std::size_t key = node.first_child; key != NONE; key = nodes_[nodes_[key].next_sibling].next_sibling)
                if (PyDict_SetItem(index.ptr(), nodes_[key].key.ptr(), py::int_(key).ptr()) < 0) PyErr_Clear();
            node.index = index;
        }
        PyObject *found = PyDict_GetItemWithError(node.index.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred()) PyErr_Clear();  // an unhashable key names no entry
            return {};
        }
        auto key_node = PyLong_AsSize_t(found);
        Child child;
        child.node = &nodes_[nodes_[key_node].next_sibling];
        child.key = mark_at(nodes_[key_node].start);
        return child;
    }

    Child item_of(Node sequence, Py_ssize_t index) override {
        const RecordedNode &node = recorded(sequence);
        if (index < 0 || static_cast<std::size_t>(index) >= node.count) return {};
        std::size_t item = node.first_child;
        for (Py_ssize_t i = 0; i < index; ++i) item = nodes_[item].next_sibling;
        Child child;
        child.node = &nodes_[item];
        return child;
    }

    std::vector<std::pair<Entry, Node>> entries(Node mapping) override {
        std::vector<std::pair<Entry, Node>> out;
        for (std::size_t key = recorded(mapping).first_child; key != NONE; key = nodes_[nodes_[key].next_sibling].next_sibling)
            out.push_back({{nodes_[key].key, mark_at(nodes_[key].start)}, &nodes_[nodes_[key].next_sibling]});
        return out;
    }

    std::vector<Node> items(Node sequence) override {
        std::vector<Node> out;
        for (std::size_t item = recorded(sequence).first_child; item != NONE; item = nodes_[item].next_sibling)
            out.push_back(&nodes_[item]);
        return out;
    }

    // A plain scalar ends at a comment, at the end of its line, or, in flow collections, at an
    // indicator; the implicitly typed ones (booleans, numbers, dates, null) hold none of these.
    bool plain_text(Node node, std::string &text) override {
        const RecordedNode &scalar = recorded(node);
        if (scalar.kind != NodeKind::Scalar || scalar.start >= utf8_.size()) return false;
        char first = utf8_[scalar.start];
        if (first == '\'' || first == '"' || first == '|' || first == '>' || first == '!' || first == '&' || first == '*')
            return false;
        std::size_t end = scalar.start;
        while (end < utf8_.size() && utf8_[end] != '\n' && utf8_[end] != ',' && utf8_[end] != ']' && utf8_[end] != '}' &&
               !(utf8_[end] == '#' && end > scalar.start && utf8_[end - 1] == ' ') &&
               !(utf8_[end] == ':' && (end + 1 == utf8_.size() || utf8_[end + 1] == ' ' || utf8_[end + 1] == '\n')))
            ++end;
        while (end > scalar.start && (utf8_[end - 1] == ' ' || utf8_[end - 1] == '\t' || utf8_[end - 1] == '\r')) --end;
        text.assign(utf8_.substr(scalar.start, end - scalar.start));
        return true;
    }

    int traverse(visitproc visit, void *arg) const override {
        Py_VISIT(text_.ptr());
        for (const RecordedNode &node : nodes_) {
            Py_VISIT(node.key.ptr());
            Py_VISIT(node.index.ptr());
        }
        return 0;
    }

private:
    std::size_t add(NodeKind kind, std::size_t start) {
        std::size_t index = nodes_.size();
        nodes_.push_back(RecordedNode{kind, start});
        if (!open_.empty()) {
            RecordedNode &parent = nodes_[open_.back()];
            if (parent.last_child == NONE) parent.first_child = index;
            else nodes_[parent.last_child].next_sibling = index;
            parent.last_child = index;
            if (parent.kind == NodeKind::Mapping && parent.count % 2 == 0) parent.last_key = index;
            ++parent.count;
        }
        return index;
    }

    static RecordedNode &recorded(Node node) { return *static_cast<RecordedNode *>(const_cast<void *>(node)); }

    // PyYAML's columns count characters, leaving out byte order marks; the loader's text
    // has "\n" as its only line break.
    Mark mark_at(std::size_t offset) {
        if (line_starts_.empty()) {
            line_starts_.push_back(0);
            for (std::size_t i = 0; i < utf8_.size(); ++i)
                if (utf8_[i] == '\n') line_starts_.push_back(i + 1);
        }
        auto line = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) - line_starts_.begin() - 1;
        Mark mark{static_cast<Py_ssize_t>(line), 0};
        for (std::size_t i = line_starts_[static_cast<std::size_t>(line)]; i < offset && i < utf8_.size(); ++i) {
            auto c = static_cast<unsigned char>(utf8_[i]);
            if ((c & 0xC0) == 0x80) continue;
            bool bom = c == 0xEF && utf8_.compare(i, 3, "\xEF\xBB\xBF") == 0;
            if (!bom) ++mark.column;
        }
        return mark;
    }

    py::object text_;
    std::string_view utf8_;
    std::vector<RecordedNode> nodes_;
    std::vector<std::size_t> open_;
    std::vector<std::size_t> line_starts_;
};

}  // namespace

std::unique_ptr<DocumentPositions> load_recorded(const py::object &text, py::object &data) {
    auto positions = std::make_unique<RecordedPositions>(text);
    positions->reserve();
    bool handled = false;
    data = load_yaml(positions->text(), handled, *positions);
    if (!handled) return nullptr;
    return positions;
}

}  // namespace morvane::files
