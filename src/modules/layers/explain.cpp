// Explaining a loaded configuration: the effective values as commented YAML with each value's
// origin at the end of its line, as JSON data, or one value's history.
#include "modules/layers/result.h"

#include "core/comments/layout_scanner.h"

#include <algorithm>
#include <functional>

namespace morvane::layers {
namespace {

py::object dumps(py::handle value, bool indent = false) {
    py::object fallback = import_from("builtins", "str");
    if (indent) return import_from("json", "dumps")(value, "indent"_a = 2, "ensure_ascii"_a = false, "default"_a = fallback);
    return import_from("json", "dumps")(value, "ensure_ascii"_a = false, "default"_a = fallback);
}

py::dict origin_data(const Origin &origin) {
    py::dict data;
    data["kind"] = origin.kind;
    data["name"] = origin.name;
    data["line"] = origin.line ? py::object(py::int_(origin.line)) : py::object(py::none());
    data["column"] = origin.column ? py::object(py::int_(origin.column)) : py::object(py::none());
    data["text"] = origin.text();
    return data;
}

/// One line of a comment: no line breaks.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

std::string path_text(const std::vector<py::object> &steps) {
    std::string text;
    for (const py::object &step : steps) {
        if (PyLong_Check(step.ptr())) text += "[" + py::str(step).cast<std::string>() + "]";
        else text += (text.empty() ? "" : ".") + py::str(step).cast<std::string>();
    }
    return text;
}

/// Calls `visit(steps, value)` for every leaf of the dumped data: scalars and empty collections.
template <typename Visit>
void for_each_leaf(py::handle value, std::vector<py::object> &steps, Visit &visit) {
    if (PyDict_Check(value.ptr()) && PyDict_GET_SIZE(value.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            steps.push_back(py::reinterpret_borrow<py::object>(item.first));
            for_each_leaf(item.second, steps, visit);
            steps.pop_back();
        }
    } else if (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            steps.push_back(py::int_(i));
            for_each_leaf(PyList_GET_ITEM(value.ptr(), i), steps, visit);
            steps.pop_back();
        }
    } else {
        visit(steps, value);
    }
}

py::tuple as_tuple(const std::vector<py::object> &steps) {
    py::tuple path(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) path[i] = steps[i];
    return path;
}

Origin origin_of(LoadResult &result, const std::vector<py::object> &steps) {
    try {
        return result.origin(as_tuple(steps));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError)) throw;
        return Origin{"default", ""};
    }
}

/// The model's JSON dump: pydantic masks its secret fields; any other place that holds the same
/// value (an anchor's own key, an extra key, an `Any` field) is masked here.
struct Dump {
    py::object data;
    bool masked_here = false;
};

Dump dumped(LoadResult &result) {
    py::object data = result.model.attr("model_dump")("mode"_a = "json");
    validation::SecretValues secrets = layered_secrets(model_structure(result.shape), result.data, result.layers);
    if (secrets.empty()) return {data};
    py::object safe = validation::masked(data, py::set(), &secrets);
    return {safe, !safe.equal(data)};
}

/// End-of-line origin comments for block YAML as the emitter writes it: each scalar (and empty
/// collection) gets the origin of its value on its last line. The text's structure is read from
/// its lines, with the data that was dumped as the guide: keys at a mapping's column, items where
/// a "- " stands at a sequence's column (sequences in mappings are not indented).
class OriginComments {
public:
    using OriginOf = std::function<Origin(const std::vector<py::object> &)>;

