// Positions of documents that the native loader built: recorded while it built them.
#include "modules/files/positions.h"

#include "core/load/loader.h"
#include "core/yaml/py_text.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace morvane::files {
namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

/// The UTF-8 bytes of a document's `text`, a str or bytes holding UTF-8, for as long as `text` lives.
std::string_view document_bytes(const py::object &text) {
    if (PyBytes_Check(text.ptr()))
        return std::string_view(PyBytes_AS_STRING(text.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(text.ptr())));
    return yaml::utf8_view(text);
}

struct RecordedNode {
    NodeKind kind = NodeKind::Scalar;
    std::size_t start = 0;              // byte offset into the text
    std::vector<std::size_t> children;  // items; for a mapping, key and value nodes in turn
    std::vector<std::size_t> aliases;   // by child, where the alias that brought it is written, or NONE;
                                        // as long as the last child that an alias brought
    py::object key;                     // on a mapping's key node: the key as built
    std::vector<std::size_t> merged;    // mappings merged in, in the order they apply (later ones win)
    std::size_t merge_key = NONE;       // where the mapping's first `<<` is written
    py::object index;                   // a mapping's key -> entry, built on the first look-up
    std::size_t plain_offset = NONE;    // a plain scalar's text, as the loader read it
    std::size_t plain_length = 0;
};

class RecordedPositions final : public DocumentPositions, public NodeRecorder {
public:
    /// `text` is a str, or bytes holding UTF-8.
    explicit RecordedPositions(py::object text) : text_(std::move(text)), utf8_(document_bytes(text_)) {}

    std::string_view text() const { return utf8_; }

    /// Room for the nodes a configuration of this size usually has, so that recording seldom moves them.
    void reserve() { nodes_.reserve(utf8_.size() / 12 + 16); }

    // NodeRecorder
    void scalar(std::size_t start, bool empty) override {
        add(empty ? NodeKind::EmptyScalar : NodeKind::Scalar, start);
    }
    void begin_collection(bool mapping, std::size_t start) override {
        open_.push_back(add(mapping ? NodeKind::Mapping : NodeKind::Sequence, start));
    }
    void plain(std::size_t offset, std::size_t length) override {
        nodes_.back().plain_offset = offset;
        nodes_.back().plain_length = length;
    }
    void end_collection() override { open_.pop_back(); }
    void entry(const py::object &key) override {
        const RecordedNode &mapping = nodes_[open_.back()];
        nodes_[mapping.children[mapping.children.size() - 2]].key = key;
    }
    void anchor(std::size_t anchor) override {
        if (anchored_.size() <= anchor) anchored_.resize(anchor + 1, NONE);
        anchored_[anchor] = nodes_.size() - 1;
    }
    void alias(std::size_t start, std::size_t anchor) override { adopt(anchored_[anchor], start); }
    void merge() override {
        RecordedNode &mapping = nodes_[open_.back()];
        std::size_t key = mapping.children[mapping.children.size() - 2], value = mapping.children.back();
        mapping.children.resize(mapping.children.size() - 2);
        if (mapping.aliases.size() > mapping.children.size()) mapping.aliases.resize(mapping.children.size());
        if (mapping.merge_key == NONE) mapping.merge_key = nodes_[key].start;
        // The same anchored mapping merged again brings nothing new.
        auto take_in = [&mapping](std::size_t source) {
            if (std::find(mapping.merged.begin(), mapping.merged.end(), source) == mapping.merged.end())
                mapping.merged.push_back(source);
        };
        if (nodes_[value].kind == NodeKind::Mapping) {
            take_in(value);
        } else {
            const std::vector<std::size_t> &sources = nodes_[value].children;
            for (auto source = sources.rbegin(); source != sources.rend(); ++source) take_in(*source);
        }
    }

    // DocumentPositions
    Node root() override { return nodes_.empty() ? nullptr : &nodes_.front(); }
    NodeKind kind(Node node) override { return recorded(node).kind; }
    Mark start(Node node) override { return mark_at(recorded(node).start); }

    // Later duplicates replace the value in the dict, so the last matching key is the one that
    // counts; the mapping's own entries win over merged ones, and later merges over earlier ones.
    Child value_of(Node mapping, py::handle key) override {
        std::vector<bool> searched;
        return value_in(recorded(mapping), key, searched);
    }

    Child item_of(Node sequence, Py_ssize_t index) override {
        const RecordedNode &node = recorded(sequence);
        if (index < 0 || static_cast<std::size_t>(index) >= node.children.size()) return {};
        return reached(node, static_cast<std::size_t>(index));
    }

    std::vector<std::pair<Entry, Node>> entries(Node mapping) override {
        const RecordedNode &node = recorded(mapping);
        std::vector<std::pair<Entry, Node>> out;
        for (std::size_t entry = 0; entry < node.children.size() / 2; ++entry)
            out.push_back({{key_of(node, entry), mark_at(nodes_[node.children[2 * entry]].start)},
                           &nodes_[node.children[2 * entry + 1]]});
        return out;
    }

    std::vector<Node> items(Node sequence) override {
        std::vector<Node> out;
        for (std::size_t child : recorded(sequence).children) out.push_back(&nodes_[child]);
        return out;
    }

    bool plain_text(Node node, std::string &text) override {
        const RecordedNode &scalar = recorded(node);
        if (scalar.plain_offset == NONE) return false;
        text.assign(utf8_.substr(scalar.plain_offset, scalar.plain_length));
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
        RecordedNode &node = nodes_.emplace_back();
        node.kind = kind;
        node.start = start;
        std::size_t index = nodes_.size() - 1;
        adopt(index, NONE);
        return index;
    }

