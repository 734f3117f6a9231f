// Secret fields: found where the model's core schema holds a secret type, walked along the data
// so that files that do not validate are covered too.
#include "modules/edit/edit.h"

#include "core/load/loader.h"
#include "core/validation/secrets.h"

namespace morvane::edit {
namespace {

constexpr int MAX_DEPTH = 200;

bool set_value(py::handle value) {
    if (value.is_none()) return false;
    return !(PyUnicode_Check(value.ptr()) && py::len(value) == 0);
}

constexpr const char *MERGE_TAG = "tag:yaml.org,2002:merge";

/// Finds the nodes of a composed YAML document by the paths of the data it loads as.
class NodeFinder {
public:
    NodeFinder() {
        loader_ = import_from("yaml", "SafeLoader")("");
        mapping_ = import_from("yaml.nodes", "MappingNode");
        sequence_ = import_from("yaml.nodes", "SequenceNode");
        scalar_ = import_from("yaml.nodes", "ScalarNode");
    }

    /// The node at `path`, or an empty object when the path cannot be followed.
    py::object find(py::handle root, const py::tuple &path) {
        py::object node = py::reinterpret_borrow<py::object>(root);
        for (auto part : path) {
            node = child(node, part, 0);
            if (!node) return node;
        }
        return node;
    }

private:
    py::object child(py::handle node, py::handle part, int depth) {
        if (depth > MAX_DEPTH) return py::object();
        if (is_instance(node, sequence_)) {
            py::list items = node.attr("value");
            if (!PyLong_Check(part.ptr())) return py::object();
            long index = part.cast<long>();
            return index >= 0 && index < static_cast<long>(py::len(items)) ? py::object(items[index]) : py::object();
        }
        if (!is_instance(node, mapping_)) return py::object();
        std::vector<py::object> merged;
        for (auto pair : py::list(node.attr("value"))) {
            py::object key = pair[py::int_(0)];
            if (py::str(key.attr("tag")).cast<std::string>() == MERGE_TAG) {
                merged.push_back(pair[py::int_(1)]);
                continue;
            }
            if (!is_instance(key, scalar_)) continue;  // secrets sit under plain keys
            py::object value;
            try {
                value = loader_.attr("construct_object")(key, "deep"_a = true);
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_Exception)) throw;
                continue;  // a key that means nothing alone cannot be one of the path's keys
            }
            if (same_data(json_key(value), part)) return pair[py::int_(1)];
        }
        // Keys of the mapping itself come first; then those that `<<` merges in, in order.
        for (const py::object &source : merged) {
            std::vector<py::object> mappings;
            if (is_instance(source, sequence_))
                for (auto item : py::list(source.attr("value"))) mappings.push_back(py::reinterpret_borrow<py::object>(item));
            else
                mappings.push_back(source);
            for (const py::object &mapping : mappings) {
                py::object found = child(mapping, part, depth + 1);
                if (found) return found;
            }
        }
        return py::object();
    }

    py::object loader_, mapping_, sequence_, scalar_;
};

/// The line breaks (and the next line's indentation) that end a block scalar's span.
std::string trailing_breaks(const std::string &text) {
    size_t end = text.find_last_not_of(" \t\r\n");
    std::string tail = end == std::string::npos ? text : text.substr(end + 1);
    return tail.find('\n') == std::string::npos ? "" : tail;
}

}  // namespace

py::object secret_spans(const py::object &model, const py::str &text) {
    py::object root, data;
    py::list spans;
    try {
        data = safe_load_text(text);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
    py::object json = json_data(data);
    py::object paths = secret_paths(model, json);
    if (!py::len(paths)) return spans;  // nothing to find: the text need not be composed
    try {
        root = import_from("yaml", "compose")(text, "Loader"_a = import_from("yaml", "SafeLoader"));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
    if (root.is_none()) return spans;
    py::object scalar = import_from("yaml.nodes", "ScalarNode");
    NodeFinder finder;
    py::set seen;
    for (auto item : paths) {
        auto path = py::reinterpret_borrow<py::tuple>(item);
        py::object value = yaml::DataPath::of(path).value_in(json);
        if (!value || !set_value(value) || PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) continue;
        py::object node = finder.find(root, path);
        if (!node || !is_instance(node, scalar)) return py::none();
        py::int_ start = node.attr("start_mark").attr("index");
        if (seen.contains(start)) continue;  // an anchored value and its aliases
        seen.add(start);
        spans.append(py::make_tuple(start, node.attr("end_mark").attr("index"), path, value));
    }
    spans.attr("sort")();
    return spans;
}

py::str replace_spans(const py::str &text, const py::list &spans, const py::list &replacements) {
    py::list pieces;
    py::object at = py::int_(0);
    for (size_t i = 0; i < py::len(spans); ++i) {
        py::object start = spans[i].attr("__getitem__")(0), end = spans[i].attr("__getitem__")(1);
        pieces.append(text[py::slice(at, start, py::none())]);
        std::string old = py::str(text[py::slice(start, end, py::none())]).cast<std::string>();
        std::string replacement = py::str(replacements[i]).cast<std::string>();
        std::string breaks = trailing_breaks(old);
        at = end;
        if (breaks.empty()) {
            // The blanks before a comment that follows would tell the secret's length (editors
            // keep comments in their column): they become two spaces.
            py::str rest = text[py::slice(end, py::none(), py::none())];
            py::str comment = rest.attr("lstrip")(" \t");
            size_t blanks = py::len(rest) - py::len(comment);
            if (blanks && truthy(comment.attr("startswith")("#"))) {
                replacement += "  ";
                at = py::int_(end.cast<size_t>() + blanks);
            }
        }
        pieces.append(py::str(replacement + breaks));
    }
    pieces.append(text[py::slice(at, py::none(), py::none())]);
    return py::str("").attr("join")(pieces);
}

py::set secret_paths(const py::object &model, py::handle data) {
    py::set found;
    validation::ModelStructure(model).find_secret_paths(data, found);
    return found;
}

py::object masked(const py::object &model, py::handle data) {
    return validation::masked(validation::ModelStructure(model), data);
}

void check_no_mask_written(const py::object &model, py::handle written, py::handle original) {
    py::object as_json = json_data(written);
    py::str mask(MASK);
    for (auto item : secret_paths(model, as_json)) {
        auto path = py::reinterpret_borrow<py::tuple>(item);
        py::object value = yaml::DataPath::of(path).value_in(as_json);
        if (!value || !same_data(value, mask)) continue;
        py::object before = original.is_none() ? py::object() : yaml::DataPath::of(path).value_in(json_data(original));
        if (before && same_data(before, mask)) continue;  // the file itself holds this text
        refuse(422, "The secret at " + yaml::DataPath::text_of(path) +
                        " shows only its mask, and the file holds no value to keep for it; type the secret to save.");
    }
}

}  // namespace morvane::edit
