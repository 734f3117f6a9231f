/*
 * Writes the steps of a DataPath as text and reads such text back into steps, so that names,
 * quoted keys, int indexes, True/False/None keys and the key step written by text() parse to the
 * same steps. When writing, each step becomes one of three forms: a bare name joined by a dot, a
 * quoted name in brackets with escapes, or a bracketed int or repr. When reading, parse walks the
 * text one step at a time and gives nothing for any text it cannot place. text_of writes a prefix
 * of any iterable of steps, find_outside_quotes splits PATH=VALUE text without looking inside
 * quoted keys, and value_in follows the steps through dicts and lists.
 */
#include "core/yaml/data_path.h"

#include "core/yaml/py_text.h"

#include <cstdio>

namespace morvane::yaml {
namespace {

/// A key written bare must read back as the same name: no character that the grammar uses, no
/// space at either end (overrides trim them), nothing that reads as the empty path.
bool bare_name(std::string_view name) {
    // A name equal to "<root>" would read back as the empty path if written bare, so it is quoted.
    if (name.empty() || name == DataPath::ROOT_TEXT || name.front() == ' ' || name.back() == ' ') return false;
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7f || ch == '.' || ch == '[' || ch == ']' || ch == '"' || ch == '\\' || ch == '=')
            return false;
    return true;
}

void append_quoted(std::string &out, std::string_view name) {
    out += "[\"";
    for (unsigned char ch : name) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (ch < 0x20 || ch == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", ch);
                    out += escape;
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    out += "\"]";
}

void append_step(std::string &out, py::handle step) {
    PyObject *object = step.ptr();
    if (PyUnicode_Check(object)) {
        std::string name = utf8_of(step);
        // The key step is appended with no dot: "limits.three" followed by "[key]" gives
        // "limits.three[key]".
        if (name == DataPath::KEY_STEP) {
            out += name;
        } else if (bare_name(name)) {
            // There is no dot before the first step: ("workers", 1, "port") writes "workers",
            // "[1]", ".port", giving "workers[1].port".
            if (!out.empty()) out += '.';
            out += name;
        } else {
            append_quoted(out, name);
        }
        return;
    }
    // Indexes and int keys as they are; True, False, None and any other key as Python writes them.
    PyObject *text = PyLong_Check(object) && !PyBool_Check(object) ? PyObject_Str(object) : PyObject_Repr(object);
    if (!text) throw py::error_already_set();
    out += '[';
    out += utf8_of(py::reinterpret_steal<py::object>(text));
    out += ']';
}

/// Reads the quoted key that starts at `at` (its '"'); `at` ends past the closing quote.
bool read_quoted(std::string_view text, std::size_t &at, std::string &name) {
    // Starts past the opening quote. On success at stands past the closing quote, where parse
    // expects ']'.
    for (++at; at < text.size(); ++at) {
        char ch = text[at];
        if (ch == '"') {
            ++at;
            return true;
        }
        if (ch != '\\') {
            name += ch;
            continue;
        }
        // A backslash as the last character leaves the escape unfinished.
        if (++at == text.size()) return false;
        switch (text[at]) {
            case '"': name += '"'; break;
            case '\\': name += '\\'; break;
            case 'n': name += '\n'; break;
            case 'r': name += '\r'; break;
            case 't': name += '\t'; break;
            case 'u': {
                // Needs four digits plus at least one more character after them, for the closing
                // quote.
                if (at + 4 >= text.size()) return false;
                unsigned code = 0;
                for (int i = 1; i <= 4; ++i) {
                    char digit = text[at + i];
                    unsigned value = digit >= '0' && digit <= '9'   ? digit - '0'
                                     : digit >= 'a' && digit <= 'f' ? digit - 'a' + 10
                                     : digit >= 'A' && digit <= 'F' ? digit - 'A' + 10
                                                                    : 16;
                    if (value == 16) return false;
                    code = code * 16 + value;
                }
                // Codes from 0x80 up would not fit in one byte of UTF-8.
                if (code >= 0x80) return false;  // only the control characters are written so
                name += static_cast<char>(code);
                // Together with the loop's ++at, this moves past the 'u' and its four digits.
                at += 4;
                break;
            }
            default: return false;
        }
    }
    return false;
}

/// The step that a bracket holds: an int, a quoted key, True, False, None or the key step.
py::object bracket_step(std::string_view inside) {
    if (inside == "True") return py::bool_(true);
    if (inside == "False") return py::bool_(false);
    if (inside == "None") return py::none();
    if (inside == "key") return py::str(std::string(DataPath::KEY_STEP));
    // A leading minus is skipped only when something follows it. "" and "-" both give digits ==
    // size and a null step. "-2" gives -2.
    std::size_t digits = inside.size() > 1 && inside[0] == '-' ? 1 : 0;
    if (digits == inside.size()) return py::object();
    for (std::size_t i = digits; i < inside.size(); ++i)
        if (inside[i] < '0' || inside[i] > '9') return py::object();
    std::string number(inside);
    PyObject *value = PyLong_FromString(number.c_str(), nullptr, 10);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

DataPath DataPath::from_argument(py::handle path) {
    // A non-text argument is taken as its steps, e.g. a tuple ("workers", 1).
    if (!PyUnicode_Check(path.ptr())) return of(path);
    std::string text = utf8_of(path);
    std::optional<DataPath> parsed = parse(text);
    if (!parsed) throw py::key_error("malformed path '" + text + "'");
    return std::move(*parsed);
}

DataPath DataPath::of(py::handle steps) {
    DataPath path;
    for (py::handle step : steps) path.push(py::reinterpret_borrow<py::object>(step));
    return path;
}

std::optional<DataPath> DataPath::parse(std::string_view text) {
    DataPath path;
    // Only the exact text "<root>" gives the empty path. An empty text skips the loop, fails the
    // final check and is malformed.
    if (text == ROOT_TEXT) return path;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '[') {
            if (at + 1 < text.size() && text[at + 1] == '"') {
                std::string name;
                ++at;
                // In `flags["a.b"]`, "flags" is read as a name, then the quoted "a.b" with its
                // ']', giving ("flags", "a.b").
                if (!read_quoted(text, at, name) || at >= text.size() || text[at] != ']') return std::nullopt;
                path.push(str_of(name));
                ++at;
            } else {
                std::size_t end = text.find(']', at);
                if (end == std::string_view::npos) return std::nullopt;
                py::object step = bracket_step(text.substr(at + 1, end - at - 1));
                // An unknown bracket such as "[x]" makes the whole text malformed.
                if (!step) return std::nullopt;
                path.push(std::move(step));
                at = end + 1;
            }
        } else {
            // A name runs up to the next '.', '[', ']' or '"'. An empty name, as in "a..b" or
            // after a leading dot, is malformed.
            std::size_t end = std::min(text.find_first_of(".[]\"", at), text.size());
            if (end == at) return std::nullopt;
            path.push(str_of(text.substr(at, end - at)));
            at = end;
        }
        // After a step only three things may come: a dot with more text after it, a '[', or the
        // end. "a." and "a]" fail.
        if (at < text.size() && text[at] == '.') {
            if (++at == text.size()) return std::nullopt;
        } else if (at < text.size() && text[at] != '[') {
            return std::nullopt;
        }
    }
    if (path.empty()) return std::nullopt;
    return path;
}

std::string DataPath::text_of(py::handle steps, std::size_t count) {
    std::string out;
    std::size_t done = 0;
    for (py::handle step : steps) {
        // count limits the steps written: count 2 over ("a", "b", "c") gives "a.b". The default
        // writes every step.
        if (done++ == count) break;
        append_step(out, step);
    }
    return out.empty() ? std::string(ROOT_TEXT) : out;
}

std::size_t DataPath::find_outside_quotes(std::string_view text, char separator) {
    bool quoted = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Inside quotes a backslash skips the next character, so an escaped quote does not end the
        // key. In `flags["a=b"]=1`, the '=' inside the quotes is passed over and 12 is returned.
        if (quoted && text[at] == '\\') ++at;
        else if (text[at] == '"') quoted = !quoted;
        else if (!quoted && text[at] == separator) return at;
    }
    return std::string_view::npos;
}

