// `morvane.decorators`: class decorators for titles, docs, discriminators and union fields.
#include "core/native_function.h"

using namespace morvane;

PYBIND11_MODULE(decorators, m) {
    m.attr("re") = py::module_::import("re");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Iterable", "Type", "Literal", "Union", "Optional"}) m.attr(name) = typing.attr(name);
    py::module_ pydantic = py::module_::import("pydantic");
    m.attr("Field") = pydantic.attr("Field");
    m.attr("create_model") = pydantic.attr("create_model");
    m.attr("ConfigNode") = import_from("morvane.node", "ConfigNode");
    m.attr("remove_intent_of_text") = import_from("morvane.utils", "remove_intent_of_text");
    // TODO(skeleton): definitions
    for (const char *name : {"set_title", "set_doc", "set_discriminator", "add_multi_type_field", "add_union_field"})
        m.attr(name) = py::none();
}
