// Test-only module that exposes the native YAML loader: load(text) -> (handled, value).
#include "core/load/loader.h"

namespace py = pybind11;

PYBIND11_MODULE(_yaml_loader_probe, m, py::mod_gil_used()) {
    m.def("load", [](const py::str &text) -> py::tuple {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!data) {  // lone surrogates have no UTF-8 form: PyYAML's case
            PyErr_Clear();
            return py::make_tuple(false, py::none());
        }
        bool handled = false;
        py::object value = morvane::load_yaml(std::string_view(data, static_cast<std::size_t>(size)), handled);
        return py::make_tuple(handled, handled ? value : py::none());
    });
}
