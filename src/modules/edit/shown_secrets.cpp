// Secret fields: found where the model's core schema holds a secret type, walked along the data
// so that files that do not validate are covered too.
#include "modules/edit/edit.h"

#include "core/load/loader.h"
#include "core/validation/secrets.h"

#include <algorithm>

namespace morvane::edit {
namespace {

constexpr int MAX_DEPTH = 200;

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

    /// The node at `path`, or an empty object when the path cannot be followed; `key` becomes the
    /// key node of its last step (None for a list item or the root).
    py::object find(py::handle root, const py::tuple &path, py::object &key) {
        py::object node = py::reinterpret_borrow<py::object>(root);
        key = py::none();
        for (auto part : path) {
            key = py::none();
            node = child(node, part, 0, key);
            if (!node) return node;
        }
        return node;
    }

private:
    py::object child(py::handle node, py::handle part, int depth, py::object &key_node) {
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
            if (same_data(json_key(value), part)) {
                key_node = key;
                return pair[py::int_(1)];
            }
        }
        // Keys of the mapping itself come first; then those that `<<` merges in, in order.
        for (const py::object &source : merged) {
            std::vector<py::object> mappings;
            if (is_instance(source, sequence_))
                for (auto item : py::list(source.attr("value"))) mappings.push_back(py::reinterpret_borrow<py::object>(item));
            else
                mappings.push_back(source);
            for (const py::object &mapping : mappings) {
                py::object found = child(mapping, part, depth + 1, key_node);
                if (found) return found;
            }
        }
        return py::object();
    }

    py::object loader_, mapping_, sequence_, scalar_;
};

/// Where each value's text is, as a span (start, end, lead) to replace with the mask or a blank.
class SpanReader {
public:
    explicit SpanReader(const py::str &text) : text_(text) {
        scalar_ = import_from("yaml.nodes", "ScalarNode");
        py::module_ re = py::module_::import("re");
        // The separator after a key when a block collection starts on the next lines.
        colon_ = re.attr("compile")("[ \\t]*:");
        anchor_ = re.attr("compile")("[\\s:]*(?:![^\\s]*\\s+)?(&[^\\s,\\[\\]{}]+)");
    }

    /// The span of `node`, the value of `key` (None for a list item): its own text, or for a block
    /// collection from the key's colon to the end of its last entry; the anchor stays, so that
    /// the text's aliases still find it.
    py::tuple span_of(const py::object &node, const py::object &key) {
        long start = index(node.attr("start_mark")), end = index(node.attr("end_mark"));
        std::string lead;
        bool block_collection = !is_instance(node, scalar_) && !truthy(node.attr("flow_style"));
        if (block_collection) {
            end = std::max(start, content_end(node, start, end));
            if (!key.is_none()) {
                long key_end = index(key.attr("end_mark"));
                if (truthy(colon_.attr("match")(text_, key_end)) && key_end < start) {
                    start = key_end;
                    lead = ": ";
                }
            }
        }
        py::object anchor = anchor_.attr("match")(text_[py::slice(start, end, 1)]);
        if (!anchor.is_none()) lead += anchor.attr("group")(1).cast<std::string>() + " ";
        return py::make_tuple(start, end, lead);
    }

private:
    static long index(py::handle mark) { return mark.attr("index").cast<long>(); }

    /// Where a block collection's own text ends: its end mark lies at the next token, after the
    /// blank and comment lines that follow its last entry.
    long content_end(const py::object &node, long start, long end) {
        std::string text = py::str(text_[py::slice(start, end, 1)]).cast<std::string>();
        size_t kept = text.size();
        for (;;) {
            size_t last = kept == 0 ? std::string::npos : text.find_last_not_of(" \t\r\n", kept - 1);
            if (last == std::string::npos) return start;
            kept = last + 1;
            size_t line = text.rfind('\n', last);
            size_t first = text.find_first_not_of(" \t", line == std::string::npos ? 0 : line + 1);
            if (line == std::string::npos || text[first] != '#') break;
            kept = line;  // a comment line after the last entry
        }
        // A block scalar's line may start with '#' too: no span ends inside one of its values.
        long latest = start + static_cast<long>(py::len(py::str(text.substr(0, kept))));
        py::set visited;
        latest_value_end(node, start, latest, visited, 0);
        return std::min(latest, end);
    }

    void latest_value_end(const py::object &node, long start, long &latest, py::set &visited, int depth) {
        if (depth > 200 || visited.contains(py::int_(reinterpret_cast<std::uintptr_t>(node.ptr())))) return;
        visited.add(py::int_(reinterpret_cast<std::uintptr_t>(node.ptr())));
        if (index(node.attr("start_mark")) < start) return;  // an alias of a value written before
        if (is_instance(node, scalar_) || truthy(node.attr("flow_style"))) {
            latest = std::max(latest, index(node.attr("end_mark")));
            return;
        }
        for (py::handle item : py::list(node.attr("value"))) {
            if (PyTuple_Check(item.ptr())) {
                latest_value_end(item[py::int_(0)], start, latest, visited, depth + 1);
                latest_value_end(item[py::int_(1)], start, latest, visited, depth + 1);
            } else {
                latest_value_end(py::reinterpret_borrow<py::object>(item), start, latest, visited, depth + 1);
            }
        }
    }

    py::str text_;
    py::object scalar_, colon_, anchor_;
};

