// `yaml.safe_load` of a str, through the native loader where it stands in for PyYAML.
#include "core/load/loader.h"
#include "core/yaml/pyyaml_setup.h"

namespace morvane {

py::object safe_load_text(const py::str &text) {
    // An application's own PyYAML setup is PyYAML's to run.
    if (pyyaml::setup_is_pristine()) {
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (utf8) {
            bool handled = false;
            py::object data = load_yaml(std::string_view(utf8, static_cast<size_t>(size)), handled);
            if (handled) return data;
        } else if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            PyErr_Clear();  // lone surrogates: PyYAML decides
        } else {
            throw py::error_already_set();
        }
    }
    return import_from("yaml", "safe_load")(text);
}

}  // namespace morvane
