// Example instances: random, default-filled and blank.
#include "modules/node/node.h"

namespace morvane::node {
namespace {

py::module_ node_module() { return py::module_::import("morvane.node"); }

/// True when the error being handled is pydantic's ValidationError.
bool is_validation_error(const py::error_already_set &error) {
    return error.matches(node_module().attr("ValidationError"));
}

/// The field table of an instance's model class, in declaration order. Read from the class:
/// pydantic deprecates (and warns about) reading it through an instance.
py::object model_fields_of(py::handle instance) { return py::type::of(instance).attr("model_fields"); }

/// A real default is one that is neither None nor pydantic's "undefined" marker.
bool is_real_default(py::handle default_value) {
    return !default_value.is_none() && !is_instance(default_value, node_module().attr("PydanticUndefinedType"));
}

bool is_node(py::handle value) { return is_instance(value, config_node_class()); }

/// One random instance from a factory class made for this attempt only. The class is a plain
/// subclass of ModelFactory: not a base factory and not registered as the default factory of
/// the model, so nothing of it outlives the attempt.
py::object build_with_new_factory(const py::object &model_class) {
    py::dict ns;
    ns["__model__"] = model_class;
    ns["__module__"] = "morvane.node";
    py::handle builtin_type = reinterpret_cast<PyObject *>(&PyType_Type);
    py::object factory_class = builtin_type("_Factory", py::make_tuple(node_module().attr("ModelFactory")), ns);
    return factory_class().attr("build")();
}

/// `instance.field_name = value`, through the model's own assignment.
void assign(py::handle instance, py::handle field_name, py::handle value) { py::setattr(instance, field_name, value); }

py::object mock_with_default_no_validation(const py::object &model_class) {
    py::object result = model_class.attr("mock")();
    for (auto item : model_fields_of(result).attr("items")()) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        py::object field_name = entry[0];
        py::object default_value = entry[1].attr("get_default")();
        if (is_real_default(default_value)) {
            assign(result, field_name, default_value);
            continue;
        }
        py::object field_value = py::getattr(result, field_name);
        if (is_node(field_value)) assign(result, field_name, field_value.attr("mock_with_default")());
    }
    return result;
}

}  // namespace

py::object make_mock(const py::module_ &) {
    return method("mock")
        .doc("Mock a model instance.")
        .param("cls")
        .returns(py::str("ConfigNode"))
        .body([](const Args &a) -> py::object {
            constexpr int MAX_RETRY_TIMES = 1000;
            for (int attempt = 0; attempt < MAX_RETRY_TIMES; ++attempt) {
                try {
                    return build_with_new_factory(a["cls"]);
                } catch (py::error_already_set &error) {
                    if (!is_validation_error(error)) throw;
                }
            }
            std::string message =
                "After trying " + std::to_string(MAX_RETRY_TIMES) + " times, mock never succeeded";
            PyErr_SetString(PyExc_RuntimeError, message.c_str());
            throw py::error_already_set();
        })
        .build();
}

py::object make_mock_with_default(const py::module_ &) {
    return method("mock_with_default")
        .doc("Mock a model instance, fill the fields with default values if they really have.")
        .param("cls")
        .returns(py::str("ConfigNode"))
        .body([](const Args &a) -> py::object {
            constexpr int MAX_RETRY_TIMES = 1000;
            const py::object &model_class = a["cls"];
            for (int attempt = 0; attempt < MAX_RETRY_TIMES; ++attempt) {
                try {
                    py::object result = mock_with_default_no_validation(model_class);
                    return model_class.attr("model_validate")(result);
                } catch (py::error_already_set &error) {
                    if (!is_validation_error(error)) throw;
                }
            }
            node_module().attr("logger").attr("warning")("mock_with_default failed, use mock instead!");
            return model_class.attr("mock")();
        })
        .build();
}

py::object make_mock_with_blank(const py::module_ &) {
    return method("mock_with_blank")
        .doc(indented_doc({"Mock a model instance,", "if fields have default values, fill in with default values,",
                           "or fill in a string to represent blank.", "", "WARNING:",
                           "    THIS RESULT IS NOT A VALID MODEL INSTANCE!", "    ONLY USE IT FOR DUMPING DATA!"}))
        .param("cls")
        .returns(py::str("ConfigNode"))
        .body([](const Args &a) -> py::object {
            py::object result = a["cls"].attr("mock_with_default")();
            for (auto item : model_fields_of(result).attr("items")()) {
                py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
                py::object field_name = entry[0];
                if (is_real_default(entry[1].attr("get_default")())) continue;
                py::object field_value = py::getattr(result, field_name);
                py::object blank = is_node(field_value)
                                       ? field_value.attr("mock_with_blank")()
                                       : node_module().attr("get_blank_repr_for_field")(field_value);
                assign(result, field_name, blank);
            }
            return result;
        })
        .build();
}

}  // namespace morvane::node
