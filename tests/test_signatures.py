"""Names, qualified names, docstrings and signatures of every callable the package defines."""
import inspect
from inspect import Parameter as P
from pathlib import Path
from typing import Any, Iterable, List, Optional, Type, Union

import fastapi
import pytest

import morvane
from morvane.cli import UserSelect
from morvane.node import ConfigNode
from morvane.utils import ValidationResult

E = inspect.Parameter.empty
POS, KW, VAR, VARKW = P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY, P.VAR_POSITIONAL, P.VAR_KEYWORD


def indented(*lines):
    return "\n" + "".join(f"        {line}\n" if line else "\n" for line in lines) + "        "


def member(name):
    """The plain function behind a ConfigNode member (classmethod, property or validator)."""
    raw = ConfigNode.__dict__[name]
    if isinstance(raw, classmethod):
        return raw.__func__
    if isinstance(raw, property):
        return raw.fget
    if name == "_node_validator":
        return ConfigNode.__pydantic_decorators__.model_validators[name].func
    return raw


def sig(*params, returns=E):
    return inspect.Signature([P(name, kind, default=default, annotation=annotation)
                              for name, kind, annotation, default in params], return_annotation=returns)


def p(name, annotation=E, default=E, kind=POS):
    return (name, kind, annotation, default)


def kw(name, annotation=E, default=E):
    return (name, KW, annotation, default)


DUMP_FLAGS = [kw("by_alias", bool, False), kw("exclude_unset", bool, False), kw("exclude_defaults", bool, False),
              kw("exclude_none", bool, False), kw("round_trip", bool, False), kw("warnings", bool, True)]

CONFIG_NODE_MEMBERS = [
    ("get_title", sig(p("cls"), returns=str), "Get the title of the class from the model_config attribute."),
    ("get_doc", sig(p("cls"), returns=str), None),
    ("get_comment", sig(p("cls"), returns=str), None),
    ("doc", sig(p("self")), "alias of get_doc()"),
    ("title", sig(p("self")), "alias of get_title()"),
    ("model_validate_yaml",
     sig(p("cls", type["ConfigNode"]), p("yaml_path", Union[Path, str]), kw("encoding", str, "utf-8"),
         kw("strict", bool, None), kw("context", dict[str, Any], None), returns="ConfigNode"),
     indented("Validate a pydantic model instance from a yaml file.", "", "Args:",
              "- yaml_path: The path of the yaml file to validate.", "- encoding: The encoding of the yaml file.",
              "- strict: Whether to raise an exception on invalid fields.",
              "- context: Additional context to pass to the validator.", "", "Raises:",
              "- YAMLError: If the yaml file could not be parsed.",
              "- ValidationError: If the object could not be validated.", "", "Returns:",
              "- The validated model instance.")),
    ("mock", sig(p("cls"), returns="ConfigNode"), "Mock a model instance."),
    ("mock_with_default", sig(p("cls"), returns="ConfigNode"),
     "Mock a model instance, fill the fields with default values if they really have."),
    ("mock_with_blank", sig(p("cls"), returns="ConfigNode"),
     "\n        Mock a model instance,\n        if fields have default values, fill in with default values,\n"
     "        or fill in a string to represent blank.\n\n        WARNING:\n"
     "            THIS RESULT IS NOT A VALID MODEL INSTANCE!\n            ONLY USE IT FOR DUMPING DATA!\n        "),
    ("mock_cli", sig(p("cls"), returns="ConfigNode"),
     "Mock a model instance, when a field is Union type, let user select in cli."),
    ("model_dump_yaml",
     sig(p("self"), kw("comment", bool, False), kw("indent", int, 2), kw("include", List[str], None),
         kw("exclude", List[str], None), *DUMP_FLAGS, returns=str),
     "Dump the model instance to yaml."),
    ("model_dump_mock_yaml", sig(p("cls"), kw("comment", bool, True), kw("indent", int, 2), *DUMP_FLAGS, returns=str),
     "Mock a model instance and dump it to yaml."),
    ("_add_comment_in_yaml",
     sig(p("self"), p("yaml_text", str), p("intent", int), p("base_traces", List[str], None), returns=str),
     "Add comments to a YAML string based on the fields of the ConfigNode."),
    ("get_validate_result", sig(p("cls"), p("data", dict), returns=ValidationResult),
     "Validate the data and return the result."),
    ("get_api_router", sig(p("cls"), p("prefix", str, ""), p("html", str, ""), returns=fastapi.APIRouter),
     indented("获取一个API路由器，该路由器提供一系列用于操作和验证特定数据模型的端点。", "",
              ":param prefix: URL的可选前缀，默认为空字符串。", ":param html: 可选的HTML字符串，用于替换内置的用户页面。",
              ":return: 一个配置好的`fastapi.APIRouter`对象。", "", "URL：",
              "- GET /schema/：获取数据模型的`json-schema`。", "- GET /mock/：获取模拟数据。",
              "- GET /yaml/：获取数据模型的示例yaml数据。", "- POST /yaml/：提交json数据，并将其转换为yaml格式的字符串。",
              "- POST /validate/：提交json数据并获取验证结果。", "- GET /data-dict/：获取数据模型的示例数据字典。",
              "- POST /data-dict/：提交json数据并解析以获取数据字典。", "- GET /：返回内置的用户页面。")),
    ("verify_constraints", sig(p("self"), returns=None),
     indented("验证约束条件。如需定义，请覆写该方法；", "本方法会在实例化时自动调用；若验证不通过，请抛出异常；",
              "如果需要表示跨节点的约束条件，请在其最近的共同父节点中定义。")),
    ("_node_validator", sig(p("self")), None),
    ("edit_data_dict", sig(p("self"), p("data_dict", dict), returns=None),
     indented("输入一个`data_dict`，调用该方法后，会向输入的 `data_dict`里添加元素", "若有需要，请覆写该方法。")),
    ("get_data_dict", sig(p("self"), p("init_data_dict", dict, None), returns=dict),
     indented("输入一个 `data_dict`，", "调用该方法后，会调用所有子节点的 `edit_data_dict` 方法向 `data_dict` 里添加元素")),
]


