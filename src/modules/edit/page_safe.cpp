// What the page can be given: JSON carries neither a value that contains itself nor text that is
// not made of whole characters, so a file holding either is refused with the place and the reason
// instead of failing when the answer is sent.
#include "modules/edit/edit.h"

#include <cstdio>
#include <unordered_set>

namespace morvane::edit {
namespace {

/// The first lone surrogate of a str (U+D800..U+DFFF), or 0.
Py_UCS4 lone_surrogate(py::handle text) {
    PyObject *s = text.ptr();
    if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) return 0;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return c;
    }
    return 0;
}

std::string hex4(Py_UCS4 c) {
    char out[12];
    std::snprintf(out, sizeof out, "%04X", static_cast<unsigned>(c));
    return out;
}

class PageSafety {
public:
    explicit PageSafety(std::string file_name) : file_name_(std::move(file_name)) {}

    void check(py::handle value, py::list &path) {
        if (PyUnicode_Check(value.ptr())) {
            check_text(value, path, false);
            return;
        }
        bool mapping = PyDict_Check(value.ptr()), list = PyList_Check(value.ptr());
        if (!mapping && !list) return;
        if (!open_.insert(value.ptr()).second)
            refuse(422, file_name_ + " cannot be edited here: the value at " + where(path) +  // never the top: it would have to be in itself
                            " contains itself (an alias inside its own anchor), which no form can show.");
        if (mapping) {
            for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                if (PyUnicode_Check(item.first.ptr())) check_text(item.first, path, true);
                path.append(item.first);
                check(item.second, path);
                path.attr("pop")();
            }
        } else {
            Py_ssize_t n = PyList_GET_SIZE(value.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                path.append(py::int_(i));
                check(PyList_GET_ITEM(value.ptr(), i), path);
                path.attr("pop")();
            }
        }
        open_.erase(value.ptr());
    }

private:
    void check_text(py::handle text, const py::list &path, bool key) {
        Py_UCS4 c = lone_surrogate(text);
        if (!c) return;
        std::string place = where(path);
        std::string what = key ? (place.empty() ? "a key at the top of the file" : "a key of " + place)
                               : "the text at " + (place.empty() ? "the top of the file" : place);
        refuse(422, file_name_ + " cannot be edited here: " + what + " holds \\u" + hex4(c) +
                        ", half of a character (a lone surrogate), which YAML reads from a \\u escape but no "
                        "UTF-8 file can hold. Write the character itself, or one \\U escape of eight digits.");
    }

    /// The path as the messages show it ("" for the top); keys that are no whole text are left out.
    static std::string where(const py::list &path) {
        py::list shown;
        for (py::handle part : path) {
            if (PyUnicode_Check(part.ptr()) && lone_surrogate(part)) break;
            shown.append(part);
        }
        return shown.empty() ? "" : yaml::DataPath::text_of(shown);
    }

    std::string file_name_;
    std::unordered_set<PyObject *> open_;  // the mappings and lists being walked
};

}  // namespace

void check_page_can_show(py::handle data, const std::string &file_name) {
    py::list path;
    PageSafety(file_name).check(data, path);
}

}  // namespace morvane::edit
