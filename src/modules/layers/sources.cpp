// Reading the layers: files with their positions, .env lines, variables, secret files, overrides.
#include "modules/layers/sources.h"

#include "modules/files/located_load.h"

#include <algorithm>
#include <cctype>

namespace morvane::layers {
namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string os_reason(py::error_already_set &error) {
    py::object strerror = py::getattr(error.value(), "strerror", py::none());
    return py::str(strerror.is_none() ? error.value() : strerror).cast<std::string>();
}

/// The whole text of a UTF-8 file, or a null object with `reason` saying why it cannot be read.
py::object read_utf8(const py::object &path, std::string &reason) {
    try {
        py::object file = import_from("builtins", "open")(path, "r", "encoding"_a = "utf-8");
        py::object text;
        try {
            text = file.attr("read")();
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        return text;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError) && !error.matches(PyExc_UnicodeDecodeError)) throw;
        reason = error.matches(PyExc_OSError) ? os_reason(error) : "not UTF-8 text";
        return py::object();
    }
}

/// A name's steps resolved through the model.
struct Resolved {
    enum Status { ok, unknown, into_scalar } status = ok;
    py::tuple path;
    std::size_t failed_at = 0;
    bool forbidden = false;  ///< the model where the name failed forbids extra keys
    std::string parent;      ///< for into_scalar: the value's path as overrides write it
    Shape shape;             ///< what the model expects at the path
};

Resolved resolve_steps(const Shape &root, const std::vector<std::string> &steps, bool fold_case) {
    Resolved resolved;
    py::list path;
    Shape shape = root;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Step step = steps[i].empty() ? Step{} : resolve_segment(shape, steps[i], fold_case);
        if (steps[i].empty()) step.kind = Step::unknown;
        if (step.kind == Step::unknown || step.kind == Step::into_scalar) {
            resolved.status = step.kind == Step::unknown ? Resolved::unknown : Resolved::into_scalar;
            resolved.failed_at = i;
            resolved.forbidden = forbids_extra(shape);
            if (i) resolved.parent = yaml::DataPath::text_of(path);
            return resolved;
        }
        path.append(step.data_key);
        shape = step.shape;
    }
    resolved.path = py::tuple(path);
    resolved.shape = shape;
    return resolved;
}

