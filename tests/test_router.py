"""The HTTP router: routes, handler declarations as FastAPI reads them, and each route's answers."""
import inspect
from typing import Literal, Union

import pytest
import yaml
from fastapi import FastAPI
from fastapi.testclient import TestClient
from pydantic import Field

import morvane.node
from morvane import ConfigLeaf, ConfigNode
from morvane.utils import ValidationResult, YamlResponse


class Server(ConfigNode):
    """Network settings."""

    host: str = "127.0.0.1"
    port: int = Field(8000, ge=1, le=65535, alias="listenPort")


class Demo(ConfigNode):
    """Demo application."""

    name: str = "demo"
    server: Server = Server()
    replicas: int

    def verify_constraints(self):
        if self.name == "forbidden":
            raise ValueError("name is forbidden")

    def edit_data_dict(self, data_dict):
        data_dict.setdefault("seen", []).append(self.name)


def client_for(model=Demo, prefix="/api", **kwargs):
    app = FastAPI()
    app.include_router(model.get_api_router(prefix, **kwargs))
    return TestClient(app), app


@pytest.fixture(scope="module")
def client():
    return client_for()[0]


ROUTES = [
    # method, path, operation id, summary, description, query parameters
    ("get", "/api/schema/", "_get_schema_api_schema__get", "获取`json-schema`", "Get the json schema of the model.",
     {"by_alias": ("boolean", False)}),
    ("get", "/api/mock/", "_mock_api_mock__get", "获取模拟数据", None, {"default": ("boolean", True)}),
    ("get", "/api/yaml/", "_mock_yaml_api_yaml__get", "获取示例yaml数据", "Get the yaml of the mock data.",
     {"default": ("boolean", True)}),
    ("post", "/api/yaml/", "_json_to_yaml_api_yaml__post", "将json转化为yaml",
     "提交json，若能通过校验，则将其转换为`yaml`格式的字符串，否则返回校验错误原因",
     {"comment": ("boolean", True), "indent": ("integer", 2), "by_alias": ("boolean", False)}),
    ("post", "/api/validate/", "get_validate_result_api_validate__post", "校验json数据", "Validate the data", {}),
    ("get", "/api/data-dict/", "_get_data_dict_api_data_dict__get", "获取示例数据字典", None, {}),
    ("post", "/api/data-dict/", "_post_for_data_dict_api_data_dict__post", "解析json以获取数据字典",
     "提交json，若能通过校验，则将数据字典，否则返回校验错误原因", {}),
    ("get", "/api/", "get_ui_api__get", "内置用户页面", None, {}),
]

RESPONSE_SCHEMAS = {
    ("get", "/api/mock/"): {"$ref": "#/components/schemas/Demo"},
    ("get", "/api/yaml/"): {"$ref": "#/components/schemas/YamlResponse"},
    ("post", "/api/yaml/"): {"$ref": "#/components/schemas/YamlResponse"},
    ("post", "/api/validate/"): {"$ref": "#/components/schemas/ValidationResult"},
}


def test_routes_in_registration_order():
    router = Demo.get_api_router("/api")
    assert [(route.path, sorted(route.methods), route.name) for route in router.routes] == [
        (path, [method.upper()], operation_id.split("_api")[0]) for method, path, operation_id, *_ in ROUTES]


@pytest.mark.parametrize("method,path,operation_id,summary,description,query", ROUTES, ids=[r[2] for r in ROUTES])
def test_openapi_operation(method, path, operation_id, summary, description, query):
    operation = client_for()[1].openapi()["paths"][path][method]
    assert operation["operationId"] == operation_id
    assert operation["summary"] == summary
    if description is None:
        assert "description" not in operation
    else:
        assert operation["description"].startswith(description)
    parameters = {p["name"]: (p["schema"]["type"], p["schema"]["default"]) for p in operation.get("parameters", [])}
    assert parameters == query
    assert all(p["in"] == "query" and not p["required"] for p in operation.get("parameters", []))
    response = operation["responses"]["200"]["content"]["application/json"]["schema"]
    if (method, path) in RESPONSE_SCHEMAS:
        assert response == RESPONSE_SCHEMAS[(method, path)]
    elif path == "/api/data-dict/" and method == "post":
        assert response["type"] == "object"
    else:
        assert "$ref" not in response
    body = operation.get("requestBody")
    if path in ("/api/yaml/", "/api/data-dict/") and method == "post":
        assert body["required"] and body["content"]["application/json"]["schema"] == {
            "$ref": "#/components/schemas/Demo"}
    elif path == "/api/validate/":
        assert body["required"] and body["content"]["application/json"]["schema"]["type"] == "object"
    else:
        assert body is None


def test_handlers_are_new_plain_functions_per_router():
    first, second = Demo.get_api_router(), Demo.get_api_router()
    for a, b in zip(first.routes, second.routes):
        assert not inspect.iscoroutinefunction(a.endpoint)
        if a.name != "get_validate_result":
            assert a.endpoint is not b.endpoint
            assert a.endpoint.__qualname__ == f"ConfigNode.get_api_router.<locals>.{a.name}"
    json_to_yaml = first.routes[3].endpoint
    assert json_to_yaml.__annotations__ == {"data": Demo, "comment": bool, "indent": int, "by_alias": bool,
                                            "return": YamlResponse}


@pytest.mark.parametrize("prefix,schema_path,page_path", [
    ("", "/schema/", "/"), ("/", "/schema/", "/"), ("/api/", "/api/schema/", "/api/"), ("/api//", "/api/schema/", "/api/"),
])
def test_prefix_loses_its_trailing_slashes(prefix, schema_path, page_path):
    client = client_for(prefix=prefix)[0]
    assert client.get(schema_path).status_code == 200
    assert client.get(page_path).headers["content-type"].startswith("text/html")


