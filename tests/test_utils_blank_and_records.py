"""morvane.utils: blank placeholders, ValidationResult and YamlResponse."""
import copy
import enum
import inspect
import json
import subprocess
import sys
from typing import Any

import pydantic
import pytest
from pydantic import BaseModel, Field
from pydantic.json_schema import GenerateJsonSchema

import morvane.utils
from morvane.utils import ValidationResult, YamlResponse, get_blank_repr_for_field

BLANK_BOOL = "____在此填写`true`或`false`____"
BLANK_INT = "____在此填写整数____"
BLANK_FLOAT = "____在此填写小数____"
BLANK_STR = "____在此填写字符串____"


class Colour(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    LOW = 1


class Mode(str, enum.Enum):
    FAST = "fast"


class Point(BaseModel):
    x: int = 0


class MyList(list):
    pass


class MyDict(dict):
    pass


def test_module_binds_its_names_in_order():
    public = [name for name in vars(morvane.utils) if not name.startswith("__")]
    assert public == ["re", "Any", "BaseModel", "Field", "JsonSchemaValue", "ValidationResult",
                      "convert_text_to_comment", "remove_intent_of_text", "get_blank_repr_for_field",
                      "YamlResponse"]


# ---- get_blank_repr_for_field ---------------------------------------------------------

@pytest.mark.parametrize(
    "value, expected",
    [
        (True, BLANK_BOOL),
        (False, BLANK_BOOL),
        (0, BLANK_INT),
        (-3, BLANK_INT),
        (Level.LOW, BLANK_INT),
        (1.5, BLANK_FLOAT),
        ("", BLANK_STR),
        (Mode.FAST, BLANK_STR),
        ([1, "a", [2.0]], [BLANK_INT, BLANK_STR, [BLANK_FLOAT]]),
        ({"k": 1, "n": {"x": True}}, {"k": BLANK_INT, "n": {"x": BLANK_BOOL}}),
        ({1: "a", None: [False]}, {1: BLANK_STR, None: [BLANK_BOOL]}),
        (MyList([1]), [BLANK_INT]),
        (MyDict(a=1.0), {"a": BLANK_FLOAT}),
    ],
)
def test_blank_repr_of_scalars_and_containers(value, expected):
    result = get_blank_repr_for_field(value)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, dict):
        assert list(result) == list(expected)


@pytest.mark.parametrize("value", [None, (1, 2), {1, 2}, Colour.RED, Point(), b"bytes", object()])
def test_blank_repr_passes_other_values_through(value):
    assert get_blank_repr_for_field(value) is value


def test_blank_repr_builds_new_containers_and_keeps_its_argument():
    empty_list, empty_dict = [], {}
    assert get_blank_repr_for_field(empty_list) is not empty_list
    assert get_blank_repr_for_field(empty_dict) is not empty_dict

    point = Point()
    data = {"points": [point], "pair": (1, 2), "n": 3}
    before = copy.deepcopy(data)
    result = get_blank_repr_for_field(data)
    assert data == before
    assert result["points"][0] is point and result["pair"] is data["pair"]


def test_blank_repr_recurses_through_the_module_level_name(monkeypatch):
    seen = []
    original = morvane.utils.get_blank_repr_for_field

    def spy(value):
        seen.append(value)
        return "<" + repr(value) + ">"

    monkeypatch.setattr(morvane.utils, "get_blank_repr_for_field", spy)
    assert original([1, {"k": 2}]) == ["<1>", "<{'k': 2}>"]
    assert seen == [1, {"k": 2}]


def test_blank_repr_of_deeply_nested_data_raises_recursion_error():
    nested = []
    for _ in range(100_000):
        nested = [nested]
    with pytest.raises(RecursionError):
        get_blank_repr_for_field(nested)


def test_blank_repr_signature():
    assert str(inspect.signature(get_blank_repr_for_field)) == "(field_value: Any)"
    assert inspect.signature(get_blank_repr_for_field).parameters["field_value"].annotation is Any
    assert get_blank_repr_for_field.__doc__ is None
    assert get_blank_repr_for_field.__module__ == "morvane.utils"


