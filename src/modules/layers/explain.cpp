// Explaining a loaded configuration: the effective values as commented YAML with each value's
// origin at the end of its line, as JSON data, or one value's history.
#include "modules/layers/result.h"

#include "core/emit/emitter.h"
#include "core/yaml/data_path.h"
#include "core/yaml/py_text.h"

#include <algorithm>
#include <string_view>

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

Origin origin_of(LoadResult &result, const yaml::DataPath &path) {
    try {
        return result.origin(path.tuple());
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

/// The lines of a text, without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

/// The origin of every leaf of `data` (scalars and empty collections), by the line of `emitted`
/// (the emitter's text of `data`, with its places recorded) on which the leaf's value ends.
class OriginComments {
public:
    OriginComments(LoadResult &result, const yaml::EmittedYaml &emitted, std::size_t lines)
        : result_(result), places_(emitted.places), children_(places_.size()), comments_(lines) {
        for (std::size_t place = 1; place < places_.size(); ++place) children_[places_[place].parent].push_back(place);
    }

    std::vector<std::string> of(py::handle data) && {
        if (!places_.empty()) visit(data, 0);
        return std::move(comments_);
    }

private:
    /// The value at `place`: a collection's entries are the place's children, in the order written.
    void visit(py::handle value, std::size_t place) {
        const std::vector<std::size_t> &entries = children_[place];
        std::size_t at = 0;
        if (PyDict_Check(value.ptr()) && PyDict_GET_SIZE(value.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                if (at == entries.size()) break;
                path_.push(py::reinterpret_borrow<py::object>(item.first));
                visit(item.second, entries[at++]);
                path_.pop();
            }
        } else if (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()) && at < entries.size(); ++i) {
                path_.push(py::int_(i));
                visit(PyList_GET_ITEM(value.ptr(), i), entries[at++]);
                path_.pop();
            }
        } else {
            std::size_t line = places_[place].end_line;
            if (line < comments_.size()) comments_[line] = one_line(origin_of(result_, path_).text(false));
        }
    }

    LoadResult &result_;
    const std::vector<yaml::EmittedPlace> &places_;
    std::vector<std::vector<std::size_t>> children_;
    std::vector<std::string> comments_;
    yaml::DataPath path_;
};

/// Where each line of `plain` stands in `commented`, the same text with comment blocks and blank
/// lines put between its lines; empty when `commented` is not that.
std::vector<std::size_t> placed_lines(const std::vector<std::string_view> &plain,
                                      const std::vector<std::string_view> &commented) {
    std::vector<std::size_t> placed;
    placed.reserve(plain.size());
    for (std::size_t i = 0; i < commented.size() && placed.size() < plain.size(); ++i)
        if (commented[i] == plain[placed.size()]) placed.push_back(i);
    if (placed.size() != plain.size()) placed.clear();
    return placed;
}

}  // namespace

std::string explain_text(LoadResult &result, const std::string &format) {
    Dump dump = dumped(result);
    py::object data = dump.data;
    if (format == "json") {
        py::dict values;
        yaml::DataPath::for_each_leaf(data, [&](const yaml::DataPath &at, py::handle value) {
            py::dict entry;
            entry["value"] = value;
            entry["origin"] = origin_data(origin_of(result, at));
            values[py::str(at.text())] = entry;
        });
        py::dict document;
        document["values"] = values;
        document["unused"] = result.unused;
        return py::str(dumps(document, true)).cast<std::string>() + "\n";
    }

    yaml::EmittedYaml emitted = yaml::emit_yaml(data, 2, true);
    std::vector<std::string_view> plain = lines_of(emitted.text);
    std::vector<std::string> comments = OriginComments(result, emitted, plain.size()).of(data);
    // A model of this package writes its documentation around the same lines: the origins go to
    // where each line stands in that text. Any other text is left for the plain one, and so is a
    // dump where a secret stood outside a secret field (the model's own text would show it).
    std::string commented;
    std::vector<std::string_view> lines = plain;
    std::vector<std::size_t> placed;
    if (!dump.masked_here && py::hasattr(result.model, "model_dump_yaml")) {
        commented = yaml::utf8_of(result.model.attr("model_dump_yaml")("comment"_a = true));
        lines = lines_of(commented);
        placed = placed_lines(plain, lines);
        if (placed.empty() && !plain.empty()) lines = plain;
    }
    std::vector<std::string> line_comments(lines.size());
    for (std::size_t i = 0; i < plain.size(); ++i) line_comments[placed.empty() ? i : placed[i]] = std::move(comments[i]);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (!line_comments[i].empty()) out += "  # " + line_comments[i];
        out += "\n";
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
    std::optional<yaml::DataPath> path = PyUnicode_Check(key.ptr()) ? yaml::DataPath::parse(yaml::utf8_of(key))
                                                                      : yaml::DataPath::of(key);
    std::string out = (path ? path->text() : py::str(key).cast<std::string>()) + "\n";
    if (history.empty()) return out + "  default\n";
    for (py::handle entry : history)
        out += "  " + one_line(origin_from(entry[py::int_(0)]).text()) + ": " +
               py::str(dumps(entry[py::int_(1)])).cast<std::string>() + "\n";
    return out;
}

}  // namespace morvane::layers
