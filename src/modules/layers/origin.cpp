// Origins: the one description of where a value came from, and the merged tree that keeps them.
#include "modules/layers/layers.h"

namespace morvane::layers {

// Gives one description of where a value came from, as text, as a Python Origin and in problem
// records, and keeps the merged tree of Nodes that records which layers contributed at each
// position. Text depends on the kind: a file gives name:line:column such as config.yaml:7:13
// (column only when asked for and nonzero, nothing after the name when line is 0), dotenv gives
// name:line, env, secret and override get a leading word, a caller's source gives its kind and
// name, and default gives just "default". Nodes are made lazily: child and item derive a node from
// the parent's located contributions, keeping only the layers that hold a value at the extended
// path, and replace_all marks the earlier history as replaced.
std::string Origin::text(bool with_column) const {
    if (kind == "file") {
        if (!line) return name;
        std::string out = name + ":" + std::to_string(line);
        return with_column && column ? out + ":" + std::to_string(column) : out;
    }
    if (kind == "dotenv") return line ? name + ":" + std::to_string(line) : name;
    if (kind == "env") return "env " + name;
    if (kind == "secret") return "secret " + name;
    if (kind == "override") return "--set " + name;
    // A source of the caller's own: its kind and name (`vault secret/app#password`).
    return kind == "default" || name.empty() ? kind : kind + " " + name;
}

py::object origin_object(const Origin &origin) {
    // Zero stands for an unknown line or column and becomes None; origin_from maps None back to 0.
    auto optional = [](long value) { return value ? py::object(py::int_(value)) : py::object(py::none()); };
    return import_from("morvane.layers", "Origin")(origin.kind, origin.name, optional(origin.line), optional(origin.column));
}

Origin origin_from(py::handle object) {
    Origin origin{object.attr("kind").cast<std::string>(), object.attr("name").cast<std::string>()};
    py::object line = object.attr("line"), column = object.attr("column");
    origin.line = line.is_none() ? 0 : line.cast<long>();
    origin.column = column.is_none() ? 0 : column.cast<long>();
    return origin;
}

py::object value_at(const Layer &layer, py::handle local) {
    // A contribution without a local path has no value to look up; the empty object tests false.
    if (local.is_none()) return py::object();
    py::object value = layer.data;
    for (py::handle step : local) {
        if (PyDict_Check(value.ptr())) {
            PyObject *found = PyDict_GetItemWithError(value.ptr(), step.ptr());
            if (!found) {
                if (PyErr_Occurred()) PyErr_Clear();  // an unhashable step names nothing
                return py::object();
            }
            value = py::reinterpret_borrow<py::object>(found);
        } else if (PyList_Check(value.ptr()) && PyLong_CheckExact(step.ptr())) {
            Py_ssize_t index = PyLong_AsSsize_t(step.ptr());
            if (index < 0 || index >= PyList_GET_SIZE(value.ptr())) {
                PyErr_Clear();
                return py::object();
            }
            value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), index));
        } else {
            return py::object();
        }
    }
    return value;
}

Origin origin_at(const Layer &layer, py::handle local, py::handle loc_rest, py::handle type, files::Location *where) {
    Origin origin = layer.origin;
    // A layer without positions (anything but a parsed document) keeps its own origin, without
    // line or column.
    if (!layer.positions || local.is_none()) return origin;
    py::list loc;
    // The full location is the layer's own prefix, then the path within the layer, then the
    // remaining validation steps.
    for (py::handle step : layer.within) loc.append(step);
    for (py::handle step : local) loc.append(step);
    for (py::handle step : loc_rest) loc.append(step);
    files::Location found = files::locate(*layer.positions, loc, type);
    origin.line = static_cast<long>(found.mark.line) + 1;
    origin.column = static_cast<long>(found.mark.column) + 1;
    if (where) *where = found;
    return origin;
}

