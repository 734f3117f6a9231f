"""morvane.layers under input from outside: hostile values, text as written, mistakes in names."""
import enum
import os
import socket
from typing import Annotated, Any, Dict, List, Literal, Optional

import pytest
from pydantic import BaseModel, ConfigDict, Secret, SecretStr, constr

from layers_models import Settings
from morvane.layers import LayeredValidationError, MergeByKey, load

BASE = "server:\n  port: 8080\nworkers:\n  - name: a\n  - name: b\n"


def problems(excinfo):
    return [(p["origin"], p["type"], p["msg"]) for p in excinfo.value.problems]


def failed_load(*args, **kwargs):
    with pytest.raises(LayeredValidationError) as excinfo:
        load(*args, **kwargs)
    return problems(excinfo)


@pytest.fixture
def base(tmp_path):
    (tmp_path / "base.yaml").write_text(BASE)
    return str(tmp_path / "base.yaml")


class Color(str, enum.Enum):
    red = "red"


class Kind(enum.Enum):
    one = 1
    two = "2"


class Texts(BaseModel):
    text: Optional[str] = None
    secret: SecretStr = SecretStr("")
    boxed: Secret[str] = Secret[str]("")
    color: Optional[Color] = None
    choice: Literal["a", "yes"] = "a"
    code: constr(min_length=1) = "x"
    number: Optional[int] = 1
    flag: bool = False
    items: List[int] = []
    anything: Any = None
    kind: Optional[Kind] = None
    level: Literal[1, 2] = 1


def value_of(model, field):
    value = getattr(model, field)
    return value.get_secret_value() if hasattr(value, "get_secret_value") else value


@pytest.mark.parametrize("field, text, expected", [
    ("text", "hunter2 #tail", "hunter2 #tail"),
    ("text", "'quoted'", "'quoted'"),
    ("text", "  pw  ", "  pw  "),
    ("text", "!!binary aGk=", "!!binary aGk="),
    ("text", "@x", "@x"),
    ("text", "{x", "{x"),
    ("text", "0123", "0123"),
    ("secret", "`x #y", "`x #y"),
    ("boxed", "|x", "|x"),
    ("color", "red", Color.red),
    ("choice", "yes", "yes"),
    ("code", "on", "on"),
    ("number", "0123", 123),  # pydantic's conversion, not YAML's octal
    ("flag", "on", True),
    ("items", "[1, 2]", [1, 2]),
    ("anything", "{a: [1, b]}", {"a": [1, "b"]}),
    ("kind", "1", Kind.one),  # pydantic compares an enum's values without converting text
    ("kind", "'2'", Kind.two),
    ("level", "2", 2),
])
def test_text_as_written_in_every_source(tmp_path, field, text, expected):
    (tmp_path / ".env").write_text(f"{field.upper()}='{text}'\n" if "'" not in text else f'{field.upper()}="{text}"\n')
    (tmp_path / "secrets").mkdir()
    (tmp_path / "secrets" / field).write_text(text + "\n")
    for layers in ({"env_prefix": "APP_", "environ": {f"APP_{field.upper()}": text}},
                   {"env_file": tmp_path / ".env"},
                   {"secrets_dir": tmp_path / "secrets"},
                   {"overrides": [f"{field}={text}"]}):
        assert value_of(load(Texts, **layers).model, field) == expected, layers


def test_env_parse_none_str():
    model = load(Texts, env_prefix="APP_", env_parse_none_str="null",
                 environ={"APP_NUMBER": "null", "APP_TEXT": "null", "APP_CODE": "None"}).model
    assert (model.number, model.text, model.code) == (None, None, "None")
    assert load(Texts, env_prefix="APP_", environ={"APP_TEXT": "null"}).model.text == "null"


DEEP = "[" * 500 + "]" * 500


@pytest.mark.parametrize("layers, expected", [
    ({"env_prefix": "APP_", "environ": {"APP_PLAIN": DEEP}},
     [("env APP_PLAIN", "yaml_error", "the value is nested too deeply to read")]),
    ({"overrides": ["plain=" + DEEP]},
     [("--set plain=" + DEEP, "yaml_error", "the value is nested too deeply to read")]),
    ({"env_prefix": "APP_", "environ": {"APP_TIMEOUT\udce9": "1", "APP_TIMEOUT": "\udce9", "OTHER\udce9": "\udce9"}},
     [("env APP_TIMEOUT\\xe9", "env_error", "the variable's name is not UTF-8 text"),
      ("env APP_TIMEOUT", "env_error", "the variable's value is not UTF-8 text")]),
    ({"env_prefix": "APP_", "environ": {"APP_LIMITS" + "__a" * 20000: "1"}},
     [("env APP_LIMITS" + "__a" * 20000, "path_error",
       ("APP_LIMITS" + "__a" * 20000)[:64] + "... names a path of 20001 steps; at most 256 are read")]),
    ({"overrides": ["limits" + ".a" * 20000 + "=1"]},
     [("--set limits" + ".a" * 20000, "path_error", "the override names a path of 20001 steps; at most 256 are read")]),
])
def test_hostile_variables_and_overrides(layers, expected):
    assert sorted(failed_load(Settings, **layers)) == sorted(expected)


