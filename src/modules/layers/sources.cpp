// Reading the layers: files with their positions, .env lines, variables, secret files, overrides.
#include "modules/layers/sources.h"


#include "core/yaml/data_path.h"
#include "core/yaml/py_text.h"
#include "modules/files/located_load.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane::layers {
namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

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
        reason = error.matches(PyExc_OSError) ? os_error_reason(error.value()) : "not UTF-8 text";
        return py::object();
    }
}

namespace {

/// A YAML error met inside a value: the parser quotes what it read (an alias name, a tag, a
/// character), which inside a secret is part of the secret.
std::string unquoted_if_secret(const Shape &model, const py::tuple &path, const std::string &error) {
    return may_hold_secret(model, path) ? validation::without_quoted_text(error) : error;
}

/// An override's origin for a problem with its path: the path, without the value, which may be a secret.
Origin path_only(Origin origin, const std::string &path) {
    origin.name = path;
    return origin;
}

}  // namespace

Resolved resolve_steps(const Shape &root, const std::vector<std::string> &steps, bool fold_case) {
    Resolved resolved;
    py::list path;
    Shape shape = root;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Step step = steps[i].empty() ? Step{} : resolve_segment(shape, steps[i], fold_case);
        if (steps[i].empty()) step.kind = Step::unknown;
        if (step.kind == Step::unknown || step.kind == Step::into_scalar || step.kind == Step::not_index) {
            resolved.status = step.kind == Step::unknown       ? Resolved::unknown
                              : step.kind == Step::not_index ? Resolved::not_index
                                                             : Resolved::into_scalar;
            resolved.failed_at = i;
            resolved.forbidden = forbids_extra(shape) || forbids_extra(root);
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

namespace {

/// Every reading of a name's parts (at most two are looked for): where the delimiter also stands
/// inside field names (`_` in `pool_size`), parts joined by it may name one field.
void readings_from(const Shape &shape, const std::vector<std::string> &parts, std::size_t at,
                   const std::string &delimiter, bool fold_case, py::list &path, std::vector<Resolved> &out) {
    if (at == parts.size()) {
        Resolved resolved;
        resolved.path = py::tuple(path);
        resolved.shape = shape;
        out.push_back(std::move(resolved));
        return;
    }
    constexpr std::size_t MOST_JOINED = 16;
    std::size_t most = field_names_hold(shape, delimiter) ? MOST_JOINED : 1;
    std::string segment;
    for (std::size_t k = 0; at + k < parts.size() && k < most && out.size() < 2; ++k) {
        segment += (k ? delimiter : "") + parts[at + k];
        if (segment.empty()) return;
        Step step = resolve_segment(shape, segment, fold_case);
        if (step.kind != Step::key && step.kind != Step::index) continue;
        if (k && !step.field) continue;  // dict keys and indexes are one part each
        path.append(step.data_key);
        readings_from(step.shape, parts, at + k + 1, delimiter, fold_case, path, out);
        PyList_SetSlice(path.ptr(), PyList_GET_SIZE(path.ptr()) - 1, PyList_GET_SIZE(path.ptr()), nullptr);
    }
}

/// A name split at its delimiter, resolved: its one reading, or why it has none. `other` receives
/// a second reading where the name is ambiguous.
Resolved resolve_name(const Shape &root, const std::vector<std::string> &parts, const std::string &delimiter,
                      bool fold_case, Resolved *other) {
    std::vector<Resolved> readings;
    if (!delimiter.empty()) {
        py::list path;
        readings_from(root, parts, 0, delimiter, fold_case, path, readings);
    }
    if (readings.empty()) return resolve_steps(root, parts, fold_case);
    if (readings.size() > 1 && other) *other = readings[1];
    return readings[0];
}

/// The most steps a variable, a secret file or an override may name: deeper than any configuration,
/// and shallow enough for every walk of the path.
constexpr std::size_t MOST_STEPS = 256;

std::string too_many_steps(std::size_t steps) {
    return "names a path of " + std::to_string(steps) + " steps; at most " + std::to_string(MOST_STEPS) + " are read";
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

/// A variable waiting to be read: its name, its text and where it was found. A name or value
/// that is not UTF-8 (read from the environment with Python's surrogate escapes) is `undecodable`:
/// its name is shown with the bytes escaped and its value is never read.
struct Variable {
    std::string name, text;
    Origin origin;
    const char *undecodable = nullptr;  ///< "name" or "value"
};

/// The problem of a name that could set nothing, with the nearest name that would.
std::string names_no_field(const std::string &name, const std::vector<std::string> &candidates, bool fold) {
    std::string message = name + " names no field";
    std::string wanted = fold ? upper(name) : name;
    std::string suggestion = nearest(wanted, candidates);
    if (!suggestion.empty() && suggestion != wanted) message += "; did you mean " + suggestion + "?";
    return message;
}

/// Field paths joined by `delimiter` after `prefix` (none before a field named by an alias, one of
/// `unprefixed`); without a delimiter only the top-level fields, the only ones such names can reach.
std::vector<std::string> joined_field_names(const Shape &model, const std::string &prefix, const std::string &delimiter,
                                            bool fold, const std::vector<std::string> &unprefixed = {}) {
    std::vector<std::vector<std::string>> paths;
    std::vector<std::string> at;
    field_paths(model, paths, at);
    std::vector<std::string> names;
    for (const auto &path : paths) {
        if (delimiter.empty() && path.size() > 1) continue;
        bool aliased = std::find(unprefixed.begin(), unprefixed.end(), path.front()) != unprefixed.end();
        std::string name = aliased ? "" : prefix;
        for (std::size_t i = 0; i < path.size(); ++i) name += (i ? delimiter : "") + path[i];
        names.push_back(fold ? upper(name) : name);
    }
    return names;
}

/// Names read from one source (the environment, a .env file, the secrets directory) that set
/// the same value: the first name for each path set, and the problem when another sets it again.
class SameValueCheck {
public:
    /// The name that already set `path`, or empty (and `name` is remembered for it).
    std::string earlier(const py::tuple &path, const std::string &name) {
        std::string key = py::repr(path).cast<std::string>();
        auto [found, added] = names_.emplace(key, name);
        return added || found->second == name ? std::string() : found->second;
    }

private:
    std::unordered_map<std::string, std::string> names_;
};

class VariableReader {
public:
    VariableReader(const Sources &sources, const Shape &model, ReadLayers &out)
        : model_(model), out_(out), fold_(!sources.case_sensitive) {
        prefix_ = sources.env_prefix.is_none() ? "" : sources.env_prefix.cast<std::string>();
        delimiter_ = sources.env_nested_delimiter.is_none() ? "" : sources.env_nested_delimiter.cast<std::string>();
        none_text_ = sources.env_parse_none_str.is_none() ? "" : sources.env_parse_none_str.cast<std::string>();
        ignore_empty_ = sources.env_ignore_empty;
        // A field with an alias is named by its alias alone, without the prefix.
        for (const auto &names : aliased_fields(model)) {
            for (std::size_t i = 0; i + 1 < names.size(); ++i) aliases_.push_back(names[i]);
            for (const std::string &name : names) aliased_names_.push_back(fold_ ? folded(name) : name);
        }
    }

    /// Reads `variables` (one source: the .env file or the environment) into layers, less nested first.
    /// Without `own_names` (the whole environment, read with an empty prefix) a name that matches
    /// no field is somebody else's variable: neither a problem nor listed.
    void read(std::vector<Variable> variables, bool own_names) {
        std::string prefix = fold_ ? folded(prefix_) : prefix_;
        std::vector<std::pair<Resolved, Variable *>> matched;
        for (Variable &variable : variables) {
            if (ignore_empty_ && !variable.undecodable && variable.text.empty()) continue;
            std::string name = fold_ ? folded(variable.name) : variable.name;
            std::vector<std::string> alias_steps;
            if (by_alias(variable.name, alias_steps)) {
                if (variable.undecodable) {
                    problem("env_error", "the variable's " + std::string(variable.undecodable) + " is not UTF-8 text", variable);
                    continue;
                }
                if (alias_steps.size() > MOST_STEPS) {
                    problem("path_error", variable.name.substr(0, 64) + "... " + too_many_steps(alias_steps.size()), variable);
                    continue;
                }
                Resolved resolved = resolve_steps(model_, alias_steps, fold_);
                if (resolved.status != Resolved::ok) unresolved(resolved, variable, true);
                else matched.emplace_back(std::move(resolved), &variable);
                continue;
            }
            if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
            if (variable.undecodable) {
                undecodable(variable, own_names);
                continue;
            }
            if (name.size() == prefix.size()) {
                if (own_names && forbids_extra(model_))
                    problem("unknown_name", variable.name + " names no field: a field's name must follow the prefix",
                            variable);
                continue;
            }
            std::vector<std::string> parts = split(variable.name.substr(prefix_.size()), delimiter_);
            // The prefixed name of a field that has an alias names nothing.
            if (std::find(aliased_names_.begin(), aliased_names_.end(), fold_ ? folded(parts.front()) : parts.front()) !=
                aliased_names_.end())
                parts.front().clear();
            if (parts.size() > MOST_STEPS) {
                problem("path_error", variable.name.substr(0, 64) + "... " + too_many_steps(parts.size()), variable);
                continue;
            }
            Resolved other;
            Resolved resolved = resolve_name(model_, parts, delimiter_, fold_, &other);
            if (other.path.size()) {
                problem("ambiguous_name", variable.name + " names both " + yaml::DataPath::text_of(resolved.path) +
                                              " and " + yaml::DataPath::text_of(other.path) +
                                              "; the delimiter " + delimiter_ + " also stands inside a field's name",
                        variable);
                continue;
            }
            if (resolved.status != Resolved::ok) {
                unresolved(resolved, variable, own_names);
                continue;
            }
            matched.emplace_back(std::move(resolved), &variable);
        }
        std::stable_sort(matched.begin(), matched.end(), [](const auto &a, const auto &b) {
            std::size_t a_size = a.first.path.size(), b_size = b.first.path.size();
            return a_size != b_size ? a_size < b_size : a.second->name < b.second->name;
        });
        SameValueCheck same;
        for (auto &[resolved, variable] : matched) {
            std::string earlier = same.earlier(resolved.path, variable->name);
            if (!earlier.empty()) {
                problem("duplicate_name", variable->name + " and " + earlier + " both set " +
                                              yaml::DataPath::text_of(resolved.path) + "; keep one of them",
                        *variable);
                continue;
            }
            add(resolved, *variable);
        }
    }

private:
    /// Whether `name` is a field's alias, or an alias and the steps below it; `steps` receives them.
    bool by_alias(const std::string &name, std::vector<std::string> &steps) const {
        std::string wanted = fold_ ? folded(name) : name;
        for (const std::string &alias : aliases_) {
            std::string own = fold_ ? folded(alias) : alias;
            if (wanted.compare(0, own.size(), own) != 0) continue;
            if (wanted.size() == own.size()) {
                steps = {name};
                return true;
            }
            if (delimiter_.empty() || wanted.compare(own.size(), delimiter_.size(), delimiter_) != 0) continue;
            steps = split(name.substr(own.size() + delimiter_.size()), delimiter_);
            steps.insert(steps.begin(), name.substr(0, own.size()));
            return true;
        }
        return false;
    }

    void problem(const char *type, const std::string &message, const Variable &variable) {
        out_.problems.append(problem_record(type, message, variable.origin));
    }

    /// A variable that is not UTF-8 is a problem where it is ours: it has the prefix, or (with an
    /// empty prefix) a decodable name that names a field.
    void undecodable(const Variable &variable, bool own_names) {
        std::string part = variable.undecodable;
        if (!own_names) {
            if (part == "name") return;
            Resolved resolved = resolve_name(model_, split(variable.name.substr(prefix_.size()), delimiter_), delimiter_,
                                             fold_, nullptr);
            if (resolved.status != Resolved::ok) return;
        }
        problem("env_error", "the variable's " + part + " is not UTF-8 text", variable);
    }

    void unresolved(const Resolved &resolved, const Variable &variable, bool own_names) {
        if (resolved.status == Resolved::unknown) {
            if (!own_names) return;
            if (resolved.forbidden) problem("unknown_name", names_no_field(variable.name, candidates(), fold_), variable);
            else out_.unused.append(variable.origin.text());
        } else if (resolved.status == Resolved::not_index) {
            problem("path_error", variable.name + " names an item of " + resolved.parent +
                                      ", a list, whose items are numbered from 0", variable);
        } else {
            problem("path_error", variable.name + " names a field inside " + resolved.parent + ", which holds a single value",
                    variable);
        }
    }

    void add(const Resolved &resolved, const Variable &variable) {
        py::object value;
        std::string error;
        bool read_as_yaml = false;
        if (!read_value(variable.text, resolved.shape, none_text_, value, error, read_as_yaml)) {
            out_.problems.append(problem_record("yaml_error", unquoted_if_secret(model_, resolved.path, error),
                                                variable.origin, resolved.path));
            return;
        }
        out_.layers.push_back(Layer{variable.origin, value, resolved.path, nullptr, read_as_yaml ? variable.text : ""});
    }

    const std::vector<std::string> &candidates() {
        if (candidates_.empty()) candidates_ = joined_field_names(model_, prefix_, delimiter_, fold_, aliases_);
        return candidates_;
    }

    const Shape &model_;
    ReadLayers &out_;
    bool fold_, ignore_empty_;
    std::string prefix_, delimiter_, none_text_;
    std::vector<std::string> candidates_, aliases_, aliased_names_;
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

namespace {

/// Whether anything is at `path` (a declared layer that is not there is passed over).
bool exists(py::handle path) { return truthy(import_from("os.path", "lexists")(path)); }

}  // namespace

std::vector<py::object> paths_of(const py::object &value) {
    if (value.is_none()) return {};
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || py::isinstance(value, import_from("os", "PathLike")))
        return {value};
    std::vector<py::object> paths;
    for (py::handle path : value) paths.push_back(py::reinterpret_borrow<py::object>(path));
    return paths;
}

void read_files(const Sources &sources, const Shape &model, ReadLayers &out) {
    for (py::handle path : sources.files) {
        if (sources.files_declared && !exists(path)) continue;
        if (read_other_format(py::reinterpret_borrow<py::object>(path), sources, model, out)) continue;
        Origin origin{"file", py::str(import_from("os", "fspath")(path)).cast<std::string>()};
        files::LocatedDocument document;
        try {
            // Most loads never ask where a value was written: positions are recorded when first asked for.
            document = files::load_located(path, py::none(), true);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_OSError)) throw;
            out.problems.append(problem_record("file_error", "cannot read file: " + os_error_reason(error.value()), origin));
            continue;
        }
        if (document.problem) {
            files::keep_secret_text_out(document, model_structure(model));
            py::dict problem = py::reinterpret_borrow<py::dict>(document.problem);
            Origin at = origin;
            at.line = problem["line"].is_none() ? 0 : problem["line"].cast<long>();
            at.column = problem["column"].is_none() ? 0 : problem["column"].cast<long>();
            out.problems.append(problem_record("yaml_error", py::str(problem["msg"]).cast<std::string>(), at));
            continue;
        }
        Layer layer{origin, document.data, py::tuple(), std::move(document.positions), ""};
        std::vector<py::object> at;
        std::string alias = alias_problem(layer.data, at);
        if (!alias.empty()) {
            // The document is left out whole: no part of it can be merged, shown or explained.
            py::tuple path(at.size());
            for (std::size_t i = 0; i < at.size(); ++i) path[i] = at[i];
            out.problems.append(problem_record("yaml_error", alias, origin_at(layer, path), path));
            continue;
        }
        out.layers.push_back(std::move(layer));
    }
}

namespace {

/// A str as UTF-8, or false where it holds surrogates (bytes that were not UTF-8, escaped by
/// Python); `shown` then gets the text with those bytes written as \xNN.
bool utf8_of(py::handle text, std::string &out, std::string &shown) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data) {
        out.assign(data, static_cast<std::size_t>(size));
        shown = out;
        return true;
    }
    PyErr_Clear();
    py::object raw = py::reinterpret_borrow<py::str>(text).attr("encode")("utf-8", "surrogateescape");
    shown = py::str(raw.attr("decode")("utf-8", "backslashreplace")).cast<std::string>();
    return false;
}

}  // namespace

