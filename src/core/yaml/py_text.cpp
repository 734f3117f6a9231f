// UTF-8 conversions between interpreter strings and the YAML engine's byte buffers.
#include "core/yaml/py_text.h"

namespace morvane::yaml {

std::string utf8_of(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected str, got " + std::string(Py_TYPE(text.ptr())->tp_name));
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data) return std::string(data, static_cast<size_t>(size));
    PyErr_Clear();
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string_view utf8_view(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected str, got " + std::string(Py_TYPE(text.ptr())->tp_name));
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string_view(data, static_cast<size_t>(size));
}

// The interpreter's decoder runs ASCII a word at a time and writes each width directly: it is the
// fastest way from UTF-8 to a str.
py::str str_of(std::string_view utf8) {
    PyObject *decoded = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::str decoded_bytes(py::handle data) {
    PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), nullptr);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace morvane::yaml
