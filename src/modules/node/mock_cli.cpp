// Interactive example: the console picks the member of every union field.
#include "modules/node/node.h"

namespace morvane::node {

namespace {

/// True when the declared type is a `typing.Union` (an Optional included).
bool is_union_annotation(py::handle annotation, py::handle union_type) {
    py::object origin = py::getattr(annotation, "__origin__", py::none());
    int equal = PyObject_RichCompareBool(origin.ptr(), union_type.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

/// One option text per member class: its title, or its class name when the title is empty.
py::list member_names(py::handle members) {
    py::list names;
    for (py::handle member : members) {
        py::object title = member.attr("get_title")();
        names.append(truthy(title) ? title : py::object(member.attr("__name__")));
    }
    return names;
}

}  // namespace

py::object make_mock_cli(const py::module_ &m) {
    py::dict globals = m.attr("__dict__");
    return method("mock_cli")
        .doc("Mock a model instance, when a field is Union type, let user select in cli.")
        .param("cls")
        .returns(py::str("ConfigNode"))
        .body([globals](const Args &a) -> py::object {
            py::object result = a["cls"].attr("mock_with_blank")();
            // The field mapping is the class's; reading it through the instance is deprecated in pydantic.
            py::object fields = py::type::of(result).attr("model_fields");
            for (py::handle item : fields.attr("items")()) {
                py::object field_name = item[py::int_(0)], field_info = item[py::int_(1)];
                py::object field_value = py::getattr(result, field_name);
                py::object annotation = field_info.attr("annotation");
                if (is_union_annotation(annotation, module_global(globals, "Union"))) {
                    py::object candidates = annotation.attr("__args__");
                    py::list choices = member_names(candidates);
                    py::object select = module_global(globals, "UserSelect")(
                        choices, "title"_a = result.attr("title"), "desc"_a = result.attr("doc"));
                    py::object index = select.attr("single_select")();
                    py::object choice = candidates[index];
                    py::setattr(result, field_name, choice.attr("mock_cli")());
                } else if (is_instance(field_value, config_node_class())) {
                    py::setattr(result, field_name, field_value.attr("mock_cli")());
                }
            }
            return result;
        })
        .build();
}

}  // namespace morvane::node