void read_variables(const Sources &sources, const Shape &model, ReadLayers &out) {
    read_env_files(sources, model, out);
    read_environment(sources, model, out);
}

void read_env_files(const Sources &sources, const Shape &model, ReadLayers &out) {
    VariableReader reader(sources, model, out);
    for (const py::object &env_file : paths_of(sources.env_file))
        if (!sources.env_file_declared || exists(env_file)) reader.read(dotenv_variables(env_file, out), true);
}

void read_environment(const Sources &sources, const Shape &model, ReadLayers &out) {
    VariableReader reader(sources, model, out);
    // Without a prefix every variable of the environment would be a candidate: only a .env file
    // that was named is then read, and its unknown names are listed.
    if (sources.env_prefix.is_none()) return;
    py::object environ = sources.environ.is_none() ? import_from("os", "environ") : sources.environ;
    std::vector<Variable> variables;
    for (auto item : environ.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        Variable variable;
        std::string shown, unused;
        if (!PyUnicode_Check(pair[0].ptr()) || !PyUnicode_Check(pair[1].ptr()))
            throw py::type_error("environ must map str to str, not " + py::repr(pair).cast<std::string>());
        if (!utf8_of(pair[0], variable.name, shown)) {
            variable.name = shown;
            variable.undecodable = "name";
        } else if (!utf8_of(pair[1], variable.text, unused)) {
            variable.undecodable = "value";
        }
        variable.origin = Origin{"env", variable.name};
        variables.push_back(std::move(variable));
    }
    reader.read(std::move(variables), !sources.env_prefix.cast<std::string>().empty());
}

