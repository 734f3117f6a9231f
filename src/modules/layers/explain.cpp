// Explaining a loaded configuration: the effective values as commented YAML with each value's
// origin at the end of its line, as JSON data, or one value's history.
#include "modules/layers/result.h"

#include "core/comments/layout_scanner.h"

#include <algorithm>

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

py::object dumped(LoadResult &result) { return result.model.attr("model_dump")("mode"_a = "json"); }

}  // namespace

std::string explain_text(LoadResult &result, const std::string &format) {
    py::object data = dumped(result);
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
    if (py::hasattr(result.model, "model_dump_yaml")) {
        text = py::str(result.model.attr("model_dump_yaml")("comment"_a = true)).cast<std::string>();
    } else {
        text = py::str(import_from("yaml", "safe_dump")(data, "sort_keys"_a = false, "allow_unicode"_a = true,
                                                        "default_flow_style"_a = false))
                   .cast<std::string>();
    }
    yaml::EmittedYaml layout = yaml::scan_yaml_layout(text);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> comments(lines.size());
    layout.keys.for_each_key([&](const std::vector<std::string_view> &path, std::size_t line) {
        py::object value = data;
        std::vector<py::object> steps;
        for (std::string_view key : path) {
            py::str step{std::string(key)};
            if (!PyDict_Check(value.ptr()) || !py::reinterpret_borrow<py::dict>(value).contains(step)) return;
            value = value[step];
            steps.push_back(step);
        }
        std::vector<std::string> origins;
        if (PyDict_Check(value.ptr()) && PyDict_GET_SIZE(value.ptr())) return;  // its keys carry their own
        if (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr())) {
            // Items stand on lines of their own: the list's line names where its values came from.
            std::vector<py::object> below = steps;
            auto visit = [&](const std::vector<py::object> &at, py::handle) {
                std::string origin = origin_of(result, at).text(false);
                if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(origin);
            };
            for_each_leaf(value, below, visit);
        } else {
            origins.push_back(origin_of(result, steps).text(false));
        }
        std::size_t at = line;
        std::string_view key_line = lines[line];
        std::size_t colon = key_line.find(": ");
        bool block_scalar = colon != std::string_view::npos && colon + 2 < key_line.size() &&
                            (key_line[colon + 2] == '|' || key_line[colon + 2] == '>');
        if (!block_scalar)
            while (std::binary_search(layout.joined_lines.begin(), layout.joined_lines.end(), at + 1)) ++at;
        std::string comment;
        for (const std::string &origin : origins) comment += (comment.empty() ? "" : ", ") + one_line(origin);
        if (at < comments.size()) comments[at] = comment;
    });
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (!comments[i].empty()) out += "  # " + comments[i];
        if (i + 1 < lines.size() || (!text.empty() && text.back() == '\n')) out += "\n";
    }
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
            item["origin"] = origin_data(entry[py::int_(0)].cast<const Origin &>());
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
        out += "  " + one_line(entry[py::int_(0)].cast<const Origin &>().text()) + ": " +
               py::str(dumps(entry[py::int_(1)])).cast<std::string>() + "\n";
    return out;
}

}  // namespace morvane::layers
