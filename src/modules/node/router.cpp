// The HTTP router of a model class: eight thin handlers around the class's methods.
#include "modules/node/node.h"

namespace morvane::node {
namespace {

// Handlers get the qualified name "ConfigNode.get_api_router.<locals>.<name>", so each one is
// named like a function nested in get_api_router, and they share the module "morvane.node".
FunctionBuilder handler(const std::string &name) {
    return FunctionBuilder(name, "ConfigNode.get_api_router.<locals>." + name, "morvane.node");
}

// Borrowed references to the built-in bool, int and dict type objects, passed as parameter
// annotations and return types of the handlers below.
py::object bool_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type)); }
py::object int_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type)); }
py::object dict_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type)); }

/// `YamlResponse(yaml=instance.model_dump_yaml(**yaml_kwargs), data=instance.model_dump())`,
/// with the record class looked up first, as the handlers promise.
py::object yaml_response(const py::object &instance, const py::kwargs &yaml_kwargs) {
    // The record class is looked up on morvane.node at every call, so whatever the module holds as
    // YamlResponse at request time builds the response.
    py::object record = import_from("morvane.node", "YamlResponse");
    py::object text = instance.attr("model_dump_yaml")(**yaml_kwargs);
    py::object data = instance.attr("model_dump")();
    return record("yaml"_a = text, "data"_a = data);
}

py::object build_router(const py::object &cls, const py::object &prefix, const py::object &html) {
    py::module_ fastapi = py::module_::import("fastapi");
    py::object yaml_response_class = import_from("morvane.node", "YamlResponse");

    // With `default` true (its default) the instance comes from mock_with_default, otherwise from
    // mock. _mock_yaml captures this function object and calls it directly.
    py::object mock = handler("_mock")
                          .param("default", bool_type(), py::bool_(true))
                          .body([cls](const Args &a) -> py::object {
                              return truthy(a["default"]) ? cls.attr("mock_with_default")() : cls.attr("mock")();
                          })
                          .build();
    // `by_alias` goes straight to the class's model_json_schema, so the schema keys are the
    // aliases only when it is true.
    py::object get_schema = handler("_get_schema")
                                .doc("Get the json schema of the model.")
                                .param("by_alias", bool_type(), py::bool_(false))
                                .body([cls](const Args &a) -> py::object {
                                    return cls.attr("model_json_schema")("by_alias"_a = a["by_alias"]);
                                })
                                .build();
    // The mock is made by calling the _mock handler with the same `default`. Empty keyword
    // arguments leave model_dump_yaml at its own defaults, which include `comment` false.
    py::object mock_yaml = handler("_mock_yaml")
                               .doc("Get the yaml of the mock data.")
                               .param("default", bool_type(), py::bool_(true))
                               .returns(yaml_response_class)
                               .body([mock](const Args &a) -> py::object {
                                   return yaml_response(mock("default"_a = a["default"]), py::kwargs());
                               })
                               .build();
    // `data` is annotated with the model class and defaults to a required fastapi Body, so the
    // JSON body is parsed into an instance of `cls` before this body runs.
    py::object json_to_yaml =
        handler("_json_to_yaml")
            .doc("提交json，若能通过校验，则将其转换为`yaml`格式的字符串，否则返回校验错误原因")
            .param("data", cls, fastapi.attr("Body")(py::ellipsis()))
            .param("comment", bool_type(), py::bool_(true))
            .param("indent", int_type(), py::int_(2))
            .param("by_alias", bool_type(), py::bool_(false))
            .returns(yaml_response_class)
            .body([](const Args &a) -> py::object {
                // Here `comment` defaults to true, unlike model_dump_yaml's false, and the three
                // options go on to model_dump_yaml together.
                py::kwargs options;
                options["comment"] = a["comment"];
                options["indent"] = a["indent"];
                options["by_alias"] = a["by_alias"];
                return yaml_response(a["data"], options);
            })
            .build();
    py::object get_data_dict = handler("_get_data_dict")
                                   .body([cls](const Args &) -> py::object {
                                       // Every request mocks a fresh instance and returns that
                                       // instance's data dictionary.
                                       return cls.attr("mock")().attr("get_data_dict")();
                                   })
                                   .build();
    py::object post_for_data_dict = handler("_post_for_data_dict")
                                        .doc("提交json，若能通过校验，则将数据字典，否则返回校验错误原因")
                                        .param("data", cls, fastapi.attr("Body")(py::ellipsis()))
                                        .returns(dict_type())
                                        .body([](const Args &a) -> py::object {
                                            return a["data"].attr("get_data_dict")();
                                        })
                                        .build();

    // Trailing slashes are stripped: "/api/" becomes "/api" and "" stays "". Every route path
    // below begins with "/", so joining them yields "/api/schema/" rather than a double slash.
    py::object path_prefix = prefix.attr("rstrip")("/");
    py::object router = fastapi.attr("APIRouter")("prefix"_a = path_prefix);
    // router.get(path, ...) returns a decorator, and calling it with the handler registers the
    // route.
    router.attr("get")("/schema/", "summary"_a = "获取`json-schema`")(get_schema);
    router.attr("get")("/mock/", "response_model"_a = cls, "summary"_a = "获取模拟数据")(mock);
    router.attr("get")("/yaml/", "summary"_a = "获取示例yaml数据")(mock_yaml);
    router.attr("post")("/yaml/", "summary"_a = "将json转化为yaml")(json_to_yaml);
    // The bound classmethod get_validate_result is registered as the handler itself, so its `data`
    // parameter is what the route reads.
    router.attr("post")("/validate/", "summary"_a = "校验json数据")(cls.attr("get_validate_result"));
    router.attr("get")("/data-dict/", "summary"_a = "获取示例数据字典")(get_data_dict);
    router.attr("post")("/data-dict/", "summary"_a = "解析json以获取数据字典")(post_for_data_dict);

    // The route decorator is taken first and is applied to get_ui once that handler has been
    // built.
    py::object page_route = router.attr("get")("/", "summary"_a = "内置用户页面");
    py::object get_ui = handler("get_ui")
                            .body([html](const Args &) -> py::object {
                                // An empty `html` falls back to the module's ui_html, the page
                                // read when the module was initialised, and it is fetched at
                                // request time.
                                py::object page = truthy(html) ? html : import_from("morvane.node", "ui_html");
                                return import_from("fastapi.responses", "HTMLResponse")(page);
                            })
                            .build();
    page_route(get_ui);
    return router;
}

}  // namespace

