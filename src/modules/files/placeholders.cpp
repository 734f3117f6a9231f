// Blank examples hold placeholder text where a value must be written: a file that still holds one
// is not finished, even where the field takes any text.
#include "modules/files/placeholders.h"
#include "modules/blank_placeholders.h"
#include "modules/files/problem_record.h"

#include <cstring>
#include <unordered_set>
#include <vector>

namespace morvane::files {
namespace {

/// What the placeholder `value` asks for; null when `value` is no placeholder.
const char *request_of(py::handle value) {
    // Every placeholder begins with an underscore: other texts are passed over without encoding
    // them (PyUnicode_AsUTF8AndSize keeps a UTF-8 copy in each str it is asked for).
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) < 8 ||
        PyUnicode_READ_CHAR(value.ptr(), 0) != '_')
        return nullptr;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text) {
        PyErr_Clear();  // lone surrogates: no placeholder
        return nullptr;
    }
    for (const auto &placeholder : blanks::PLACEHOLDERS)
        if (std::strlen(placeholder.text) == static_cast<std::size_t>(size) && std::memcmp(text, placeholder.text, size) == 0)
            return placeholder.request;
    return nullptr;
}

}  // namespace

void placeholders(py::handle data, DocumentPositions &positions, py::handle file_name, py::list &records, py::set &paths) {
    struct Pending {
        py::object value;
        py::tuple path;
    };
    std::vector<Pending> pending{{py::reinterpret_borrow<py::object>(data), py::tuple()}};
    std::unordered_set<PyObject *> seen;
    auto extended = [](const py::tuple &path, py::handle step) {
        return py::reinterpret_steal<py::tuple>(PySequence_Tuple((path + py::make_tuple(step)).ptr()));
    };
    while (!pending.empty()) {
        Pending current = std::move(pending.back());
        pending.pop_back();
        PyObject *value = current.value.ptr();
        if (const char *request = request_of(value)) {
            Location where = locate(positions, current.path, py::str("placeholder"));
            py::dict record = file_problem_record("placeholder", py::str(request), file_name, py::int_(where.mark.line + 1),
                                                  py::int_(where.mark.column + 1));
            record["loc"] = current.path;
            record["path"] = current.path;
            record["input"] = current.value;
            records.append(record);
            paths.add(current.path);
            continue;
        }
        if (!PyDict_Check(value) && !PyList_Check(value)) continue;
        if (!seen.insert(value).second) continue;
        std::vector<Pending> children;
        if (PyDict_Check(value)) {
            for (auto item : py::reinterpret_borrow<py::dict>(value))
                children.push_back({py::reinterpret_borrow<py::object>(item.second), extended(current.path, item.first)});
        } else {
            Py_ssize_t index = 0;
            for (py::handle item : py::reinterpret_borrow<py::list>(value))
                children.push_back({py::reinterpret_borrow<py::object>(item), extended(current.path, py::int_(index++))});
        }
        for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(std::move(*child));
    }
}

}  // namespace morvane::files