namespace {

/// A secret file's text, read without following it past `limit` bytes; false (with `reason`)
/// when it is no regular file, is larger, or is not UTF-8. A FIFO is never waited on.
bool read_secret_file(const py::object &path, std::size_t limit, std::string &text, std::string &reason) {
    std::string name = py::bytes(import_from("os", "fsencode")(path)).cast<std::string>();
    auto regular = [&reason](const struct stat &status) {
        if (S_ISDIR(status.st_mode)) reason = "it is a directory, not a file";
        else if (!S_ISREG(status.st_mode)) reason = "it is not a regular file";
        return S_ISREG(status.st_mode);
    };
    struct stat status;
    if (::stat(name.c_str(), &status) != 0) {
        int error = errno;
        if (error == ENOENT) reason = "it is a link to nothing";
        else if (error == ELOOP) reason = "it is a loop of links";
        else reason = std::strerror(error);
        return false;
    }
    if (!regular(status)) return false;
    // Opened without waiting (a FIFO put in its place meanwhile) and checked again once open.
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    bool ok = ::fstat(fd, &status) == 0;
    if (!ok) reason = std::strerror(errno);
    else ok = regular(status);
    for (char buffer[65536]; ok;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = std::strerror(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(got) > limit) {
            reason = "it is larger than " + std::to_string(limit) + " bytes (secret_file_max_size)";
            ok = false;
        } else {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    if (!ok) return false;
    PyObject *decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (!decoded) {
        PyErr_Clear();
        reason = "it is not UTF-8 text";
        return false;
    }
    Py_DECREF(decoded);
    return true;
}

/// Where a secrets directory is read: its real path, what the files' names are split by, the
/// folders already read (a link back up is read once), and the names that already set a value.
struct SecretsWalk {
    const Sources &sources;
    const Shape &model;
    ReadLayers &out;
    std::string inside, delimiter;
    std::set<std::string> folders_read;
    bool fold, forbid;
    std::vector<std::string> candidates;
    SameValueCheck same;
};

/// Reads the secret files of `folder`, whose path below the secrets directory is `above` (names
/// relative to the directory, `db/`) with the steps `steps`: a subdirectory is a level of nesting,
/// `db/password` the path `db.password` as `db__password` is.
void read_secret_folder(SecretsWalk &walk, const py::object &folder, const Origin &folder_origin,
                        const std::string &above, const std::vector<std::string> &steps) {
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    const Sources &sources = walk.sources;
    const Shape &model = walk.model;
    ReadLayers &out = walk.out;
    const std::string &delimiter = walk.delimiter;
    py::list names;
    try {
        names = import_from("builtins", "sorted")(os.attr("listdir")(folder));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        std::string what = above.empty() ? "the secrets directory" : "the secrets subdirectory " + above;
        out.problems.append(problem_record("file_error", "cannot read " + what + ": " + os_error_reason(error.value()), folder_origin));
        return;
    }
    for (py::handle entry : names) {
        std::string name, unused_text;
        if (!utf8_of(entry, name, unused_text)) name = unused_text;
        // Kubernetes keeps the mounted versions in `..data` and `..<timestamp>` folders.
        if (name.empty() || name[0] == '.') continue;
        std::string shown = above + name;
        Origin origin{"secret", shown};
        auto problem = [&](const char *type, const std::string &message) {
            out.problems.append(problem_record(type, message, origin));
        };
        py::object path = os_path.attr("join")(folder, entry);
        py::object real = os_path.attr("realpath")(path);
        std::string real_name = py::str(real).cast<std::string>();
        if (real_name.compare(0, walk.inside.size(), walk.inside) != 0) {
            problem("secret_error", "refused: the file resolves outside the secrets directory");
            continue;
        }
        std::vector<std::string> parts = steps;
        for (std::string &part : split(name, delimiter)) parts.push_back(std::move(part));
        if (parts.size() > MOST_STEPS) {
            problem("path_error", "the secret file " + too_many_steps(parts.size()));
            continue;
        }
        Resolved other;
        Resolved resolved = resolve_name(model, parts, delimiter, walk.fold, &other);
        if (truthy(os_path.attr("isdir")(real))) {
            // A subdirectory is a level of nesting where the place holds a structure; one read
            // already (a link back up) is not read again.
            if (walk.folders_read.count(real_name)) continue;
            if (resolved.status == Resolved::ok && value_rule(resolved.shape) != ValueRule::flow) {
                problem("file_error", "cannot read the secret file " + shown + ": it is a directory, not a file");
            } else if (resolved.status != Resolved::ok && (walk.forbid || resolved.forbidden)) {
                if (walk.candidates.empty()) walk.candidates = joined_field_names(model, "", delimiter, false);
                problem("unknown_name", "the secrets subdirectory " + names_no_field(shown, walk.candidates, false));
            } else {
                walk.folders_read.insert(real_name);
                read_secret_folder(walk, path, Origin{"secret", shown + "/"}, shown + "/", parts);
            }
            continue;
        }
        if (other.path.size()) {
            problem("ambiguous_name", shown + " names both " + yaml::DataPath::text_of(resolved.path) + " and " +
                                          yaml::DataPath::text_of(other.path) + "; the delimiter " + delimiter +
                                          " also stands inside a field's name");
            continue;
        }
        if (resolved.status != Resolved::ok) {
            if (!walk.forbid && !resolved.forbidden) {
                out.unused.append(origin.text());
                continue;
            }
            if (walk.candidates.empty()) walk.candidates = joined_field_names(model, "", delimiter, false);
            problem("unknown_name", "the secret file " + names_no_field(shown, walk.candidates, false));
            continue;
        }
        std::string text, reason;
        if (!read_secret_file(path, sources.secret_file_max_size, text, reason)) {
            problem("file_error", "cannot read the secret file " + shown + ": " + reason);
            continue;
        }
        std::string earlier = walk.same.earlier(resolved.path, shown);
        if (!earlier.empty()) {
            problem("duplicate_name", "the secret files " + shown + " and " + earlier + " both set " +
                                          yaml::DataPath::text_of(resolved.path) + "; keep one of them");
            continue;
        }
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
        py::object value;
        std::string error;
        bool read_as_yaml = false;
        // A secret file holds its value as text (a PEM block, digits) unless its field takes a structure.
        if (!read_value(text, resolved.shape, "", value, error, read_as_yaml)) {
            out.problems.append(problem_record("yaml_error", error, origin, resolved.path));
            continue;
        }
        out.layers.push_back(Layer{origin, value, resolved.path, nullptr, ""});
    }
}

}  // namespace

void read_secrets(const Sources &sources, const Shape &model, ReadLayers &out) {
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    std::string delimiter = sources.env_nested_delimiter.is_none() ? "" : sources.env_nested_delimiter.cast<std::string>();
    for (const py::object &secrets_dir : paths_of(sources.secrets_dir)) {
        if (sources.secrets_dir_declared && !exists(secrets_dir)) continue;
        py::object folder = os.attr("fspath")(secrets_dir);
        std::string folder_name = py::str(folder).cast<std::string>();
        Origin folder_origin{"secret", folder_name};
        if (!truthy(os_path.attr("isdir")(folder))) {
            bool exists = truthy(os_path.attr("exists")(folder));
            out.problems.append(problem_record(
                "file_error", exists ? "the secrets directory is not a directory" : "the secrets directory does not exist",
                folder_origin));
            continue;
        }
        std::string real_folder = py::str(os_path.attr("realpath")(folder)).cast<std::string>();
        SecretsWalk walk{sources, model, out, real_folder + py::str(os.attr("sep")).cast<std::string>(), delimiter,
                         {real_folder}, !sources.case_sensitive, forbids_extra(model), {}, {}};
        read_secret_folder(walk, folder, folder_origin, "", {});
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
            out.problems.append(problem_record("override_error", "malformed path '" + path + "'", path_only(origin, path)));
            continue;
        }
        if (parsed->size() > MOST_STEPS) {
            out.problems.append(problem_record("path_error", "the override " + too_many_steps(parsed->size()), path_only(origin, path)));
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
            out.problems.append(problem_record("unknown_name", message, path_only(origin, path)));
            continue;
        }
        if (resolved.status == Resolved::into_scalar) {
            out.problems.append(problem_record("path_error", resolved.parent + " holds a single value, it has no field '" +
                                                                 steps[resolved.failed_at] + "'",
                                               path_only(origin, path)));
            continue;
        }
        if (resolved.status == Resolved::not_index) {
            out.problems.append(problem_record("path_error", resolved.parent + " is a list: '" + steps[resolved.failed_at] +
                                                                 "' is not an index",
                                               path_only(origin, path)));
            continue;
        }
        // The text of an override names its origin everywhere: a secret's value is left out of it.
        if (may_hold_secret(model, resolved.path)) origin.name = path + "=" + MASK;
        std::string value_text = text.substr(equals + 1);
        py::object value;
        std::string error;
        bool read_as_yaml = false;
        if (!read_value(value_text, resolved.shape, "", value, error, read_as_yaml)) {
            out.problems.append(problem_record("yaml_error", unquoted_if_secret(model, resolved.path, error), origin,
                                               resolved.path));
            continue;
        }
        if (!read_as_yaml) value_text.clear();
        out.layers.push_back(Layer{origin, value, resolved.path, nullptr, value_text});
    }
}

}  // namespace morvane::layers