# Members whose docstrings are fixed by their first line, followed by Args: and Returns: sections.
FIRST_LINE_ONLY = {"model_dump_yaml", "model_dump_mock_yaml", "_add_comment_in_yaml", "get_validate_result"}


def test_config_node_members_in_class_body_order():
    names = [name for name, _, _ in CONFIG_NODE_MEMBERS]
    assert [name for name in vars(ConfigNode) if name in names] == names


@pytest.mark.parametrize("name,signature,doc", CONFIG_NODE_MEMBERS, ids=[m[0] for m in CONFIG_NODE_MEMBERS])
def test_config_node_member(name, signature, doc):
    fn = member(name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, f"ConfigNode.{name}", "morvane.node")
    assert inspect.signature(fn) == signature
    if name in FIRST_LINE_ONLY:
        assert fn.__doc__.startswith(f"\n        {doc}\n") and fn.__doc__.endswith("\n        ")
        assert "        Args:\n" in fn.__doc__ and "        Returns:\n" in fn.__doc__
    else:
        assert fn.__doc__ == doc


def test_member_kinds():
    for name in ("get_title", "get_doc", "get_comment", "model_validate_yaml", "mock", "mock_with_default",
                 "mock_with_blank", "mock_cli", "model_dump_mock_yaml", "get_validate_result", "get_api_router"):
        assert isinstance(ConfigNode.__dict__[name], classmethod), name
    assert isinstance(ConfigNode.__dict__["doc"], property) and isinstance(ConfigNode.__dict__["title"], property)
    assert ConfigNode.__doc__ == "" and ConfigNode.__bases__ == (morvane.node.BaseModel,)


def decorator_sig():
    return sig(p("cls", Type[ConfigNode]), returns=Type[ConfigNode])


UNION_PARAMS = [p("field_name", str), p("types", Iterable[Type[ConfigNode]]), p("discriminator", Optional[str], None),
                p("field_title", E, ""), p("field_doc", E, "")]

MODULE_FUNCTIONS = [
    (morvane.utils, "convert_text_to_comment",
     sig(p("comment_text", str), p("indent", int), p("indent_level", int, 0)), "将普通文本转换为 yaml 文件中的注释"),
    (morvane.utils, "remove_intent_of_text", sig(p("text", str), returns=str),
     "Remove the intent of text based on first non-blank character of the first line."),
    (morvane.utils, "get_blank_repr_for_field", sig(p("field_value", Any)), None),
    (morvane.cli, "print_md", sig(p("md", str)), "Print Markdown text to console."),
    (morvane.decorators, "set_title", sig(p("title", str)),
     "\n    Set title for a model\n\n    :param title: The title\n    "),
    (morvane.decorators, "set_doc", sig(p("doc", str)), "\n    Set docstring for a model\n\n    :param doc: The docstring\n    "),
    (morvane.decorators, "set_discriminator", sig(p("discriminator", str)),
     "\n    Set discriminator for a model\n\n    :param discriminator: The discriminator field name\n    "),
    (morvane.decorators, "add_union_field", sig(*UNION_PARAMS),
     "\n    Add a field with multiple types to a model\n\n    :param field_name: The field name\n"
     "    :param types: The types to be added\n    :param discriminator: The discriminator field name\n"
     "    :param field_title: The field title\n    :param field_doc: The field doc\n    "),
    (morvane.decorators, "add_multi_type_field", sig(*UNION_PARAMS), "deprecated, use `add_union_field` instead"),
]