std::unique_ptr<Node> Node::derived(const std::vector<Layer> &layers, py::handle step) const {
    auto node = std::make_unique<Node>();
    // Only contributions that have a local path are carried into the new node, each with its
    // replaced flag.
    for (std::size_t at : located_) {
        const Contribution &c = history[at];
        py::tuple local = extended(c.local, step);
        if (value_at(layers[c.layer], local)) {
            node->record(c.layer, local);
            node->history.back().replaced = c.replaced;
        }
    }
    return node;
}

void Node::record(std::size_t layer, py::object local) {
    // Contributions without a local path stay in history but are never used to derive children.
    if (!local.is_none()) located_.push_back(history.size());
    history.push_back({layer, std::move(local)});
}

void Node::replace_all() {
    // replaced_upto_ keeps its position, so a later call marks only what was recorded since the
    // previous one.
    for (; replaced_upto_ < history.size(); ++replaced_upto_) history[replaced_upto_].replaced = true;
    drop_children();
    items.clear();
}

void Node::drop_children() {
    children.clear();
    child_index_.clear();
}

Node *Node::child(const std::vector<Layer> &layers, py::handle key) {
    // A few children are compared in turn; many are found by their key's hash.
    constexpr std::size_t hashed_from = 8;
    // Below eight children each key is compared in turn; from eight on, a hash index is used.
    if (children.size() < hashed_from) {
        for (auto &entry : children) {
            int equal = PyObject_RichCompareBool(entry.first.ptr(), key.ptr(), Py_EQ);
            if (equal < 0) throw py::error_already_set();
            if (equal) return entry.second.get();
        }
    } else {
        // Children are only ever appended, so the index is extended just for entries added since
        // it was last built.
        for (std::size_t i = child_index_.size(); i < children.size(); ++i)
            child_index_.emplace(py::hash(children[i].first), i);
        auto [first, last] = child_index_.equal_range(py::hash(key));
        // Equal hashes do not prove equal keys, so every candidate is still compared with ==.
        for (auto found = first; found != last; ++found) {
            auto &entry = children[found->second];
            int equal = PyObject_RichCompareBool(entry.first.ptr(), key.ptr(), Py_EQ);
            if (equal < 0) throw py::error_already_set();
            if (equal) return entry.second.get();
        }
    }
    // A missing child is derived from this node's contributions and appended, so a later lookup
    // finds it.
    children.emplace_back(py::reinterpret_borrow<py::object>(key), derived(layers, key));
    return children.back().second.get();
}

Node *Node::item(const std::vector<Layer> &layers, py::handle list, Py_ssize_t index) {
    // The slots up to the index stay empty until each is requested.
    if (static_cast<std::size_t>(index) >= items.size()) items.resize(static_cast<std::size_t>(index) + 1);
    auto &slot = items[static_cast<std::size_t>(index)];
    if (!slot) slot = derived(layers, py::int_(index));
    return slot.get();
}

int Node::traverse(visitproc visit, void *arg) const {
    // Visits the Python objects the tree holds, the local paths and child keys, recursing into
    // children and items.
    for (const Contribution &c : history) Py_VISIT(c.local.ptr());
    for (const auto &entry : children) {
        Py_VISIT(entry.first.ptr());
        if (int failed = entry.second->traverse(visit, arg)) return failed;
    }
    for (const auto &item : items)
        if (item)
            if (int failed = item->traverse(visit, arg)) return failed;
    return 0;
}

py::dict problem_record(const char *type, const std::string &msg, const Origin &origin, py::handle loc,
                        py::handle input) {
    py::dict record;
    record["type"] = type;
    record["loc"] = loc;
    record["msg"] = msg;
    record["input"] = input;
    // File and line are reported for files and .env files alike; a column exists only for files.
    bool in_file = origin.kind == "file" || origin.kind == "dotenv";
    record["file"] = in_file ? py::object(py::str(origin.name)) : py::object(py::none());
    record["line"] = in_file && origin.line ? py::object(py::int_(origin.line)) : py::object(py::none());
    record["column"] = origin.kind == "file" && origin.column ? py::object(py::int_(origin.column)) : py::object(py::none());
    record["origin_kind"] = origin.kind;
    record["origin_name"] = origin.name;
    record["origin"] = origin.text();
    return record;
}

}  // namespace morvane::layers