// `prefix` and `html` are annotated str and default to the empty string, which build_router treats
// as "no prefix" and "built-in page".
py::object make_get_api_router(const py::module_ &m) {
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    return method("get_api_router")
        .doc(indented_doc({
            "获取一个API路由器，该路由器提供一系列用于操作和验证特定数据模型的端点。",
            "",
            ":param prefix: URL的可选前缀，默认为空字符串。",
            ":param html: 可选的HTML字符串，用于替换内置的用户页面。",
            ":return: 一个配置好的`fastapi.APIRouter`对象。",
            "",
            "URL：",
            "- GET /schema/：获取数据模型的`json-schema`。",
            "- GET /mock/：获取模拟数据。",
            "- GET /yaml/：获取数据模型的示例yaml数据。",
            "- POST /yaml/：提交json数据，并将其转换为yaml格式的字符串。",
            "- POST /validate/：提交json数据并获取验证结果。",
            "- GET /data-dict/：获取数据模型的示例数据字典。",
            "- POST /data-dict/：提交json数据并解析以获取数据字典。",
            "- GET /：返回内置的用户页面。",
        }))
        .param("cls")
        .param("prefix", str_type, py::str(""))
        .param("html", str_type, py::str(""))
        .returns(m.attr("fastapi").attr("APIRouter"))
        .body([](const Args &a) -> py::object { return build_router(a["cls"], a["prefix"], a["html"]); })
        .build();
}

}  // namespace morvane::node