def test_undecodable_variables_without_the_prefix_are_ignored():
    assert load(Settings, env_prefix="APP_", environ={"OTHER\udce9": "x", "X": "\udce9", "APP_TIMEOUT": "5"}).model.timeout == 5
    # With an empty prefix the whole environment is read: only a variable that names a field is ours.
    assert load(Settings, env_prefix="", environ={"OTHER\udce9": "x", "X": "\udce9"}).model.timeout == 30
    assert failed_load(Settings, env_prefix="", environ={"TIMEOUT": "\udce9"}) == [
        ("env TIMEOUT", "env_error", "the variable's value is not UTF-8 text")]


BOMB = "".join(f"{name}: &{name} [{', '.join([f'*{prev}'] * 10) if prev else 'x'}]\n"
               for prev, name in zip([None, "a", "b", "c", "d", "e"], "abcdef"))


class Free(BaseModel):
    anything: Any = None
    model_config = ConfigDict(extra="allow")


CYCLE = "this value contains itself through an alias"


@pytest.mark.parametrize("text, origin, message", [
    ("anything: &a [1, *a]\n", "a.yaml:1:18", CYCLE),
    ("anything: &a {k: *a}\n", "a.yaml:1:18", CYCLE),
    (BOMB + "anything: [" + ", ".join(["*f"] * 10) + "]\n", "a.yaml:7:", "the aliases up to here repeat more than 1000000 values"),
    ("--set anything=[&a [1, *a]]", "--set anything=[&a [1, *a]]", CYCLE),
    ("--set anything=[&a [1], {k: *a}, *a]", None, None),  # shared, no cycle: a value like any other
])
def test_alias_cycles_and_bombs_are_problems_at_their_origin(tmp_path, text, origin, message):
    layers = {"overrides": [text[len("--set "):]]} if text.startswith("--set ") else {}
    (tmp_path / "a.yaml").write_text("" if layers else text)
    if message is None:
        result = load(Free, str(tmp_path / "a.yaml"), **layers)
        assert result.model.anything == [[1], {"k": [1]}, [1]] and result.history("anything") and result.explain()
        return
    [(where, kind, got)] = failed_load(Free, str(tmp_path / "a.yaml"), **layers)
    assert (kind, got) == ("yaml_error", message)
    assert where.replace(f"{tmp_path}/", "").startswith(origin)


def test_a_large_document_without_aliases_loads(tmp_path):
    (tmp_path / "a.yaml").write_text("anything:\n" + "".join(f"  - [{i}]\n" for i in range(600000)))
    assert len(load(Free, str(tmp_path / "a.yaml")).model.anything) == 600000  # 1.2 million values, none repeated


def test_shared_aliases_without_a_cycle_load(tmp_path):
    (tmp_path / "a.yaml").write_text("anything: {x: &a [1, 2], y: *a, z: [*a, *a]}\n")
    result = load(Free, str(tmp_path / "a.yaml"))
    assert result.model.anything["z"] == [[1, 2], [1, 2]]
    assert "y:" in result.explain() and result.history("anything")


def test_extra_fields_of_a_model_that_allows_them(tmp_path):
    (tmp_path / "a.yaml").write_text("anything: 1\nextra:\n  deep: [1, 2]\n")
    (tmp_path / "b.yaml").write_text("extra:\n  deep: [3]\n")
    result = load(Free, str(tmp_path / "a.yaml"), str(tmp_path / "b.yaml"))
    assert str(result.origin("extra.deep")) == f"{tmp_path}/b.yaml:2:3"
    assert [str(o) for o, _ in result.history("extra")] == [f"{tmp_path}/a.yaml:2:1", f"{tmp_path}/b.yaml:1:1"]
    assert f"- 3  # {tmp_path}/b.yaml:2" in result.explain() and '"extra.deep[0]"' in result.explain(format="json")
    assert result.explain(key="extra.deep").startswith("extra.deep\n")
    with pytest.raises(KeyError, match="nothing names no field"):
        result.origin("nothing")


