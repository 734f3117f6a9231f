// The secret values of a document and the masker.
#include "core/validation/secrets.h"

#include <algorithm>
#include <vector>

namespace morvane::validation {
namespace {

constexpr Py_ssize_t SHORT_SECRET = 4;
constexpr int MAX_MASK_DEPTH = 200;

py::object id_of(py::handle value) { return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(value.ptr())); }

/// The text by which a secret value may show up inside other texts.
py::object text_of_secret(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (PyBytes_Check(value.ptr())) return py::bytes(py::reinterpret_borrow<py::bytes>(value)).attr("decode")("utf-8", "replace");
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return py::str(value);
    return py::none();
}

/// pydantic shows an unset or empty secret as it is: nothing to hide.
bool shows_nothing(py::handle value) {
    if (value.is_none()) return true;
    if (PyUnicode_Check(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) == 0;
    if (PyBytes_Check(value.ptr())) return PyBytes_GET_SIZE(value.ptr()) == 0;
    return false;
}

py::object masked_below(py::handle value, const py::set &paths, const SecretValues *values, const py::tuple &path,
                        int depth) {
    if (!shows_nothing(value)) {
        if (py::len(paths) && paths.contains(path)) return py::str(MASK);
        // Numbers are not matched by identity: small ones are shared by the whole interpreter.
        bool matched_by_identity = PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
                                   PyDict_Check(value.ptr()) || PyList_Check(value.ptr());
        if (values && matched_by_identity && values->contains(value)) return py::str(MASK);
    }
    // Deeper than any configuration (a value that holds itself through an alias): not followed, so not shown.
    if (depth > MAX_MASK_DEPTH) return py::str(MASK);
    auto below = [&](py::handle step) {
        py::list items(path);
        items.append(step);
        return py::tuple(items);
    };
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            out[item.first] = masked_below(item.second, paths, values, below(item.first), depth + 1);
        return std::move(out);
    }
    if (PyList_Check(value.ptr())) {
        py::list out;
        Py_ssize_t size = PyList_GET_SIZE(value.ptr());
        for (Py_ssize_t i = 0; i < size; ++i)
            out.append(masked_below(PyList_GET_ITEM(value.ptr(), i), paths, values, below(py::int_(i)), depth + 1));
        return std::move(out);
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

SecretValues::SecretValues(const ModelStructure &structure, py::handle data) {
    py::list secrets;
    structure.find_secrets(data, secrets);
    add_found(secrets);
}

void SecretValues::add(const ModelStructure &structure, py::handle at, py::handle value) {
    py::list secrets;
    structure.find_secrets_at(at, value, secrets);
    add_found(secrets);
}

void SecretValues::add_found(const py::list &secrets) {
    std::vector<py::object> texts;
    for (py::handle text : texts_) texts.push_back(py::reinterpret_borrow<py::object>(text));
    for (py::handle secret : secrets) {
        if (ids_.contains(id_of(secret))) continue;
        ids_.add(id_of(secret));
        py::object text = text_of_secret(secret);
        if (!text.is_none() && PyUnicode_GET_LENGTH(text.ptr()) > 0) texts.push_back(text);
    }
    // Longer secrets first, so that one inside another is not left half shown.
    std::stable_sort(texts.begin(), texts.end(), [](const py::object &a, const py::object &b) {
        return PyUnicode_GET_LENGTH(a.ptr()) > PyUnicode_GET_LENGTH(b.ptr());
    });
    texts_ = py::list();
    for (const py::object &text : texts) texts_.append(text);
    empty_ = texts.empty() && py::len(ids_) == 0;
}

bool SecretValues::contains(py::handle value) const {
    if (empty_) return false;
    if (ids_.contains(id_of(value))) return true;
    if (!PyUnicode_Check(value.ptr())) return false;
    for (py::handle text : texts_)
        if (PyUnicode_Compare(value.ptr(), text.ptr()) == 0) return true;
    return false;
}

// A secret of a few characters is masked where it stands as a word of its own: masked inside
// words it would blot out the message around it.
py::str SecretValues::masked_text(py::handle text) const {
    py::str out = py::reinterpret_borrow<py::str>(text);
    for (py::handle secret : texts_) {
        if (PySequence_Contains(out.ptr(), secret.ptr()) != 1) continue;
        if (PyUnicode_GET_LENGTH(secret.ptr()) >= SHORT_SECRET) {
            out = out.attr("replace")(secret, MASK);
        } else {
            py::module_ re = py::module_::import("re");
            py::object word = py::str("(?<!\\w){}(?!\\w)").format(re.attr("escape")(secret));
            out = re.attr("sub")(word, MASK, out);
        }
    }
    return out;
}

py::object masked(py::handle value, const py::set &paths, const SecretValues *values) {
    if (!py::len(paths) && (!values || values->empty())) return py::reinterpret_borrow<py::object>(value);
    return masked_below(value, paths, values, py::tuple(), 0);
}

// PyYAML quotes what it read with repr(): in single quotes, or in double quotes when the text
// holds a single quote; a backslash escapes the next character.
std::string without_quoted_text(const std::string &message) {
    std::string out;
    for (std::size_t at = 0; at < message.size(); ++at) {
        char quote = message[at];
        std::size_t end = std::string::npos;
        if (quote == '\'' || quote == '"') {
            for (std::size_t i = at + 1; i < message.size(); ++i) {
                if (message[i] == '\\') ++i;
                else if (message[i] == quote) {
                    end = i;
                    break;
                }
            }
        }
        if (end == std::string::npos) {
            out += message[at];
            continue;
        }
        out += "'" + std::string(MASK) + "'";
        at = end;
    }
    return out;
}

py::object masked(const ModelStructure &structure, py::handle data) {
    py::set paths;
    structure.find_secret_paths(data, paths);
    SecretValues values(structure, data);
    return masked(data, paths, &values);
}

}  // namespace morvane::validation