def test_prefix_without_leading_slash_is_refused_by_fastapi():
    with pytest.raises(AssertionError):
        Demo.get_api_router("api")


def test_schema_route(client):
    assert client.get("/api/schema/").json() == Demo.model_json_schema(by_alias=False)
    assert "port" in client.get("/api/schema/").json()["$defs"]["Server"]["properties"]
    assert client.get("/api/schema/?by_alias=true").json() == Demo.model_json_schema(by_alias=True)


def test_mock_routes(client):
    example = client.get("/api/mock/").json()
    assert example["name"] == "demo" and example["server"] == {"host": "127.0.0.1", "listenPort": 8000}
    assert isinstance(Demo.model_validate(client.get("/api/mock/?default=false").json()), Demo)
    answer = client.get("/api/yaml/").json()
    assert set(answer) == {"data", "yaml"} and "#" not in answer["yaml"]
    assert yaml.safe_load(answer["yaml"]) == answer["data"]


def test_post_yaml_comments_by_default_and_aliases_only_in_the_text(client):
    body = {"name": "x", "replicas": 2, "server": {"host": "h", "listenPort": 81}}
    answer = client.post("/api/yaml/", json=body).json()
    assert answer["yaml"].startswith("# Demo application.\n\nname: x\n")
    assert "# Server\n# Network settings.\nserver:\n" in answer["yaml"]
    assert answer["data"] == {"name": "x", "server": {"host": "h", "port": 81}, "replicas": 2}
    aliased = client.post("/api/yaml/?by_alias=true&comment=false&indent=4", json=body).json()
    assert aliased["yaml"] == "name: x\nserver:\n    host: h\n    listenPort: 81\nreplicas: 2\n"
    assert aliased["data"] == answer["data"]


@pytest.mark.parametrize("body,status", [
    ({"name": "x", "replicas": 2}, 200),
    ({"name": "forbidden", "replicas": 2}, 422),
    ({"name": "x"}, 422),
    ([1, 2], 422),
])
def test_post_yaml_validates_the_body(client, body, status):
    assert client.post("/api/yaml/", json=body).status_code == status


@pytest.mark.parametrize("body,result,types", [
    ({"replicas": 1}, True, []),
    ({}, False, ["missing"]),
    ({"name": "forbidden", "replicas": 1}, False, ["value_error"]),
    ({"replicas": "many", "server": {"listenPort": 0}}, False, ["greater_than_equal", "int_parsing"]),
])
def test_validate_route_reports_inside_a_normal_answer(client, body, result, types):
    response = client.post("/api/validate/", json=body)
    assert response.status_code == 200
    answer = response.json()
    assert answer["result"] is result
    assert sorted(record["type"] for record in answer["detail"]) == types


@pytest.mark.parametrize("body", [[1], "text", 3, None])
def test_validate_route_refuses_non_objects(client, body):
    assert client.post("/api/validate/", json=body).status_code == 422


def test_data_dict_routes(client):
    assert len(client.get("/api/data-dict/").json()["seen"]) == 1
    assert client.post("/api/data-dict/", json={"name": "n", "replicas": 1}).json() == {"seen": ["n"]}


def test_get_data_dict_uses_a_random_example(monkeypatch):
    calls = []
    monkeypatch.setattr(Demo, "mock", classmethod(lambda cls: calls.append("mock") or cls(name="random", replicas=3)))
    monkeypatch.setattr(Demo, "mock_with_default",
                        classmethod(lambda cls: calls.append("default") or cls(name="default", replicas=3)))
    client = client_for()[0]
    assert client.get("/api/data-dict/").json() == {"seen": ["random"]}
    assert calls == ["mock"]


def test_page_route(monkeypatch):
    client = client_for()[0]
    assert client.get("/api/").text == morvane.node.ui_html
    monkeypatch.setattr(morvane.node, "ui_html", "<p>replaced</p>")
    assert client.get("/api/").text == "<p>replaced</p>"
    assert client_for(html="<p>own</p>")[0].get("/api/").text == "<p>own</p>"


class Cat(ConfigNode):
    kind: Literal["cat"] = "cat"
    lives: int = 9


class Dog(ConfigNode):
    kind: Literal["dog"] = "dog"
    good: bool = True


class Home(ConfigNode):
    pet: Union[Cat, Dog] = Field(discriminator="kind")


def test_router_errors_of_called_methods_answer_500_and_the_router_stays_usable(monkeypatch):
    def broken(cls):
        raise RuntimeError("After trying 1000 times, mock never succeeded")

    monkeypatch.setattr(Home, "mock", classmethod(broken))
    app = FastAPI()
    app.include_router(Home.get_api_router())
    client = TestClient(app, raise_server_exceptions=False)
    assert client.get("/mock/?default=false").status_code == 500
    assert client.get("/schema/").status_code == 200
    assert client.post("/yaml/", json={"pet": {"kind": "dog"}}).json()["data"] == {"pet": {"kind": "dog", "good": True}}


class Retention(ConfigLeaf):
    """Days to keep."""

    root: int = 7


def test_yaml_routes_of_a_leaf_model_answer_with_its_bare_value():
    client = client_for(Retention)[0]
    assert client.post("/api/yaml/?comment=false", json=30).json() == {"data": 30, "yaml": "30\n...\n"}
    assert client.get("/api/yaml/").json() == {"data": 7, "yaml": "7\n...\n"}
