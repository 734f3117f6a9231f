// `morvane.utils`: comment text helpers, blank placeholders and the two result records.
#include "core/comment_text.h"
#include "core/native_function.h"

using namespace morvane;

PYBIND11_MODULE(utils, m) {
    m.attr("re") = py::module_::import("re");
    m.attr("Any") = import_from("typing", "Any");
    py::module_ pydantic = py::module_::import("pydantic");
    m.attr("BaseModel") = pydantic.attr("BaseModel");
    m.attr("Field") = pydantic.attr("Field");
    m.attr("JsonSchemaValue") = import_from("pydantic.json_schema", "JsonSchemaValue");
    // TODO(skeleton): ValidationResult
    m.attr("ValidationResult") = py::none();

    py::object str_type = py::type::of(py::str());
    m.attr("convert_text_to_comment") =
        FunctionBuilder("convert_text_to_comment", "convert_text_to_comment", "morvane.utils")
            .doc("将普通文本转换为 yaml 文件中的注释")
            .param("comment_text", str_type)
            .param("indent", py::type::of(py::int_()))
            .param("indent_level", py::type::of(py::int_()), py::int_(0))
            .body([](const Args &a) -> py::object { return convert_text_to_comment(a[0], a[1], a[2]); })
            .build();
    m.attr("remove_intent_of_text") =
        FunctionBuilder("remove_intent_of_text", "remove_intent_of_text", "morvane.utils")
            .doc("Remove the intent of text based on first non-blank character of the first line.")
            .param("text", str_type)
            .returns(str_type)
            .body([](const Args &a) -> py::object { return remove_intent_of_text(a[0]); })
            .build();

    // TODO(skeleton): get_blank_repr_for_field, YamlResponse
    m.attr("get_blank_repr_for_field") = py::none();
    m.attr("YamlResponse") = py::none();
}
