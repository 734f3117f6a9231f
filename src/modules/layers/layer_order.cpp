// The order of the layers and the caller's own sources.
//
// A source is any object with a method `read(model)` that returns an iterable of
// `(path, value, origin)`: `path` a dotted path (`db.password`, `workers[1].port`), a tuple of
// steps, or "" / () for the whole configuration; `value` the value as data (not text); `origin`
// a `morvane.layers.Origin` (its kind names the source: `vault`, `etcd`) or a str, the name of an
// origin of kind `source`. Each entry is one layer, merged by the same rules as every other.
#include "modules/layers/layer_order.h"

#include "core/yaml/data_path.h"
#include "core/yaml/py_text.h"

#include <array>
#include <optional>

namespace morvane::layers {
namespace {

/// The keys of a model's `model_config` that declare a layer.
constexpr std::array<const char *, 7> DECLARED_LAYERS = {"files",      "yaml_file", "json_file",  "toml_file",
                                                         "env_prefix", "env_file",  "secrets_dir"};

/// The built-in layers by the names an order gives them.
constexpr std::array<const char *, 5> BUILT_IN = {"files", "env_file", "env", "secrets_dir", "overrides"};

void read_built_in(const std::string &name, const Sources &sources, const Shape &shape, ReadLayers &out) {
    if (name == "files") read_files(sources, shape, out);
    else if (name == "env_file") read_env_files(sources, shape, out);
    else if (name == "env") read_environment(sources, shape, out);
    else if (name == "secrets_dir") read_secrets(sources, shape, out);
    else read_overrides(sources, shape, out);
}

std::string repr_of(py::handle object) { return py::repr(object).cast<std::string>(); }

/// A source's path as name steps, resolved by name as an override's are: a path as overrides
/// write it, or a tuple of keys and indexes.
bool path_steps(py::handle path, std::vector<std::string> &steps) {
    std::optional<yaml::DataPath> parsed;
    if (PyUnicode_Check(path.ptr())) {
        std::string text = yaml::utf8_of(path);
        if (text.empty()) return true;
        parsed = yaml::DataPath::parse(text);
        if (!parsed) return false;
    } else if (PyTuple_Check(path.ptr()) || PyList_Check(path.ptr())) {
        parsed = yaml::DataPath::of(path);
    } else {
        return false;
    }
    for (const py::object &step : *parsed) {
        if (PyBool_Check(step.ptr()) || !(PyUnicode_Check(step.ptr()) || PyLong_Check(step.ptr()))) return false;
        steps.push_back(PyUnicode_Check(step.ptr()) ? yaml::utf8_of(step) : py::str(step).cast<std::string>());
    }
    return true;
}

void read_source(const py::object &source, py::handle model, const Shape &shape, ReadLayers &out) {
    if (!py::hasattr(source, "read"))
        throw py::type_error("a source is an object with a read(model) method, or one of the names files, env_file, env, "
                             "secrets_dir, overrides; not " + repr_of(source));
    py::object origin_class = import_from("morvane.layers", "Origin");
    for (py::handle entry : source.attr("read")(model)) {
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3)
            throw py::type_error("the read() of a source returns (path, value, origin) tuples; " + repr_of(source) +
                                 " gave " + repr_of(entry));
        py::tuple triple = py::reinterpret_borrow<py::tuple>(entry);
        Origin origin;
        if (py::isinstance(triple[2], origin_class)) origin = origin_from(triple[2]);
        else if (PyUnicode_Check(py::handle(triple[2]).ptr())) origin = Origin{"source", triple[2].cast<std::string>()};
        else
            throw py::type_error("the origin of a source's value is a morvane.layers.Origin or a str, not " +
                                 repr_of(triple[2]));
        std::vector<std::string> steps;
        if (!path_steps(triple[0], steps)) {
            out.problems.append(problem_record("path_error", "malformed path " + repr_of(triple[0]), origin));
            continue;
        }
        Resolved resolved = resolve_steps(shape, steps, false);
        if (resolved.status == Resolved::unknown) {
            std::string message = "'" + steps[resolved.failed_at] + "' names no field";
            if (!resolved.parent.empty()) message += " of " + resolved.parent;
            out.problems.append(problem_record("unknown_name", message, origin));
            continue;
        }
        if (resolved.status == Resolved::into_scalar) {
            out.problems.append(problem_record(
                "path_error", resolved.parent + " holds a single value, it has no field '" + steps[resolved.failed_at] + "'",
                origin));
            continue;
        }
        if (resolved.status == Resolved::not_index) {
            out.problems.append(problem_record(
                "path_error", resolved.parent + " is a list: '" + steps[resolved.failed_at] + "' is not an index", origin));
            continue;
        }
        Layer layer{origin, py::reinterpret_borrow<py::object>(triple[1]), resolved.path, nullptr, ""};
        // A value that contains itself could be neither merged nor shown: it is left out, as a file's is.
        std::vector<py::object> at;
        std::string cycle = alias_problem(layer.data, at);
        if (!cycle.empty()) {
            py::list path(resolved.path);
            for (const py::object &step : at) path.append(step);
            if (cycle.find(" through an alias") != std::string::npos) cycle = "this value contains itself";
            out.problems.append(problem_record("source_error", cycle, origin, py::tuple(path)));
            continue;
        }
        out.layers.push_back(std::move(layer));
    }
}

/// A declared path or paths as a list (one path, or a list or tuple of them).
py::list declared_paths(py::handle value) {
    py::list paths;
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
        for (py::handle path : value) paths.append(path);
    else if (!value.is_none())
        paths.append(value);
    return paths;
}

}  // namespace