    OriginComments(const std::string &text, OriginOf origin_of) : origin_of_(std::move(origin_of)) {
        yaml::EmittedYaml layout = yaml::scan_yaml_layout(text);
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines_.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        comments_.resize(lines_.size());
        joined_.assign(lines_.size(), false);
        for (std::size_t line : layout.joined_lines)
            if (line < joined_.size()) joined_[line] = true;
        skipped_ = joined_;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            std::size_t first = lines_[i].find_first_not_of(' ');
            if (first == std::string::npos || lines_[i][first] == '#') skipped_[i] = true;
        }
    }

    std::size_t size() const { return lines_.size(); }

    /// Annotates the value `value` written in lines [begin, end) at `column`.
    void mapping_or_sequence(py::handle value, std::size_t begin, std::size_t end, std::size_t column,
                             std::vector<py::object> path) {
        if (PyDict_Check(value.ptr()) && PyDict_GET_SIZE(value.ptr())) mapping(value, begin, end, column, path);
        else if (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr())) sequence(value, begin, end, column, path);
    }

    std::string render() const {
        std::string out;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            out += lines_[i];
            if (!comments_[i].empty()) out += "  # " + comments_[i];
            out += "\n";
        }
        return out;
    }

private:
    /// The key written at `at` on line `i`, plain or quoted; false when none is read.
    static bool key_at(const std::string &line, std::size_t at, std::string &key, std::size_t &after) {
        if (at >= line.size()) return false;
        if (line[at] == '\'' || line[at] == '"') {
            char quote = line[at];
            std::size_t i = at + 1;
            for (; i < line.size(); ++i) {
                if (line[i] == quote) {
                    if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
                        key += '\'';
                        ++i;
                        continue;
                    }
                    break;
                }
                if (quote == '"' && line[i] == '\\') return false;
                key += line[i];
            }
            if (i >= line.size() || i + 1 >= line.size() || line[i + 1] != ':') return false;
            after = i + 2;
            return true;
        }
        if (line[at] == '-' && (at + 1 == line.size() || line[at + 1] == ' ')) return false;
        std::size_t colon = line.find(": ", at);
        if (colon == std::string::npos) colon = line.back() == ':' ? line.size() - 1 : std::string::npos;
        if (colon == std::string::npos) return false;
        key = line.substr(at, colon - at);
        after = colon + 1;
        return true;
    }

    /// Line i starts at `column` (after `column` spaces or item markers).
    bool starts_at(std::size_t i, std::size_t column) const {
        const std::string &line = lines_[i];
        if (line.size() <= column || line[column] == ' ') return false;
        for (std::size_t c = 0; c < column; c += 2)
            if (!(line[c] == ' ' || (line[c] == '-' && c + 1 < line.size() && line[c + 1] == ' ')) || line[c + 1] != ' ')
                return false;
        return true;
    }

    void mapping(py::handle value, std::size_t begin, std::size_t end, std::size_t column, std::vector<py::object> &path) {
        std::vector<std::pair<std::size_t, std::string>> keys;
        for (std::size_t i = begin; i < end; ++i) {
            if (skipped_[i] || !starts_at(i, column)) continue;
            std::string key;
            std::size_t after = 0;
            if (key_at(lines_[i], column, key, after)) keys.emplace_back(i, key);
        }
        auto dict = py::reinterpret_borrow<py::dict>(value);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            py::str key(keys[k].second);
            if (!dict.contains(key)) continue;
            std::size_t line = keys[k].first, next = k + 1 < keys.size() ? keys[k + 1].first : end;
            path.push_back(key);
            entry(dict[key], line, next, column, path, true);
            path.pop_back();
        }
    }

    void sequence(py::handle value, std::size_t begin, std::size_t end, std::size_t column, std::vector<py::object> &path) {
        std::vector<std::size_t> items;
        for (std::size_t i = begin; i < end; ++i) {
            const std::string &line = lines_[i];
            if (skipped_[i] || !starts_at(i, column) || line[column] != '-') continue;
            if (column + 1 < line.size() && line[column + 1] != ' ') continue;
            items.push_back(i);
        }
        Py_ssize_t size = PyList_GET_SIZE(value.ptr());
        for (std::size_t k = 0; k < items.size() && static_cast<Py_ssize_t>(k) < size; ++k) {
            std::size_t next = k + 1 < items.size() ? items[k + 1] : end;
            path.push_back(py::int_(k));
            entry(PyList_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(k)), items[k], next, column + 2, path, false);
            path.pop_back();
        }
    }

    /// A mapping value (on a key line) or a sequence item (its content at `column`).
    void entry(py::handle value, std::size_t line, std::size_t end, std::size_t column, std::vector<py::object> &path,
               bool keyed) {
        bool collection = (PyDict_Check(value.ptr()) && PyDict_GET_SIZE(value.ptr())) ||
                          (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()));
        if (collection) {
            // A key's mapping is indented below it and its sequence is not; an item's content starts on its line.
            if (!keyed) mapping_or_sequence(value, line, end, column, path);
            else if (PyDict_Check(value.ptr())) mapping(value, line + 1, end, column + indent_below(line, end, column), path);
            else sequence(value, line + 1, end, column, path);
            return;
        }
        std::size_t last = line;
        const std::string &text = lines_[line];
        std::size_t colon = text.find(": ", column);
        bool block_scalar = keyed && colon != std::string::npos && colon + 2 < text.size() &&
                            (text[colon + 2] == '|' || text[colon + 2] == '>');
        if (!block_scalar)
            while (last + 1 < end && joined_[last + 1]) ++last;
        comments_[last] = one_line(origin_of_(path).text(false));
    }

    /// The indentation of the mapping below a key line: the first content line's extra spaces.
    std::size_t indent_below(std::size_t line, std::size_t end, std::size_t column) const {
        for (std::size_t i = line + 1; i < end; ++i) {
            if (skipped_[i]) continue;
            std::size_t first = lines_[i].find_first_not_of(' ');
            return first > column ? first - column : 2;
        }
        return 2;
    }

    OriginOf origin_of_;
    std::vector<std::string> lines_, comments_;
    std::vector<bool> skipped_, joined_;
};

}  // namespace

