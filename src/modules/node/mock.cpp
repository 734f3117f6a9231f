// Example instances: random, default-filled and blank.
#include "modules/node/node.h"

#include "core/validation/blank_value.h"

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

py::object factory_class_for(const py::object &model_class, const py::dict &fixed) {
    py::dict ns(fixed);
    ns["__model__"] = model_class;
    ns["__module__"] = "morvane.node";
    py::handle builtin_type = reinterpret_cast<PyObject *>(&PyType_Type);
    return builtin_type("_Factory", py::make_tuple(node_module().attr("ModelFactory")), ns);
}

/// For each field of a type that the factory has no way to make (`Secret[int]`), keyed by the
/// name the factory knows it by: a maker of its default, or of its blank where it has none.
py::dict values_for_unbuildable_fields(const py::object &model_class, const py::object &factory_class) {
    py::object unsupported = import_from("polyfactory.exceptions", "ParameterException");
    py::object use = import_from("polyfactory", "Use");
    py::object deepcopy = import_from("copy", "deepcopy");
    py::dict fields = model_class.attr("model_fields");
    py::dict fixed;
    for (py::handle meta : factory_class.attr("get_model_fields")()) {
        try {
            factory_class.attr("get_field_value")(meta);
            continue;
        } catch (py::error_already_set &error) {
            if (!error.matches(unsupported)) throw;
        }
        py::object factory_name = meta.attr("name");
        for (auto item : fields) {
            py::object field = py::reinterpret_borrow<py::object>(item.second);
            py::object alias = field.attr("alias");
            if (!item.first.equal(factory_name) && !(alias && !alias.is_none() && alias.equal(factory_name))) continue;
            py::object value = truthy(field.attr("is_required")()) ? validation::blank_value(field)
                                                                   : field.attr("get_default")("call_default_factory"_a = true);
            if (value) fixed[factory_name] = use(deepcopy, value);
            break;
        }
    }
    return fixed;
}

/// One random instance from a factory class made for this attempt only. The class is a plain
/// subclass of ModelFactory: not a base factory and not registered as the default factory of
/// the model, so nothing of it outlives the attempt. Fields of types that the factory cannot
/// make get their defaults or blanks.
py::object build_with_new_factory(const py::object &model_class) {
    py::object factory_class = factory_class_for(model_class, py::dict());
    try {
        return factory_class().attr("build")();
    } catch (py::error_already_set &error) {
        if (!error.matches(import_from("polyfactory.exceptions", "ParameterException"))) throw;
        py::dict fixed = values_for_unbuildable_fields(model_class, factory_class);
        if (fixed.empty()) throw;
        return factory_class_for(model_class, fixed)().attr("build")();
    }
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