# ---- ValidationResult and YamlResponse -------------------------------------------------

@pytest.mark.parametrize(
    "cls, doc, fields",
    [
        (ValidationResult, "The result of validating a model instance.", {"result": bool, "detail": list}),
        # `data` takes a leaf's bare value as well as a mapping.
        (YamlResponse, None, {"data": Any, "yaml": str}),
    ],
)
def test_record_classes(cls, doc, fields):
    assert issubclass(cls, BaseModel) and cls.__bases__ == (BaseModel,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("morvane.utils", cls.__name__, doc)
    assert {name: info.annotation for name, info in cls.model_fields.items()} == fields
    assert list(cls.model_fields) == list(fields)
    assert dict(cls.model_config) == {}


@pytest.mark.parametrize(
    "cls, data, dumped",
    [
        (ValidationResult, {"result": "true"}, {"result": True, "detail": []}),
        (YamlResponse, {"data": 3, "yaml": "3\n"}, {"data": 3, "yaml": "3\n"}),
    ],
)
def test_record_classes_validate_and_subclass_like_class_statements(cls, data, dumped):
    # Their validators are built on first use: a subclass is built at once and has the plain
    # configuration, and the class validates and serializes as one built at import.
    class Sub(cls):
        extra: int = 0

    assert Sub.__pydantic_complete__ and dict(Sub.model_config) == {}
    assert cls.model_validate(data).model_dump(mode="json") == dumped
    assert cls.__pydantic_complete__ and dict(cls.model_config) == {}
    assert Sub.model_validate(data).extra == 0


def test_record_classes_show_their_signature_before_first_use():
    # A fresh interpreter: here the classes may have been used by earlier tests already.
    code = ("import inspect, pydoc; from morvane.utils import ValidationResult, YamlResponse\n"
            "for cls in (ValidationResult, YamlResponse):\n"
            "    print(inspect.signature(cls))\n"
            "    print(pydoc.render_doc(cls, renderer=pydoc.plaintext).splitlines()[3].strip(' |'))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.splitlines() == [
        "(*, result: bool, detail: list = <factory>) -> None",
        "ValidationResult(*, result: bool, detail: list = <factory>) -> None",
        "(*, data: Any, yaml: str) -> None",
        "YamlResponse(*, data: Any, yaml: str) -> None",
    ], result.stderr


def test_validation_result_detail_defaults_to_a_new_list():
    first, second = ValidationResult(result=True), ValidationResult(result=True)
    assert first.detail == [] and first.detail is not second.detail


@pytest.mark.parametrize(
    "cls, kwargs",
    [(ValidationResult, {}), (ValidationResult, {"result": "maybe"}), (YamlResponse, {"yaml": "a: 1\n"}),
     (YamlResponse, {"data": {}})],
)
def test_records_validate_on_construction(cls, kwargs):
    with pytest.raises(pydantic.ValidationError):
        cls(**kwargs)


class UnsortedSchema(GenerateJsonSchema):
    """Keeps the key order that the schema hooks produce (pydantic sorts keys by default)."""

    def sort(self, value, parent_key=None):
        return value


def library_error_urls():
    class Sample(BaseModel):
        is_required: int
        gt_int: int = Field(gt=42)

    with pytest.raises(pydantic.ValidationError) as caught:
        Sample.model_validate({"gt_int": 21})
    return [record["url"] for record in caught.value.errors()]


def test_validation_result_schema_example():
    missing_url, greater_than_url = library_error_urls()
    schema = ValidationResult.model_json_schema(schema_generator=UnsortedSchema)
    example = schema["example"]
    assert list(example) == ["result", "detail"]
    first, second = example["detail"]
    assert list(first) == ["type", "loc", "msg", "input", "url"]
    assert list(second) == ["type", "loc", "msg", "input", "ctx", "url"]
    assert list(first["input"]) == ["list_of_ints", "a_float", "recursive_model", "gt_int"]
    assert example == {
        "result": False,
        "detail": [
            {"type": "missing", "loc": ("is_required",), "msg": "Field required",
             "input": {"list_of_ints": ["1", 2, "bad"], "a_float": "not a float",
                       "recursive_model": {"lat": 4.2, "lng": "New York"}, "gt_int": 21},
             "url": missing_url},
            {"type": "greater_than", "loc": ("gt_int",), "msg": "Input should be greater than 42", "input": 21,
             "ctx": {"gt": 42}, "url": greater_than_url},
        ],
    }
    assert json.loads(json.dumps(example))["detail"][1]["loc"] == ["gt_int"]


def test_validation_result_schema_is_the_library_schema_plus_the_example():
    class Plain(BaseModel):
        """The result of validating a model instance."""

        result: bool
        detail: list = Field(default_factory=list)

    ours = ValidationResult.model_json_schema()
    example = ours.pop("example")
    expected = Plain.model_json_schema()
    expected["title"] = "ValidationResult"
    assert ours == expected
    assert example["result"] is False


def test_validation_result_schema_example_is_a_fresh_copy_each_time():
    first = ValidationResult.model_json_schema(schema_generator=UnsortedSchema)
    first["example"]["detail"][0]["input"]["list_of_ints"].append("changed")
    first["example"]["detail"].clear()
    second = ValidationResult.model_json_schema(schema_generator=UnsortedSchema)
    assert second["example"]["detail"][0]["input"]["list_of_ints"] == ["1", 2, "bad"]
    assert second["example"] is not first["example"]


def test_validation_result_schema_hook_serves_subclasses():
    class Extended(ValidationResult):
        note: str = ""

    schema = Extended.model_json_schema()
    assert "note" in schema["properties"] and schema["example"]["result"] is False


def test_validation_result_schema_hook_signature():
    hook = ValidationResult.__dict__["__get_pydantic_json_schema__"]
    assert isinstance(hook, classmethod)
    signature = inspect.signature(hook.__func__)
    assert [(p.name, p.kind) for p in signature.parameters.values()] == [
        ("cls", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        ("args", inspect.Parameter.VAR_POSITIONAL),
        ("kwargs", inspect.Parameter.VAR_KEYWORD),
    ]
    assert signature.return_annotation is morvane.utils.JsonSchemaValue
    assert hook.__func__.__qualname__ == "ValidationResult.__get_pydantic_json_schema__"


def test_yaml_response_schema_has_no_example():
    assert "example" not in YamlResponse.model_json_schema()


def test_value_error_context_is_rendered_as_its_message_in_json():
    error = ValueError("must be positive")
    records = [
        {"type": "value_error", "loc": ("n",), "msg": "Value error, must be positive", "input": -1,
         "ctx": {"error": error}, "url": "u1"},
        {"type": "greater_than", "loc": ("m", 0), "msg": "m", "input": 1, "ctx": {"gt": 2}, "url": "u2"},
        {"type": "missing", "loc": (), "msg": "Field required", "input": {}, "url": "u3"},
    ]
    result = ValidationResult(result=False, detail=records)

    assert json.loads(result.model_dump_json()) == {
        "result": False,
        "detail": [
            {"type": "value_error", "loc": ["n"], "msg": "Value error, must be positive", "input": -1,
             "ctx": {"error": "must be positive"}, "url": "u1"},
            {"type": "greater_than", "loc": ["m", 0], "msg": "m", "input": 1, "ctx": {"gt": 2}, "url": "u2"},
            {"type": "missing", "loc": [], "msg": "Field required", "input": {}, "url": "u3"},
        ],
    }
    assert result.model_dump(mode="json")["detail"][0]["ctx"] == {"error": "must be positive"}
    # Python dumps and the instance itself keep the records as they are.
    assert result.model_dump()["detail"][0]["ctx"]["error"] is error
    assert result.detail[0]["ctx"]["error"] is error