std::string DataPath::text() const {
    std::string out;
    for (const py::object &step : steps_) append_step(out, step);
    return out.empty() ? std::string(ROOT_TEXT) : out;
}

py::tuple DataPath::tuple() const {
    py::tuple path(steps_.size());
    for (std::size_t i = 0; i < steps_.size(); ++i) path[i] = steps_[i];
    return path;
}

py::object DataPath::value_in(py::handle data) const {
    py::handle node = data;
    for (const py::object &step : steps_) {
        if (PyDict_Check(node.ptr())) {
            // An unhashable step raises the pending error. A missing key gives a null object
            // rather than None, so a stored None is still found.
            PyObject *found = PyDict_GetItemWithError(node.ptr(), step.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::object();
            }
            node = found;
        } else if (PyList_Check(node.ptr()) && PyLong_Check(step.ptr()) && !PyBool_Check(step.ptr())) {
            Py_ssize_t index = PyLong_AsSsize_t(step.ptr());
            if (index == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return py::object();
            }
            // Negative indexes are not counted from the end. An index too large for Py_ssize_t has
            // its error cleared and is treated as absent.
            if (index < 0 || index >= PyList_GET_SIZE(node.ptr())) return py::object();
            node = PyList_GET_ITEM(node.ptr(), index);
        } else {
            // A scalar, a tuple or any other node cannot be stepped into.
            return py::object();
        }
    }
    return py::reinterpret_borrow<py::object>(node);
}

}  // namespace morvane::yaml