std::vector<std::string> split(const std::string &text, const std::string &delimiter) {
    std::vector<std::string> parts;
    if (delimiter.empty()) return {text};
    std::size_t start = 0, found;
    while ((found = text.find(delimiter, start)) != std::string::npos) {
        parts.push_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

/// A variable waiting to be read: its name, its text and where it was found.
struct Variable {
    std::string name, text;
    Origin origin;
};

class VariableReader {
public:
    VariableReader(const Sources &sources, const Shape &model, ReadLayers &out)
        : model_(model), out_(out), fold_(!sources.case_sensitive) {
        prefix_ = sources.env_prefix.is_none() ? "" : sources.env_prefix.cast<std::string>();
        delimiter_ = sources.env_nested_delimiter.is_none() ? "" : sources.env_nested_delimiter.cast<std::string>();
    }

    /// Reads `variables` (one source: the .env file or the environment) into layers, less nested first.
    /// Without `own_names` (the whole environment, read with an empty prefix) a name that matches
    /// no field is somebody else's variable: neither a problem nor listed.
    void read(std::vector<Variable> variables, bool own_names) {
        std::vector<std::pair<std::vector<std::string>, Variable *>> matched;
        for (Variable &variable : variables) {
            std::string name = fold_ ? folded(variable.name) : variable.name;
            std::string prefix = fold_ ? folded(prefix_) : prefix_;
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
            matched.emplace_back(split(variable.name.substr(prefix_.size()), delimiter_), &variable);
        }
        std::stable_sort(matched.begin(), matched.end(), [](const auto &a, const auto &b) {
            return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.second->name < b.second->name;
        });
        for (auto &[steps, variable] : matched) add(steps, *variable, own_names);
    }

private:
    void add(const std::vector<std::string> &steps, const Variable &variable, bool own_names) {
        Resolved resolved = resolve_steps(model_, steps, fold_);
        if (resolved.status == Resolved::unknown) {
            if (!own_names) return;
            if (resolved.forbidden) {
                std::string message = variable.name + " names no field";
                std::string suggestion = nearest(fold_ ? upper(variable.name) : variable.name, candidates());
                if (!suggestion.empty()) message += "; did you mean " + suggestion + "?";
                out_.problems.append(problem_record("unknown_name", message, variable.origin));
            } else {
                out_.unused.append(variable.origin.text());
            }
            return;
        }
        if (resolved.status == Resolved::into_scalar) {
            out_.problems.append(problem_record(
                "path_error", variable.name + " names a field inside " + resolved.parent + ", which holds a single value",
                variable.origin));
            return;
        }
        py::object value;
        std::string error;
        if (!read_flow_value(variable.text, value, error)) {
            out_.problems.append(problem_record("yaml_error", error, variable.origin, resolved.path));
            return;
        }
        out_.layers.push_back(Layer{variable.origin, value, resolved.path, nullptr, variable.text});
    }

    const std::vector<std::string> &candidates() {
        if (candidates_.empty()) {
            std::vector<std::vector<std::string>> paths;
            std::vector<std::string> prefix;
            field_paths(model_, paths, prefix);
            for (const auto &path : paths) {
                std::string name = prefix_;
                for (std::size_t i = 0; i < path.size(); ++i) name += (i ? delimiter_ : "") + path[i];
                candidates_.push_back(fold_ ? upper(name) : name);
            }
        }
        return candidates_;
    }

    const Shape &model_;
    ReadLayers &out_;
    bool fold_;
    std::string prefix_, delimiter_;
    std::vector<std::string> candidates_;
};

/// The lines of a .env file as python-dotenv reads them (values interpolated as it does),
/// each with its line; lines that do not parse become problems.
std::vector<Variable> dotenv_variables(const py::object &path, ReadLayers &out) {
    std::string name = py::str(import_from("os", "fspath")(path)).cast<std::string>();
    Origin file_origin{"dotenv", name};
    std::string reason;
    py::object text = read_utf8(path, reason);
    if (!text) {
        out.problems.append(problem_record("file_error", "cannot read file: " + reason, file_origin));
        return {};
    }
    py::object string_io = import_from("io", "StringIO");
    py::list bindings = import_from("dotenv.parser", "parse_stream")(string_io(text));
    // The values come from python-dotenv's own reading (with its interpolation) of the statements
    // that parse; those that do not are this loader's problems, reported once, at their line.
    std::string readable;
    for (py::handle binding : bindings)
        if (!truthy(binding.attr("error"))) readable += binding.attr("original").attr("string").cast<std::string>();
    py::dict values = import_from("dotenv", "dotenv_values")("stream"_a = string_io(readable));
    std::vector<Variable> variables;
    for (py::handle binding : bindings) {
        Origin origin = file_origin;
        origin.line = binding.attr("original").attr("line").cast<long>();
        if (truthy(binding.attr("error"))) {
            out.problems.append(problem_record("dotenv_error", "this line does not parse", origin));
            continue;
        }
        py::object key = binding.attr("key");
        if (key.is_none() || !values.contains(key) || values[key].is_none()) continue;
        variables.push_back(Variable{key.cast<std::string>(), values[key].cast<std::string>(), origin});
    }
    return variables;
}

}  // namespace

void read_files(const Sources &sources, ReadLayers &out) {
    for (py::handle path : sources.files) {
        Origin origin{"file", py::str(import_from("os", "fspath")(path)).cast<std::string>()};
        files::LocatedDocument document;
        try {
            // Most loads never ask where a value was written: positions are recorded when first asked for.
            document = files::load_located(path, py::none(), true);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_OSError)) throw;
            out.problems.append(problem_record("file_error", "cannot read file: " + os_reason(error), origin));
            continue;
        }
        if (document.problem) {
            py::dict problem = py::reinterpret_borrow<py::dict>(document.problem);
            Origin at = origin;
            at.line = problem["line"].is_none() ? 0 : problem["line"].cast<long>();
            at.column = problem["column"].is_none() ? 0 : problem["column"].cast<long>();
            out.problems.append(problem_record("yaml_error", py::str(problem["msg"]).cast<std::string>(), at));
            continue;
        }
        out.layers.push_back(Layer{origin, document.data, py::tuple(), std::move(document.positions)});
    }
}

void read_variables(const Sources &sources, const Shape &model, ReadLayers &out) {
    VariableReader reader(sources, model, out);
    // Without a prefix every variable of the environment would be a candidate: only a .env file
    // that was named is then read, and its unknown names are listed.
    if (!sources.env_file.is_none()) reader.read(dotenv_variables(sources.env_file, out), true);
    if (sources.env_prefix.is_none()) return;
    py::object environ = sources.environ.is_none() ? import_from("os", "environ") : sources.environ;
    std::vector<Variable> variables;
    for (auto item : environ.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        std::string name = py::str(pair[0]).cast<std::string>();
        variables.push_back(Variable{name, py::str(pair[1]).cast<std::string>(), Origin{"env", name}});
    }
    reader.read(std::move(variables), !sources.env_prefix.cast<std::string>().empty());
}

