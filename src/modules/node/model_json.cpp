#include "modules/node/model_json.h"

#include "core/yaml/py_text.h"

namespace morvane::node {

namespace {

/// True when `self.model_dump_json` is pydantic's own BaseModel.model_dump_json, unchanged: the
/// method the class finds along its MRO is the one pydantic.main defines, and neither the class's
/// attribute access nor the instance's __dict__ puts another in its place.
bool dumps_json_as_pydantic(py::handle self) {
    static PyObject *const method_name = interned_name("model_dump_json");
    static PyObject *const module_name = interned_name("pydantic.main");
    static PyObject *const base_name = interned_name("BaseModel");
    static PyObject *const file_name = interned_name("__file__");
    static PyObject *const getattribute_name = interned_name("__getattribute__");
    static PyObject *const code_file_name = interned_name("co_filename");

    PyTypeObject *type = Py_TYPE(self.ptr());
    PyObject *method = mro_attribute(type, method_name);
    if (!method || !PyFunction_Check(method)) return false;
    if (mro_attribute(type, getattribute_name) != mro_attribute(&PyBaseObject_Type, getattribute_name)) return false;
    py::object module = loaded_module(module_name);
    if (!module) return false;
    auto base = py::reinterpret_steal<py::object>(PyObject_GetAttr(module.ptr(), base_name));
    if (!base || !PyType_Check(base.ptr())) {
        PyErr_Clear();
        return false;
    }
    if (mro_attribute(reinterpret_cast<PyTypeObject *>(base.ptr()), method_name) != method) return false;
    // A function put in pydantic's place on BaseModel itself (a wrapper keeps the name and the
    // module, not the code) is the application's own.
    auto code_file = py::reinterpret_steal<py::object>(PyObject_GetAttr(PyFunction_GET_CODE(method), code_file_name));
    auto module_file = py::reinterpret_steal<py::object>(PyObject_GetAttr(module.ptr(), file_name));
    if (!code_file || !module_file) {
        PyErr_Clear();
        return false;
    }
    const int same_file = PyObject_RichCompareBool(code_file.ptr(), module_file.ptr(), Py_EQ);
    if (same_file <= 0) {
        PyErr_Clear();
        return false;
    }
    auto dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict) {
        PyErr_Clear();
        return true;  // no __dict__: nothing in the instance hides the class's method
    }
    PyObject *own = PyDict_GetItemWithError(dict.ptr(), method_name);
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    return !own;
}

}  // namespace

py::object model_json(const py::object &self, const py::dict &options) {
    static PyObject *const serializer_name = interned_name("__pydantic_serializer__");
    static PyObject *const to_json_name = interned_name("to_json");
    if (dumps_json_as_pydantic(self)) {
        py::object to_json = attribute(attribute(self, serializer_name), to_json_name);
        PyObject *json = PyObject_Call(to_json.ptr(), py::make_tuple(self).ptr(), options.ptr());
        if (!json) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(json);
    }
    return call_with_keywords(self.attr("model_dump_json"), options);
}

py::object decoded_json(const py::object &json_text) {
    return PyBytes_Check(json_text.ptr()) ? yaml::decoded_bytes(json_text) : json_text;
}

}  // namespace morvane::node
