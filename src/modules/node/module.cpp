// `morvane.node`: the module body. Binds the imports in order, reads the built-in
// page and assembles ConfigNode from the members that the feature files make.
#include "modules/node/node.h"

#include "modules/node/comment_facts.h"

#include "core/yaml/pyyaml_setup.h"
#include "core/function/module_init.h"

using namespace morvane;
using namespace morvane::node;

namespace morvane::node {

FunctionBuilder method(const std::string &name) { return FunctionBuilder(name, "ConfigNode." + name, "morvane.node"); }

py::object config_node_class() {
    static PyObject *const module_name = interned_name("morvane.node");
    static PyObject *const class_name = interned_name("ConfigNode");
    // The loaded module straight from sys.modules: the import machinery costs more than a dump of a
    // small document. Before it is loaded (or where it was removed) the import runs as usual.
    py::object module = loaded_module(module_name);
    if (!module) return import_from("morvane.node", "ConfigNode");
    return attribute(module, class_name);
}

}  // namespace morvane::node

namespace {

void bind_imports(py::module_ &m) {
    m.attr("json") = py::module_::import("json");
    m.attr("re") = py::module_::import("re");
    m.attr("Path") = import_from("pathlib", "Path");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Any", "Union", "List"}) m.attr(name) = typing.attr(name);
    m.attr("fastapi") = py::module_::import("fastapi");
    m.attr("yaml") = py::module_::import("yaml");
    m.attr("logger") = import_from("loguru", "logger");
    py::module_ pydantic = py::module_::import("pydantic");
    for (const char *name : {"BaseModel", "ValidationError", "model_validator"}) m.attr(name) = pydantic.attr(name);
    m.attr("ModelFactory") = import_from("polyfactory.factories.pydantic_factory", "ModelFactory");
    m.attr("PydanticUndefinedType") = import_from("pydantic_core", "PydanticUndefinedType");
    m.attr("morvane") = py::module_::import("morvane");
    m.attr("UserSelect") = import_from("morvane.cli", "UserSelect");
    py::module_ utils = py::module_::import("morvane.utils");
    for (const char *name : {"convert_text_to_comment", "ValidationResult", "get_blank_repr_for_field", "YamlResponse"})
        m.attr(name) = utils.attr(name);
}

py::str read_page(const py::module_ &m) {
    py::object package_dir = m.attr("Path")(m.attr("morvane").attr("__path__")[py::int_(0)]).attr("resolve")();
    py::object page = package_dir.attr("__truediv__")("static").attr("__truediv__")("index.html");
    return page.attr("read_text")("encoding"_a = "utf-8");
}

py::object define_config_node(const py::module_ &m) {
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    py::object property = py::module_::import("builtins").attr("property");
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");

    // Instance methods would be taken for fields by the model metaclass, so they enter the
    // namespace as placeholders that it ignores and are swapped in after creation; the swap
    // keeps each name at its place in the class dict.
    std::vector<std::pair<const char *, py::object>> instance_methods;
    py::dict ns;
    auto add_instance_method = [&](const char *name, py::object fn) {
        ns[name] = staticmethod(fn);
        instance_methods.emplace_back(name, std::move(fn));
    };

    ns["__module__"] = "morvane.node";
    ns["__qualname__"] = "ConfigNode";
    ns["__doc__"] = "";
    ns["get_title"] = classmethod(make_get_title(m));
    ns["get_doc"] = classmethod(make_get_doc(m));
    ns["get_comment"] = classmethod(make_get_comment(m));
    ns["doc"] = property(make_doc_getter(m));
    ns["title"] = property(make_title_getter(m));
    ns["model_validate_yaml"] = classmethod(make_model_validate_yaml(m));
    ns["mock"] = classmethod(make_mock(m));
    ns["mock_with_default"] = classmethod(make_mock_with_default(m));
    ns["mock_with_blank"] = classmethod(make_mock_with_blank(m));
    ns["mock_cli"] = classmethod(make_mock_cli(m));
    add_instance_method("model_dump_yaml", make_model_dump_yaml(m));
    ns["model_dump_mock_yaml"] = classmethod(make_model_dump_mock_yaml(m));
    add_instance_method("_add_comment_in_yaml", make_add_comment_in_yaml(m));
    ns["get_validate_result"] = classmethod(make_get_validate_result(m));
    ns["get_api_router"] = classmethod(make_get_api_router(m));
    add_instance_method("verify_constraints", make_verify_constraints(m));
    ns["_node_validator"] = m.attr("model_validator")("mode"_a = "after")(make_node_validator(m));
    add_instance_method("edit_data_dict", make_edit_data_dict(m));
    add_instance_method("get_data_dict", make_get_data_dict(m));

    py::object base_model = m.attr("BaseModel");
    py::object cls = py::type::of(base_model)("ConfigNode", py::make_tuple(base_model), ns,
                                              "__pydantic_reset_parent_namespace__"_a = false);
    for (auto &[name, fn] : instance_methods) py::setattr(cls, name, fn);
    remember_comment_members(cls);
    return cls;
}

}  // namespace

MORVANE_MODULE(node, m) {
    bind_imports(m);
    pyyaml::remember_setup();
    m.attr("ui_html") = read_page(m);
    m.attr("ConfigNode") = define_config_node(m);
}