@pytest.mark.parametrize("module,name,signature,doc", MODULE_FUNCTIONS, ids=[f[1] for f in MODULE_FUNCTIONS])
def test_module_function(module, name, signature, doc):
    fn = getattr(module, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, module.__name__)
    assert inspect.signature(fn) == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("factory,args", [("set_title", ("T",)), ("set_doc", ("D",)), ("set_discriminator", ("kind",)),
                                          ("add_union_field", ("f", [])), ("add_multi_type_field", ("f", []))])
def test_decorator_factories_return_named_decorators(factory, args, recwarn):
    decorator = getattr(morvane.decorators, factory)(*args)
    owner = "add_union_field" if factory == "add_multi_type_field" else factory
    assert (decorator.__name__, decorator.__qualname__, decorator.__doc__) == (
        "decorator", f"{owner}.<locals>.decorator", None)
    assert inspect.signature(decorator) == decorator_sig()


def test_user_select_methods():
    assert UserSelect.__doc__ == "A class to help user select from a list of options."
    expected = {"single_select": (sig(p("self"), returns=int), "Return the index of the selected option."),
                "multiple_select": (sig(p("self"), returns=List[int]), "Return the indexes of the selected options.")}
    for name, (signature, doc) in expected.items():
        fn = UserSelect.__dict__[name]
        assert (fn.__qualname__, fn.__module__, fn.__doc__) == (f"UserSelect.{name}", "morvane.cli", doc)
        assert inspect.signature(fn) == signature
    post_init = UserSelect.__dict__["__post_init__"]
    assert post_init.__doc__ is None and list(inspect.signature(post_init).parameters) == ["self"]
    assert list(inspect.signature(UserSelect).parameters) == ["options", "title", "desc", "required"]


def test_validation_result_schema_hook_signature():
    hook = ValidationResult.__dict__["__get_pydantic_json_schema__"]
    assert isinstance(hook, classmethod)
    assert inspect.signature(hook.__func__) == sig(
        p("cls"), ("args", VAR, E, E), ("kwargs", VARKW, E, E), returns=morvane.utils.JsonSchemaValue)


def test_native_functions_bind_like_python_functions():
    node = ConfigNode()
    bound = node.verify_constraints
    assert bound.__self__ is node and bound.__func__ is ConfigNode.__dict__["verify_constraints"]
    assert ConfigNode.__dict__["verify_constraints"].__get__(None, ConfigNode) is ConfigNode.__dict__["verify_constraints"]
    assert list(inspect.signature(ConfigNode.get_data_dict).parameters) == ["self", "init_data_dict"]
    assert list(inspect.signature(node.get_data_dict).parameters) == ["init_data_dict"]
    assert repr(ConfigNode.__dict__["get_data_dict"]).startswith("<function ConfigNode.get_data_dict at 0x")


@pytest.mark.parametrize("call,message", [
    (lambda: ConfigNode.get_title(1), "ConfigNode.get_title() takes 1 positional argument but 2 were given"),
    (lambda: ConfigNode.get_api_router("/a", "", 3),
     "ConfigNode.get_api_router() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: ConfigNode().model_dump_yaml(True), "ConfigNode.model_dump_yaml() takes 1 positional argument but 2 were given"),
    (lambda: ConfigNode().model_dump_yaml(colour=True), "ConfigNode.model_dump_yaml() got an unexpected keyword argument 'colour'"),
    (lambda: ConfigNode.get_validate_result(), "ConfigNode.get_validate_result() missing 1 required positional argument: 'data'"),
    (lambda: ConfigNode.get_validate_result({}, data={}), "ConfigNode.get_validate_result() got multiple values for argument 'data'"),
    (lambda: ConfigNode()._add_comment_in_yaml(), "ConfigNode._add_comment_in_yaml() missing 2 required positional arguments: 'yaml_text' and 'intent'"),
    (lambda: morvane.utils.convert_text_to_comment(), "convert_text_to_comment() missing 2 required positional arguments: 'comment_text' and 'indent'"),
])
def test_bad_calls_raise_type_errors_worded_like_python(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