def test_secret_files_that_set_nothing_or_cannot_be_read(tmp_path):
    secrets = tmp_path / "secrets"
    (secrets / "server__host").mkdir(parents=True)
    os.mkfifo(secrets / "timeout")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(secrets / "log_level"))
    os.symlink("nowhere", secrets / "server__port")
    os.symlink("plain", secrets / "plain")
    (secrets / "server__pasword").write_text("x")
    (secrets / "limits").write_bytes(b"\xff")
    (secrets / "tags").write_text("[a, b, c, d, e, f]")
    try:
        found = failed_load(Settings, secrets_dir=secrets, secret_file_max_size=8)
    finally:
        listener.close()
    assert sorted(found) == sorted([
        ("secret limits", "file_error", "cannot read the secret file limits: it is not UTF-8 text"),
        ("secret log_level", "file_error", "cannot read the secret file log_level: it is not a regular file"),
        ("secret plain", "file_error", "cannot read the secret file plain: it is a loop of links"),
        ("secret server__host", "file_error", "cannot read the secret file server__host: it is a directory, not a file"),
        ("secret server__pasword", "unknown_name",
         "the secret file server__pasword names no field; did you mean server__password?"),
        ("secret server__port", "file_error", "cannot read the secret file server__port: it is a link to nothing"),
        ("secret tags", "file_error", "cannot read the secret file tags: it is larger than 8 bytes (secret_file_max_size)"),
        ("secret timeout", "file_error", "cannot read the secret file timeout: it is not a regular file"),
    ])


def test_secret_file_over_the_default_cap_is_not_read(tmp_path):
    secrets = tmp_path / "secrets"
    secrets.mkdir()
    with open(secrets / "server__password", "wb") as file:
        file.truncate(16 * 1024 * 1024 + 1)  # sparse: a reader of the whole file would still read it all
    [(_, kind, message)] = failed_load(Settings, secrets_dir=secrets)
    assert message.endswith("it is larger than 16777216 bytes (secret_file_max_size)")
    assert load(Settings, secret_file_max_size=2**70).model.timeout == 30  # a cap larger than any file
    with pytest.raises(ValueError, match="secret_file_max_size must not be negative"):
        load(Settings, secret_file_max_size=-1)


class Db(BaseModel):
    pool_size: int = 1


class Server(BaseModel):
    port: int = 0


class Flat(BaseModel):
    model_config = ConfigDict(extra="forbid")
    db: Db = Db()
    server: Server = Server()
    server_port: int = 0


@pytest.mark.parametrize("model, delimiter, environ, expected", [
    (Settings, "__", {"APP_": "1"}, ("env APP_", "unknown_name", "APP_ names no field: a field's name must follow the prefix")),
    (Flat, "__", {"APP_DB____POOL_SIZE": "1"},
     ("env APP_DB____POOL_SIZE", "unknown_name", "APP_DB____POOL_SIZE names no field; did you mean APP_DB__POOL_SIZE?")),
    (Flat, "__", {"APP_DB__": "1"}, ("env APP_DB__", "unknown_name", "APP_DB__ names no field; did you mean APP_DB?")),
    (Flat, "_", {"APP_SERVER_PORT": "1"},
     ("env APP_SERVER_PORT", "ambiguous_name",
      "APP_SERVER_PORT names both server.port and server_port; the delimiter _ also stands inside a field's name")),
    (Settings, "__", {"APP_SERVER__PORT": "1", "app_server__port": "2"},
     ("env app_server__port", "duplicate_name", "app_server__port and APP_SERVER__PORT both set server.port; keep one of them")),
    (Settings, None, {"APP_SERVER__PORT": "1"},
     ("env APP_SERVER__PORT", "unknown_name", "APP_SERVER__PORT names no field; did you mean APP_SERVER?")),
    (Settings, "__", {"APP_WORKERS__-1__PORT": "1"},
     ("env APP_WORKERS__-1__PORT", "path_error",
      "APP_WORKERS__-1__PORT names an item of workers, a list, whose items are numbered from 0")),
    (Settings, "__", {"APP_WORKERS__12345678901234567890123__PORT": "1"},
     ("env APP_WORKERS__12345678901234567890123__PORT", "path_error",
      "index 12345678901234567890123 is past the end of workers (2 items)")),
])
def test_names_that_set_nothing_are_problems(base, model, delimiter, environ, expected):
    files = [base] if model is Settings else []
    assert failed_load(model, *files, env_prefix="APP_", env_nested_delimiter=delimiter, environ=environ) == [expected]


