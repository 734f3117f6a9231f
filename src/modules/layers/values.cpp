// Texts read as values: one YAML flow value, typed by the same loader and resolver as the files.
#include "modules/layers/layers.h"

#include "core/load/loader.h"
#include "core/yaml/resolver.h"

#include <algorithm>
#include <unordered_map>

namespace morvane::layers {
namespace {

/// PyYAML's error as one line: the problem, and what it was reading.
std::string yaml_error_text(const py::object &error) {
    py::object problem = py::getattr(error, "problem", py::none());
    if (problem.is_none()) return py::str(error).cast<std::string>();
    std::string text = py::str(problem).cast<std::string>();
    py::object context = py::getattr(error, "context", py::none());
    if (!context.is_none()) text = py::str(context).cast<std::string>() + ": " + text;
    return text;
}

}  // namespace

bool read_flow_value(const std::string &text, py::object &value, std::string &error) {
    if (text.empty() || text.find_first_of("\r\n") != std::string::npos) {
        value = py::str(text);
        return true;
    }
    bool handled = false;
    try {
        value = load_yaml(text, handled);
        if (!handled) value = import_from("yaml", "safe_load")(py::str(text));
    } catch (py::error_already_set &failure) {
        if (failure.matches(PyExc_RecursionError)) {
            error = "the value is nested too deeply to read";
            return false;
        }
        if (!failure.matches(import_from("yaml", "YAMLError"))) throw;
        error = yaml_error_text(failure.value());
        return false;
    }
    // A flow value is a scalar or a flow collection: `- a` or `key: value` stay the text they are.
    std::size_t first = text.find_first_not_of(" \t");
    bool flow_collection = first != std::string::npos && (text[first] == '[' || text[first] == '{');
    if ((PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) && !flow_collection) value = py::str(text);
    return true;
}

bool read_value(const std::string &text, const Shape &shape, const std::string &none_text, py::object &value,
                std::string &error, bool &read_as_yaml) {
    read_as_yaml = false;
    if (!none_text.empty() && text == none_text) {
        value = py::none();
        return true;
    }
    if (value_rule(shape) != ValueRule::flow) {
        value = py::str(text);
        return true;
    }
    read_as_yaml = true;
    if (!read_flow_value(text, value, error)) return false;
    std::vector<py::object> at;
    error = alias_problem(value, at);
    return error.empty();
}

namespace {

/// Walks a value as its aliases make it: each shared collection is measured once, each further
/// use of it adds its size to what the aliases repeat, and a collection met again inside itself is
/// a cycle. Only a collection held more than once can be shared, so the others are neither hashed
/// nor remembered; a document without aliases repeats nothing, however large.
class AliasWalk {
public:
    static constexpr std::size_t LIMIT = 1000000;

    explicit AliasWalk(std::vector<py::object> &at) : at_(at) {}

    /// The number of values `value` stands for; stops at a cycle or once the aliases repeat more than LIMIT.
    std::size_t size(py::handle value) {
        bool is_dict = PyDict_Check(value.ptr());
        if (!is_dict && !PyList_Check(value.ptr())) return 1;
        bool shared = Py_REFCNT(value.ptr()) > 1;
        if (shared) {
            auto found = sizes_.find(value.ptr());
            if (found != sizes_.end()) {
                if (found->second == OPEN) {
                    cycle = true;
                    return 0;
                }
                repeated_ += found->second;
                bomb = repeated_ > LIMIT;
                return found->second;
            }
            sizes_[value.ptr()] = OPEN;
        }
        std::size_t total = 1;
        // The steps to a fault are gathered on the way back, innermost first.
        if (is_dict) {
            PyObject *key, *child;
            Py_ssize_t position = 0;
            while (PyDict_Next(value.ptr(), &position, &key, &child)) {
                total += size(child);
                if (cycle || bomb) {
                    at_.push_back(py::reinterpret_borrow<py::object>(key));
                    break;
                }
            }
        } else {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                total += size(PyList_GET_ITEM(value.ptr(), i));
                if (cycle || bomb) {
                    at_.push_back(py::int_(i));
                    break;
                }
            }
        }
        if (shared) sizes_[value.ptr()] = total;
        return total;
    }

    bool cycle = false, bomb = false;

private:
    static constexpr std::size_t OPEN = static_cast<std::size_t>(-1);
    std::vector<py::object> &at_;
    std::unordered_map<PyObject *, std::size_t> sizes_;
    std::size_t repeated_ = 0;  // values that the aliases so far stand for again
};

}  // namespace

std::string alias_problem(py::handle value, std::vector<py::object> &at) {
    AliasWalk walk(at);
    walk.size(value);
    std::reverse(at.begin(), at.end());
    if (walk.cycle) return "this value contains itself through an alias";
    if (walk.bomb) return "the aliases up to here repeat more than " + std::to_string(AliasWalk::LIMIT) + " values";
    at.clear();
    return {};
}

std::string typed_plain_text(const std::string &text) {
    std::size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
    if (first == std::string::npos) return {};
    std::string trimmed = text.substr(first, last - first + 1);
    // Quotes, tags, comments and collections all leave the text to the string resolver.
    if (yaml::resolve_plain(yaml::bytes_text(trimmed.data(), trimmed.size())) == yaml::ImplicitType::string) return {};
    return trimmed;
}

}  // namespace morvane::layers