std::string explain_text(LoadResult &result, const std::string &format) {
    Dump dump = dumped(result);
    py::object data = dump.data;
    if (format == "json") {
        py::dict values;
        std::vector<py::object> steps;
        auto visit = [&](const std::vector<py::object> &at, py::handle value) {
            py::dict entry;
            entry["value"] = value;
            entry["origin"] = origin_data(origin_of(result, at));
            values[py::str(path_text(at))] = entry;
        };
        for_each_leaf(data, steps, visit);
        py::dict document;
        document["values"] = values;
        document["unused"] = result.unused;
        return py::str(dumps(document, true)).cast<std::string>() + "\n";
    }

    std::string text;
    // Where a secret stood outside a secret field, the text is written from the masked data.
    if (!dump.masked_here && py::hasattr(result.model, "model_dump_yaml")) {
        text = py::str(result.model.attr("model_dump_yaml")("comment"_a = true)).cast<std::string>();
    } else {
        text = py::str(import_from("yaml", "safe_dump")(data, "sort_keys"_a = false, "allow_unicode"_a = true,
                                                        "default_flow_style"_a = false))
                   .cast<std::string>();
    }
    OriginComments comments(text, [&](const std::vector<py::object> &steps) { return origin_of(result, steps); });
    comments.mapping_or_sequence(data, 0, comments.size(), 0, {});
    std::string out = comments.render();
    for (py::handle name : result.unused) out += "# unused: " + one_line(py::str(name).cast<std::string>()) + "\n";
    return out;
}

std::string explain_key(LoadResult &result, py::handle key, const std::string &format) {
    py::list history = result.history(key);
    Origin origin = result.origin(key);
    if (format == "json") {
        py::list entries;
        for (py::handle entry : history) {
            py::dict item;
            item["origin"] = origin_data(origin_from(entry[py::int_(0)]));
            item["value"] = entry[py::int_(1)];
            entries.append(item);
        }
        py::dict document;
        document["key"] = key;
        document["origin"] = origin_data(origin);
        document["history"] = entries;
        return py::str(dumps(document, true)).cast<std::string>() + "\n";
    }
    std::string out = py::str(key).cast<std::string>() + "\n";
    if (history.empty()) return out + "  default\n";
    for (py::handle entry : history)
        out += "  " + one_line(origin_from(entry[py::int_(0)]).text()) + ": " +
               py::str(dumps(entry[py::int_(1)])).cast<std::string>() + "\n";
    return out;
}

}  // namespace morvane::layers