void read_layers(const Sources &sources, py::handle model, const Shape &shape, ReadLayers &out) {
    std::vector<py::object> order;
    bool whole_order = false;
    for (py::handle source : sources.sources) {
        order.push_back(py::reinterpret_borrow<py::object>(source));
        if (!PyUnicode_Check(source.ptr())) continue;
        std::string name = source.cast<std::string>();
        if (std::find_if(BUILT_IN.begin(), BUILT_IN.end(), [&](const char *known) { return name == known; }) == BUILT_IN.end())
            throw py::value_error("'" + name + "' names no layer: the built-in layers are files, env_file, env, "
                                  "secrets_dir and overrides");
        whole_order = true;
    }
    if (!whole_order) {
        // The caller's sources go after the secrets directories, before the overrides.
        std::vector<py::object> custom = std::move(order);
        order.clear();
        for (const char *name : BUILT_IN) {
            if (std::string(name) == "overrides") order.insert(order.end(), custom.begin(), custom.end());
            order.push_back(py::str(name));
        }
    }
    for (const py::object &source : order) {
        if (PyUnicode_Check(source.ptr())) read_built_in(source.cast<std::string>(), sources, shape, out);
        else read_source(source, model, shape, out);
    }
}

bool declares_layers(py::handle model) {
    py::object config = py::getattr(model, "model_config", py::none());
    if (!PyDict_Check(config.ptr())) return false;
    for (const char *key : DECLARED_LAYERS) {
        PyObject *value = PyDict_GetItemString(config.ptr(), key);
        if (value && value != Py_None) return true;
    }
    return false;
}

void apply_declared(py::handle model, Sources &sources) {
    py::object config = py::getattr(model, "model_config", py::none());
    if (!PyDict_Check(config.ptr())) return;
    py::dict declared = py::reinterpret_borrow<py::dict>(config);
    auto given = [&](const char *key) { return declared.contains(key) && !declared[key].is_none(); };
    if (py::len(sources.files) == 0) {
        // Our own `files` (any format, by extension), then pydantic-settings' names for each format.
        py::list files;
        for (const char *key : {DECLARED_LAYERS[0], DECLARED_LAYERS[1], DECLARED_LAYERS[2], DECLARED_LAYERS[3]})
            if (given(key))
                for (py::handle path : declared_paths(declared[key])) files.append(path);
        sources.files = py::tuple(files);
        sources.files_declared = true;
    }
    sources.env_file_declared = sources.env_file.is_none() && given("env_file");
    sources.secrets_dir_declared = sources.secrets_dir.is_none() && given("secrets_dir");
    for (auto [key, field] : {std::pair<const char *, py::object *>{"env_prefix", &sources.env_prefix},
                              {"env_file", &sources.env_file},
                              {"secrets_dir", &sources.secrets_dir},
                              {"env_parse_none_str", &sources.env_parse_none_str},
                              {"pyproject_toml_table_header", &sources.pyproject_toml_table_header}})
        if (field->is_none() && given(key)) *field = declared[key];
    // Without a way to tell a default from an argument, a declared delimiter applies unless load() was given another.
    if (declared.contains("env_nested_delimiter") && sources.env_nested_delimiter.equal(py::str("__")))
        sources.env_nested_delimiter = declared["env_nested_delimiter"];
    if (given("case_sensitive")) sources.case_sensitive = sources.case_sensitive || truthy(declared["case_sensitive"]);
    if (given("env_ignore_empty")) sources.env_ignore_empty = sources.env_ignore_empty || truthy(declared["env_ignore_empty"]);
}

}  // namespace morvane::layers
