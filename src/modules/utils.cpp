// `morvane.utils`: comment text helpers, blank placeholders and the two result records.
#include "core/native_function.h"

using namespace morvane;

PYBIND11_MODULE(utils, m) {
    m.attr("re") = py::module_::import("re");
    m.attr("Any") = import_from("typing", "Any");
    py::module_ pydantic = py::module_::import("pydantic");
    m.attr("BaseModel") = pydantic.attr("BaseModel");
    m.attr("Field") = pydantic.attr("Field");
    m.attr("JsonSchemaValue") = import_from("pydantic.json_schema", "JsonSchemaValue");
    // TODO(skeleton): definitions
    for (const char *name : {"ValidationResult", "convert_text_to_comment", "remove_intent_of_text",
                             "get_blank_repr_for_field", "YamlResponse"})
        m.attr(name) = py::none();
}