void read_secrets(const Sources &sources, const Shape &model, ReadLayers &out) {
    if (sources.secrets_dir.is_none()) return;
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object folder = os.attr("fspath")(sources.secrets_dir);
    std::string folder_name = py::str(folder).cast<std::string>();
    if (!truthy(os_path.attr("isdir")(folder))) {
        out.problems.append(problem_record("file_error", "the secrets directory does not exist", Origin{"secret", folder_name}));
        return;
    }
    std::string real_folder = py::str(os_path.attr("realpath")(folder)).cast<std::string>();
    std::string inside = real_folder + py::str(os.attr("sep")).cast<std::string>();
    std::string delimiter = sources.env_nested_delimiter.is_none() ? "" : sources.env_nested_delimiter.cast<std::string>();
    py::list names = import_from("builtins", "sorted")(os.attr("listdir")(folder));
    for (py::handle entry : names) {
        std::string name = py::str(entry).cast<std::string>();
        // Kubernetes keeps the mounted versions in `..data` and `..<timestamp>` folders.
        if (name.empty() || name[0] == '.') continue;
        Origin origin{"secret", name};
        py::object path = os_path.attr("join")(folder, entry);
        py::object real = os_path.attr("realpath")(path);
        std::string real_name = py::str(real).cast<std::string>();
        if (real_name.compare(0, inside.size(), inside) != 0) {
            out.problems.append(problem_record("secret_error", "refused: the file resolves outside the secrets directory", origin));
            continue;
        }
        if (!truthy(os_path.attr("isfile")(real))) continue;
        Resolved resolved = resolve_steps(model, split(name, delimiter), !sources.case_sensitive);
        if (resolved.status != Resolved::ok) {
            out.unused.append(origin.text());
            continue;
        }
        std::string reason;
        py::object content = read_utf8(real, reason);
        if (!content) {
            out.problems.append(problem_record("file_error", "cannot read the secret: " + reason, origin));
            continue;
        }
        std::string text = content.cast<std::string>();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // A secret file holds its value as text, whatever it looks like (a PEM block, digits).
        out.layers.push_back(Layer{origin, py::str(text), resolved.path, nullptr});
    }
}

void read_overrides(const Sources &sources, const Shape &model, ReadLayers &out) {
    for (py::handle item : sources.overrides) {
        std::string text = py::str(item).cast<std::string>();
        Origin origin{"override", text};
        std::size_t equals = yaml::DataPath::find_outside_quotes(text, '=');
        if (equals == std::string::npos) {
            out.problems.append(problem_record("override_error", "expected PATH=VALUE", origin));
            continue;
        }
        std::string path = text.substr(0, equals);
        while (!path.empty() && path.back() == ' ') path.pop_back();
        std::optional<yaml::DataPath> parsed = yaml::DataPath::parse(path);
        if (!parsed || parsed->empty()) {
            out.problems.append(problem_record("override_error", "malformed path '" + path + "'", origin));
            continue;
        }
        // The steps are resolved by name, as a variable's are: an index by its digits.
        std::vector<std::string> steps;
        for (const py::object &step : *parsed)
            steps.push_back(PyUnicode_Check(step.ptr()) ? yaml::utf8_of(step) : py::str(step).cast<std::string>());
        Resolved resolved = resolve_steps(model, steps, false);
        if (resolved.status == Resolved::unknown) {
            std::string message = "'" + steps[resolved.failed_at] + "' names no field";
            if (!resolved.parent.empty()) message += " of " + resolved.parent;
            std::vector<std::vector<std::string>> paths;
            std::vector<std::string> prefix;
            field_paths(model, paths, prefix);
            std::vector<std::string> candidates;
            for (const auto &candidate : paths) candidates.push_back(yaml::DataPath::text_of(py::cast(candidate)));
            std::string suggestion = nearest(path, candidates);
            if (!suggestion.empty()) message += "; did you mean " + suggestion + "?";
            out.problems.append(problem_record("unknown_name", message, origin));
            continue;
        }
        if (resolved.status == Resolved::into_scalar) {
            out.problems.append(problem_record("path_error", resolved.parent + " holds a single value, it has no field '" +
                                                                 steps[resolved.failed_at] + "'",
                                               origin));
            continue;
        }
        // The text of an override names its origin everywhere: a secret's value is left out of it.
        if (is_secret(resolved.shape)) origin.name = path + "=" + MASK;
        std::string value_text = text.substr(equals + 1);
        std::size_t first = value_text.find_first_not_of(' ');
        value_text = first == std::string::npos ? "" : value_text.substr(first);
        py::object value;
        std::string error;
        if (!read_flow_value(value_text, value, error)) {
            out.problems.append(problem_record("yaml_error", error, origin, resolved.path));
            continue;
        }
        out.layers.push_back(Layer{origin, value, resolved.path, nullptr, value_text});
    }
}

}  // namespace morvane::layers