    /// Makes node `index` the next child of the open collection, brought there by an alias at `alias`.
    void adopt(std::size_t index, std::size_t alias) {
        if (open_.empty()) return;
        RecordedNode &parent = nodes_[open_.back()];
        parent.children.push_back(index);
        if (alias == NONE) return;
        parent.aliases.resize(parent.children.size() - 1, NONE);
        parent.aliases.push_back(alias);
    }

    const py::object &key_of(const RecordedNode &mapping, std::size_t entry) const {
        return nodes_[mapping.children[2 * entry]].key;
    }

    /// The last entry of `node` whose key equals `key`, as the dict built from it compares keys;
    /// NONE if there is none. Every key is indexed once, so that finding many keys costs one
    /// look-up each.
    std::size_t entry_of(const RecordedNode &node, py::handle key) {
        if (!node.index) {
            py::dict index;
            for (std::size_t entry = 0; entry < node.children.size() / 2; ++entry)
                if (PyDict_SetItem(index.ptr(), key_of(node, entry).ptr(), py::int_(entry).ptr()) < 0) PyErr_Clear();
            const_cast<RecordedNode &>(node).index = std::move(index);
        }
        PyObject *found = PyDict_GetItemWithError(node.index.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred()) PyErr_Clear();  // an unhashable key names no entry
            return NONE;
        }
        return PyLong_AsSize_t(found);
    }

    /// The value of `key` in `node` or in the mappings merged into it, each searched once: mappings
    /// merged along many paths (an alias bomb of merge keys) are not searched along each.
    Child value_in(const RecordedNode &node, py::handle key, std::vector<bool> &searched) {
        if (std::size_t entry = entry_of(node, key); entry != NONE) {
            Child child = reached(node, 2 * entry + 1);
            child.key = mark_at(nodes_[node.children[2 * entry]].start);
            return child;
        }
        if (!node.merged.empty() && searched.empty()) searched.resize(nodes_.size());
        for (auto source = node.merged.rbegin(); source != node.merged.rend(); ++source) {
            if (searched[*source]) continue;
            searched[*source] = true;
            Child child = value_in(nodes_[*source], key, searched);
            if (!child.node) continue;
            child.via = mark_at(node.merge_key);
            child.anchor = child.key;
            child.merged = true;
            return child;
        }
        return {};
    }

    /// Child `slot` of `parent`, with the alias that brought it there.
    Child reached(const RecordedNode &parent, std::size_t slot) {
        Child child;
        child.node = &nodes_[parent.children[slot]];
        if (slot < parent.aliases.size() && parent.aliases[slot] != NONE) {
            child.via = mark_at(parent.aliases[slot]);
            child.anchor = mark_at(nodes_[parent.children[slot]].start);
        }
        return child;
    }

    static const RecordedNode &recorded(Node node) { return *static_cast<const RecordedNode *>(node); }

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
    std::vector<std::size_t> anchored_;  // by anchor number: the node that carries it
};

/// The positions of a document loaded without recording, recorded from its text when first asked for.
class DeferredPositions final : public DocumentPositions {
public:
    explicit DeferredPositions(py::object text) : text_(std::move(text)) {}

    Node root() override { return recorded().root(); }
    NodeKind kind(Node node) override { return recorded().kind(node); }
    Mark start(Node node) override { return recorded().start(node); }
    Child value_of(Node mapping, py::handle key) override { return recorded().value_of(mapping, key); }
    Child item_of(Node sequence, Py_ssize_t index) override { return recorded().item_of(sequence, index); }
    std::vector<std::pair<Entry, Node>> entries(Node mapping) override { return recorded().entries(mapping); }
    std::vector<Node> items(Node sequence) override { return recorded().items(sequence); }
    bool plain_text(Node node, std::string &text) override { return recorded().plain_text(node, text); }

    int traverse(visitproc visit, void *arg) const override {
        Py_VISIT(text_.ptr());
        return recorded_ ? recorded_->traverse(visit, arg) : 0;
    }

private:
    DocumentPositions &recorded() {
        if (!recorded_) {
            py::object data;
            std::unique_ptr<DocumentPositions> made = load_recorded(text_, data);
            // The loader built this very text before; it reads it the same way every time.
            if (!made) throw std::logic_error("a document that loaded natively did not load again");
            // Another thread may have recorded it while the loader's setup ran Python code: the
            // positions first kept stay, since nodes already handed out point into them.
            if (!recorded_) recorded_ = std::move(made);
        }
        return *recorded_;
    }

    py::object text_;
    std::unique_ptr<DocumentPositions> recorded_;
};

}  // namespace

std::unique_ptr<DocumentPositions> load_deferred(const py::object &text, py::object &data) {
    bool handled = false;
    py::object built = load_yaml(document_bytes(text), handled);
    if (!handled) return nullptr;
    data = std::move(built);
    return std::make_unique<DeferredPositions>(text);
}

std::unique_ptr<DocumentPositions> load_recorded(const py::object &text, py::object &data) {
    auto positions = std::make_unique<RecordedPositions>(text);
    positions->reserve();
    bool handled = false;
    data = load_yaml(positions->text(), handled, *positions);
    if (!handled) return nullptr;
    return positions;
}

}  // namespace morvane::files