/// Appends to `out` the path of every place where `shown` (the masked copy of `data`) holds the mask.
void add_masked_paths(py::handle data, py::handle shown, py::list &path, py::list &out, int depth) {
    if (shown.ptr() == data.ptr() || depth > 200) return;
    if (PyUnicode_Check(shown.ptr())) {
        if (py::str(shown).cast<std::string>() == MASK) out.append(py::tuple(path));
        return;
    }
    auto step = [&](py::handle key, py::handle below, py::handle shown_below) {
        path.append(key);
        add_masked_paths(below, shown_below, path, out, depth + 1);
        path.attr("pop")();
    };
    if (PyDict_Check(shown.ptr()) && PyDict_Check(data.ptr())) {
        for (auto entry : py::reinterpret_borrow<py::dict>(data))
            if (PyObject *shown_below = PyDict_GetItem(shown.ptr(), entry.first.ptr())) step(entry.first, entry.second, shown_below);
    } else if (PyList_Check(shown.ptr()) && PyList_Check(data.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i)
            step(py::int_(i), PyList_GET_ITEM(data.ptr(), i), PyList_GET_ITEM(shown.ptr(), i));
    }
}

/// The line breaks (and the next line's indentation) that end a block scalar's span.
std::string trailing_breaks(const std::string &text) {
    size_t end = text.find_last_not_of(" \t\r\n");
    std::string tail = end == std::string::npos ? text : text.substr(end + 1);
    return tail.find('\n') == std::string::npos ? "" : tail;
}

}  // namespace

py::object secret_spans(const py::object &model, const py::str &text) {
    py::object data;
    py::list spans;
    try {
        data = safe_load_text(text);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
    py::object json = json_data(data);
    ShownData shown = shown_data(model, json, text);
    if (!py::len(shown.masked)) return spans;  // nothing to find: the text need not be composed
    py::object root = composed(text);
    if (root.is_none()) return py::none();
    NodeFinder finder;
    SpanReader reader(text);
    py::set seen;
    for (auto item : shown.masked) {
        auto path = py::reinterpret_borrow<py::tuple>(item);
        py::object key;
        py::object node = finder.find(root, path, key);
        if (!node) return py::none();
        py::object span = reader.span_of(node, key);
        if (seen.contains(span[py::int_(0)])) continue;  // an anchored value and its aliases
        seen.add(span[py::int_(0)]);
        spans.append(py::make_tuple(span[py::int_(0)], span[py::int_(1)], path,
                                    yaml::DataPath::of(path).value_in(json), span[py::int_(2)]));
    }
    spans.attr("sort")();
    // A secret written inside another one goes with it.
    py::list outermost;
    long reached = -1;
    for (auto span : spans) {
        long start = span[py::int_(0)].cast<long>(), end = span[py::int_(1)].cast<long>();
        if (start < reached) continue;
        outermost.append(span);
        reached = end;
    }
    return outermost;
}

py::str replace_spans(const py::str &text, const py::list &spans, const py::list &replacements) {
    py::list pieces;
    py::object at = py::int_(0);
    for (size_t i = 0; i < py::len(spans); ++i) {
        py::object start = spans[i].attr("__getitem__")(0), end = spans[i].attr("__getitem__")(1);
        pieces.append(text[py::slice(at, start, py::none())]);
        std::string old = py::str(text[py::slice(start, end, py::none())]).cast<std::string>();
        std::string replacement = py::str(spans[i].attr("__getitem__")(4)).cast<std::string>() +
                                  py::str(replacements[i]).cast<std::string>();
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

ShownData shown_data(const py::object &model, py::handle data, const py::str &text) {
    validation::ModelStructure structure(model);
    py::set places;
    structure.find_secret_paths(data, places);
    ShownData shown;
    if (!py::len(places)) {  // no secret place, so no value secret elsewhere either
        shown.data = py::reinterpret_borrow<py::object>(data);
        return shown;
    }
    add_places_sharing(text, places, places);
    validation::SecretValues values(structure, data);
    shown.data = validation::masked(data, places, &values);
    py::list path;
    add_masked_paths(data, shown.data, path, shown.masked, 0);
    return shown;
}

py::dict secret_kinds(const py::object &model, py::object instance, py::handle data, const py::list &paths) {
    py::dict kinds;
    if (!py::len(paths)) return kinds;
    py::object dumped;
    try {
        if (instance.is_none()) instance = model.attr("model_validate")(data);
        // Secrets stay objects in a Python dump: their type tells text from other values.
        dumped = instance.attr("model_dump")("by_alias"_a = file_keys_are_aliases(model), "warnings"_a = false);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    py::object secret_text = import_from("pydantic", "SecretStr");
    for (py::handle item : paths) {
        auto path = py::reinterpret_borrow<py::tuple>(item);
        py::object value = dumped ? yaml::DataPath::of(path).value_in(dumped) : py::object();
        py::object written = yaml::DataPath::of(path).value_in(data);
        // A value the model does not hold is no field to type; where the data does not validate,
        // the file's own text tells.
        bool text = dumped ? value && is_instance(value, secret_text) : written && PyUnicode_Check(written.ptr());
        kinds[page_path(path)] = text ? "text" : "value";
    }
    return kinds;
}

bool holds_secrets(const py::object &model) {
    return validation::ModelStructure(model).may_hold_secret_at(py::tuple());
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
