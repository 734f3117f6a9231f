"""ConfigNode.get_validate_result: validation outcome as a ValidationResult."""
import inspect
import warnings
from typing import List

import pydantic
import pytest
from fastapi import Body, FastAPI
from fastapi.encoders import jsonable_encoder
from pydantic import ConfigDict, Field

from morvane import ConfigNode
from morvane.utils import ValidationResult

with warnings.catch_warnings():
    # Some starlette releases deprecate running their test client on httpx.
    warnings.simplefilter("ignore")
    from fastapi.testclient import TestClient


class Inner(ConfigNode):
    depth: int = Field(gt=0)

    def verify_constraints(self):
        if self.depth > 100:
            raise ValueError("depth too large")


class Outer(ConfigNode):
    name: str
    count: int
    inner: Inner
    items: List[Inner] = []

    def verify_constraints(self):
        if self.count < 0:
            raise ValueError("count must not be negative")
        assert self.name != "forbidden", "name is forbidden"


VALID = {"name": "a", "count": 1, "inner": {"depth": 1}}


def library_errors(cls, data):
    with pytest.raises(pydantic.ValidationError) as caught:
        cls.model_validate(data)
    return caught.value.errors()


def comparable(records):
    """Records with exception objects in their context replaced by (type, args)."""
    def plain(value):
        return (type(value), value.args) if isinstance(value, BaseException) else value

    return [{**r, "ctx": {k: plain(v) for k, v in r["ctx"].items()}} if "ctx" in r else r for r in records]


def test_interface():
    member = ConfigNode.__dict__["get_validate_result"]
    assert isinstance(member, classmethod)
    function = member.__func__
    assert function.__doc__.startswith("\n        Validate the data and return the result.\n")
    assert "\n        Args:\n            data" in function.__doc__
    assert "\n        Returns:\n" in function.__doc__ and function.__doc__.endswith("\n        ")
    signature = inspect.signature(function)
    assert list(signature.parameters) == ["cls", "data"]
    assert signature.parameters["data"].annotation is dict
    assert signature.return_annotation is ValidationResult


def test_valid_data():
    result = Outer.get_validate_result(VALID)
    assert type(result) is ValidationResult
    assert result.result is True and result.detail == []


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"name": "a", "inner": {"depth": 1}}, [("missing", ("count",))]),
        ({"name": 1, "count": "x", "inner": {"depth": 0}},
         [("string_type", ("name",)), ("int_parsing", ("count",)), ("greater_than", ("inner", "depth"))]),
        ({**VALID, "items": [{"depth": 1}, {"depth": -1}]}, [("greater_than", ("items", 1, "depth"))]),
        ({**VALID, "count": -1}, [("value_error", ())]),
        ({**VALID, "name": "forbidden"}, [("assertion_error", ())]),
        ({**VALID, "inner": {"depth": 101}}, [("value_error", ("inner",))]),
        ([VALID], [("model_type", ())]),
        ("text", [("model_type", ())]),
        (None, [("model_type", ())]),
    ],
)
def test_invalid_data_is_reported_with_the_library_records(data, expected):
    result = Outer.get_validate_result(data)
    assert result.result is False
    assert [(record["type"], record["loc"]) for record in result.detail] == expected
    assert comparable(result.detail) == comparable(library_errors(Outer, data))


def test_value_error_record_carries_the_message():
    (record,) = Outer.get_validate_result({**VALID, "count": -1}).detail
    assert list(record) == ["type", "loc", "msg", "input", "ctx", "url"]
    assert record["msg"] == "Value error, count must not be negative"
    assert isinstance(record["ctx"]["error"], ValueError)


def test_the_models_own_configuration_decides_strictness():
    class Strict(ConfigNode):
        model_config = ConfigDict(strict=True)
        n: int

    class Lax(ConfigNode):
        n: int

    assert Lax.get_validate_result({"n": "1"}).result is True
    assert Strict.get_validate_result({"n": "1"}).detail[0]["type"] == "int_type"


@pytest.mark.parametrize("error_type", [KeyError, TypeError, RuntimeError])
def test_other_exceptions_propagate(error_type):
    class Broken(ConfigNode):
        n: int = 0

        def verify_constraints(self):
            raise error_type("broken hook")

    with pytest.raises(error_type):
        Broken.get_validate_result({})


# ---- the report as JSON ----------------------------------------------------------------

@pytest.fixture
def client():
    app = FastAPI()

    @app.post("/validate/", response_model=ValidationResult)
    def validate(data: dict = Body(...)):
        return Outer.get_validate_result(data)

    @app.post("/validate-untyped/")
    def validate_untyped(data: dict = Body(...)):
        return Outer.get_validate_result(data)

    return TestClient(app)


@pytest.mark.parametrize("path", ["/validate/", "/validate-untyped/"])
def test_report_reaches_http_clients_with_error_context_as_text(client, path):
    response = client.post(path, json={**VALID, "count": -1, "inner": {"depth": 0}})
    assert response.status_code == 200
    library = library_errors(Outer, {**VALID, "count": -1, "inner": {"depth": 0}})
    assert response.json() == {
        "result": False,
        "detail": [{**record, "loc": list(record["loc"])} for record in library],
    }

    response = client.post(path, json={**VALID, "count": -1})
    (record,) = response.json()["detail"]
    assert record["ctx"] == {"error": "count must not be negative"}
    assert record["msg"] == "Value error, count must not be negative"
    assert record["input"] == {**VALID, "count": -1} and record["loc"] == []

    assert client.post(path, json=VALID).json() == {"result": True, "detail": []}


def test_report_with_error_context_encodes_to_json():
    result = Outer.get_validate_result({**VALID, "count": -1})
    encoded = jsonable_encoder(result)
    assert encoded["detail"][0]["ctx"] == {"error": "count must not be negative"}
    assert '"ctx":{"error":"count must not be negative"}' in result.model_dump_json()