def test_delimiter_inside_a_field_name_reaches_it():
    result = load(Flat, env_prefix="APP_", env_nested_delimiter="_", environ={"APP_DB_POOL_SIZE": "3"})
    assert result.model.db.pool_size == 3 and str(result.origin("db.pool_size")) == "env APP_DB_POOL_SIZE"


def test_secret_files_that_set_one_value_twice(tmp_path):
    secrets = tmp_path / "secrets"
    secrets.mkdir()
    (secrets / "server__port").write_text("1")
    (secrets / "SERVER__PORT").write_text("2")
    assert failed_load(Settings, secrets_dir=secrets) == [
        ("secret server__port", "duplicate_name",
         "the secret files server__port and SERVER__PORT both set server.port; keep one of them")]


class Team(BaseModel):
    workers: Annotated[List[Dict[str, int]], MergeByKey("id")] = []
    nested: Dict[str, Annotated[List[Dict[str, int]], MergeByKey("id")]] = {}


@pytest.mark.parametrize("first, second, origin", [
    ("workers: [{id: 1}, {id: 1, x: 2}]\n", None, "a.yaml:1:20"),
    ("workers: [{id: 1}]\n", "workers: [{id: 2}, {id: 2}]\n", "b.yaml:1:20"),
    ("nested: {k: [{id: 3}, {id: 3}]}\n", None, "a.yaml:1:23"),
])
def test_merge_by_key_lists_name_each_key_once_per_layer(tmp_path, first, second, origin):
    (tmp_path / "a.yaml").write_text(first)
    (tmp_path / "b.yaml").write_text(second or "")
    [(where, kind, message)] = failed_load(Team, str(tmp_path / "a.yaml"), str(tmp_path / "b.yaml"))
    assert (where.replace(f"{tmp_path}/", ""), kind) == (origin, "duplicate_key")
    assert message.startswith("two items have id ") and message.count(f"{tmp_path}/") == 2


@pytest.mark.parametrize("kwargs, message", [
    ({"env_prefix": 5}, "env_prefix must be a str or None, not int"),
    ({"environ": ["APP_X=1"]}, "environ must be a mapping of str to str or None, not list"),
    ({"environ": {"APP_X": 1}, "env_prefix": "APP_"}, "environ must map str to str, not ('APP_X', 1)"),
    ({"env_file": ["a", 5]}, "env_file must be a str, an os.PathLike, a list of them or None, not int"),
    ({"secrets_dir": 3}, "secrets_dir must be a str, an os.PathLike, a list of them or None, not int"),
    ({"env_nested_delimiter": b"__"}, "env_nested_delimiter must be a str or None, not bytes"),
    ({"secret_file_max_size": "1"}, "secret_file_max_size must be an int, not str"),
    ({"sources": "vault"}, "sources must be a list of sources, not str"),
    ({"pyproject_toml_table_header": 5}, "pyproject_toml_table_header must be a str, a tuple of str or None, not int"),
])
def test_misused_arguments_are_type_errors(kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        load(Settings, **kwargs)
    assert str(excinfo.value) == message


def test_messages_about_directories_and_missing_values(tmp_path):
    (tmp_path / "file").write_text("")
    assert failed_load(Settings, secrets_dir=tmp_path / "file") == [
        (f"secret {tmp_path}/file", "file_error", "the secrets directory is not a directory")]
    (tmp_path / "broken.yaml").write_text("a: [\n")
    from layers_models import Worker
    found = failed_load(Worker, str(tmp_path / "broken.yaml"))
    assert (str(tmp_path / "broken.yaml"), "missing", "Field required") in found


def test_history_of_a_dict_lists_every_layer_that_set_a_key(tmp_path):
    (tmp_path / "a.yaml").write_text("limits:\n  mem: 1\n")
    result = load(Settings, str(tmp_path / "a.yaml"), env_prefix="APP_", environ={"APP_LIMITS__CPU": "4"},
                  overrides=["limits.io=2"])
    assert [(str(origin), value) for origin, value in result.history("limits")] == [
        (f"{tmp_path}/a.yaml:1:1", {"mem": 1}), ("env APP_LIMITS__CPU", {"cpu": "4"}), ("--set limits.io=2", {"io": "2"})]
    assert result.model.limits == {"mem": 1, "cpu": 4, "io": 2}
