"""What pydantic-settings users rely on, under the same names: aliases naming variables, empty
variables ignored, several .env files and secrets directories, nested secrets, JSON and TOML files,
pyproject.toml tables, layers a model declares, and sources of one's own."""
import json
import os
from typing import Annotated, Any, Dict, List, Optional

import pytest
from pydantic import AliasChoices, BaseModel, ConfigDict, Field, SecretStr

from layers_models import Declared
from morvane.layers import LayeredValidationError, MergeByKey, Origin, load


class Database(BaseModel):
    model_config = ConfigDict(extra="forbid")
    host: str = "localhost"
    port: int = 5432
    password: SecretStr = SecretStr("")


class Worker(BaseModel):
    name: str
    port: int = 80


class Settings(BaseModel):
    model_config = ConfigDict(extra="forbid")
    url: str = Field("sqlite://", validation_alias=AliasChoices("DATABASE_URL", "DB_URL"))
    level: str = Field("info", alias="LOG_LEVEL")
    token: str = Field("", validation_alias="API_TOKEN")
    database: Database = Database()
    name: str = "app"
    timeout: Optional[int] = 30
    workers: Annotated[List[Worker], MergeByKey("name")] = []
    limits: Dict[str, Any] = {}


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    """Files are named relative to the working directory, as an application names them."""
    monkeypatch.chdir(tmp_path)


def problems(excinfo):
    return [(p["origin"], p["msg"]) for p in excinfo.value.problems]


# ---------------------------------------------------------------- variables

@pytest.mark.parametrize("name, path, value", [
    ("DATABASE_URL", "url", "postgres://db"),
    ("db_url", "url", "postgres://db"),          # the second choice, without case
    ("LOG_LEVEL", "level", "debug"),              # alias= alone
    ("API_TOKEN", "token", "t0k3n"),
    ("APP_NAME", "name", "svc"),                  # a field without an alias keeps the prefix
])
def test_an_alias_names_the_variable_without_the_prefix(name, path, value):
    result = load(Settings, env_prefix="APP_", environ={name: value})
    assert getattr(result.model, path) == value
    assert result.origin(path) == Origin("env", name)


def test_the_prefixed_name_of_an_aliased_field_names_nothing():
    with pytest.raises(LayeredValidationError) as caught:
        load(Settings, env_prefix="APP_", environ={"APP_URL": "x", "APP_LOG_LEVEL": "debug"})
    assert sorted(origin for origin, _ in problems(caught)) == ["env APP_LOG_LEVEL", "env APP_URL"]


def test_an_alias_is_read_from_a_dotenv_file_too(tmp_path):
    (tmp_path / ".env").write_text("DATABASE_URL=postgres://from-file\n")
    result = load(Settings, env_file=tmp_path / ".env")
    assert result.model.url == "postgres://from-file"
    assert str(result.origin("url")) == f"{tmp_path}/.env:1"


@pytest.mark.parametrize("ignore", [True, False])
def test_env_ignore_empty(tmp_path, ignore):
    (tmp_path / ".env").write_text("APP_NAME=\n")
    result = load(Settings, env_prefix="APP_", env_file=tmp_path / ".env", environ={"DATABASE_URL": ""},
                  env_ignore_empty=ignore)
    assert (result.model.name, result.model.url) == (("app", "sqlite://") if ignore else ("", ""))


def test_several_env_files_later_wins(tmp_path):
    (tmp_path / "a.env").write_text("APP_NAME=a\nAPP_DATABASE__PORT=1\n")
    (tmp_path / "b.env").write_text("APP_NAME=b\n")
    result = load(Settings, env_prefix="APP_", environ={}, env_file=[tmp_path / "a.env", str(tmp_path / "b.env")])
    assert (result.model.name, result.model.database.port) == ("b", 1)
    assert [str(origin) for origin, _ in result.history("name")] == [f"{tmp_path}/a.env:1", f"{tmp_path}/b.env:1"]


# ---------------------------------------------------------------- secrets

def test_several_secrets_dirs_and_nested_subdirectories(tmp_path):
    first, second = tmp_path / "one", tmp_path / "two"
    (first / "database").mkdir(parents=True)
    (first / "database" / "password").write_text("from-subdirectory\n")
    (first / "database" / "host").write_text("db-one\n")
    second.mkdir()
    (second / "database__password").write_text("from-second\n")
    result = load(Settings, secrets_dir=[first, second])
    assert result.model.database.host == "db-one"
    assert result.origin("database.host") == Origin("secret", "database/host")
    assert result.model.database.password.get_secret_value() == "from-second"
    assert result.history("database.password") == [(Origin("secret", "database/password"), "**********"),
                                                   (Origin("secret", "database__password"), "**********")]


def test_a_link_loop_in_the_secrets_dir_is_read_once(tmp_path):
    (tmp_path / "database").mkdir()
    (tmp_path / "database" / "port").write_text("7")
    os.symlink(tmp_path / "database", tmp_path / "database" / "again")
    assert load(Settings, secrets_dir=tmp_path).model.database.port == 7


# ---------------------------------------------------------------- JSON and TOML files

TOML = '''\
name = "from toml"  # a comment
timeout = 5

[database]
host = "db.internal"
"port" = 6543

[[workers]]
name = "a"
port = 81

[[workers]]
name = "b"
port = 82

[limits]
cpu.max = 4
text = """
several
lines"""
inline = { memory = 2 }
'''

JSON = '''{
  "name": "from json",
  "database": {"host": "json-host",
               "port": 1},
  "workers": [{"name": "a"}, {"name": "c", "port": 90}]
}
'''


@pytest.mark.parametrize("path, origin", [
    ("name", "settings.toml:1:8"),
    ("database.host", "settings.toml:5:8"),
    ("database.port", "settings.toml:6:10"),
    ("workers[1].port", "settings.toml:14:8"),
    ("workers[0].name", "settings.toml:9:8"),
])
def test_toml_values_have_line_and_column(tmp_path, path, origin):
    (tmp_path / "settings.toml").write_text(TOML)
    result = load(Settings, "settings.toml")
    assert str(result.origin(path)) == origin


def test_json_over_toml_by_extension(tmp_path):
    (tmp_path / "settings.toml").write_text(TOML)
    (tmp_path / "settings.json").write_text(JSON)
    result = load(Settings, "settings.toml", "settings.json")
    model = result.model
    assert (model.name, model.database.host, model.database.port) == ("from json", "json-host", 1)
    assert [(w.name, w.port) for w in model.workers] == [("a", 81), ("b", 82), ("c", 90)]
    assert str(result.origin("database.port")) == "settings.json:4:24"
    assert str(result.origin("workers[2].port")) == "settings.json:5:52"
    assert str(result.origin("workers[0].port")) == "settings.toml:10:8"


@pytest.mark.parametrize("name, text, expected", [
    ("bad.toml", "name = 1\ntimeout = \n", ("bad.toml:2:11", "Invalid value")),
    ("bad.json", '{"name": 1,\n "timeout": }', ("bad.json:2:13", "Expecting value")),
    ("wrong.toml", 'name = "x"\n[database]\nport = "five"\n',
     ("wrong.toml:3:8", "Input should be a valid integer, unable to parse string as an integer")),
    ("wrong.json", '{"database":\n  {"port": "five"}}', ("wrong.json:2:12",
                                                         "Input should be a valid integer, unable to parse string as an integer")),
])
def test_problems_in_json_and_toml_files_are_located(tmp_path, name, text, expected):
    (tmp_path / name).write_text(text)
    with pytest.raises(LayeredValidationError) as caught:
        load(Settings, name)
    assert problems(caught) == [expected]


@pytest.mark.parametrize("header", [("tool", "app"), "tool.app"])
def test_a_pyproject_table(tmp_path, header):
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "pkg"\n\n[tool.app]\nname = "svc"\n\n'
                                             '[tool.app.database]\nport = 7\n')
    result = load(Settings, "pyproject.toml", pyproject_toml_table_header=header)
    assert (result.model.name, result.model.database.port) == ("svc", 7)
    assert str(result.origin("database.port")) == "pyproject.toml:8:8"
    # Without the table the file is missing only what it does not have: an absent table sets nothing.
    assert load(Settings, "pyproject.toml", pyproject_toml_table_header=("tool", "other")).model.name == "app"


def test_explain_places_toml_values_after_a_multi_line_string(tmp_path):
    (tmp_path / "settings.toml").write_text(TOML)
    values = json.loads(load(Settings, "settings.toml").explain(format="json"))["values"]
    assert {path: values[path]["origin"]["text"] for path in ("limits.cpu.max", "limits.text", "limits.inline.memory")} == {
        "limits.cpu.max": "settings.toml:17:11", "limits.text": "settings.toml:18:8",
        "limits.inline.memory": "settings.toml:21:21"}


# ---------------------------------------------------------------- declared layers

def declared_files(tmp_path):
    (tmp_path / "declared.toml").write_text('name = "declared"\n[database]\nport = 1\n')
    (tmp_path / ".env").write_text("DECL_DATABASE__PORT=2\n")
    (tmp_path / "secrets").mkdir()
    (tmp_path / "secrets" / "database__password").write_text("s3cret\n")


def test_a_model_declares_its_layers(tmp_path, monkeypatch):
    declared_files(tmp_path)
    monkeypatch.setenv("DECL_NAME", "from-env")
    result = load(Declared)
    assert (result.model.name, result.model.database.port) == ("from-env", 2)
    assert result.model.database.password.get_secret_value() == "s3cret"
    assert [str(origin) for origin, _ in result.history("name")] == ["declared.toml:1:8", "env DECL_NAME"]


def test_declared_layers_that_are_not_there_are_passed_over(tmp_path):
    # Where the declaration looks, nothing is written yet: the defaults. Given to the call, a problem.
    assert load(Declared).model.name == "app"
    with pytest.raises(LayeredValidationError) as caught:
        load(Declared, "declared.toml", env_file=".env", secrets_dir="secrets")
    assert [message for _, message in problems(caught)] == [
        "cannot read file: No such file or directory", "cannot read file: No such file or directory",
        "the secrets directory does not exist"]


def test_arguments_win_over_the_declaration(tmp_path, monkeypatch):
    declared_files(tmp_path)
    (tmp_path / "other.yaml").write_text("name: other\n")
    monkeypatch.setenv("DECL_NAME", "from-env")
    result = load(Declared, "other.yaml", env_prefix="NONE_", env_file=[], secrets_dir=[])
    assert (result.model.name, result.model.database.port) == ("other", 5432)


# ---------------------------------------------------------------- sources of one's own

class Store:
    """A key-value store as a source: each value with its own origin."""

    def __init__(self, values, kind="vault"):
        self.values, self.kind = values, kind
        self.models = []

    def read(self, model):
        self.models.append(model)
        return [(path, value, Origin(self.kind, f"secret/app#{path}")) for path, value in self.values.items()]


def test_sources_go_after_the_secrets_dir_and_before_the_overrides(tmp_path):
    (tmp_path / "timeout").write_text("10")
    store = Store({"timeout": 20, "database.port": 6000, "workers": [{"name": "a"}]})
    other = Store({"timeout": 25}, kind="etcd")
    result = load(Settings, env_prefix="APP_", environ={"APP_TIMEOUT": "5"}, secrets_dir=tmp_path,
                  sources=[store, other], overrides=["timeout=40"])
    assert store.models == [Settings]
    assert [str(origin) for origin, _ in result.history("timeout")] == [
        "env APP_TIMEOUT", "secret timeout", "vault secret/app#timeout", "etcd secret/app#timeout", "--set timeout=40"]
    assert result.model.database.port == 6000
    assert str(result.origin("workers[0].name")) == "vault secret/app#workers"


def test_a_source_may_set_the_whole_configuration_and_name_its_origin_by_text():
    class Whole:
        def read(self, model):
            return [("", {"name": "whole", "database": {"port": 1}}, "store.example:2379"),
                    (("database", "host"), "by-steps", Origin("etcd", "/app/database/host"))]

    result = load(Settings, sources=[Whole()])
    assert (result.model.name, result.model.database.host) == ("whole", "by-steps")
    assert str(result.origin("database.port")) == "source store.example:2379"


def test_the_whole_order(tmp_path):
    (tmp_path / "base.yaml").write_text("name: file\n")
    store = Store({"name": "store"})
    result = load(Settings, str(tmp_path / "base.yaml"), overrides=["name=override"], env_prefix="APP_",
                  environ={"APP_NAME": "env"}, sources=["overrides", store, "env", "files"])
    assert [str(origin) for origin, _ in result.history("name")] == [
        "--set name=override", "vault secret/app#name", "env APP_NAME", f"{tmp_path}/base.yaml:1:7"]
    # A layer the whole order leaves out is not read.
    assert load(Settings, overrides=["name=x"], sources=["files"]).model.name == "app"


def test_a_source_path_that_names_nothing_is_a_problem():
    itself = []
    itself.append(itself)
    store = Store({"database.nope": 1, "name.inner": 2, "workers[": 3, "workers.first": 4, "limits.loop": itself})
    with pytest.raises(LayeredValidationError) as caught:
        load(Settings, sources=[store])
    assert problems(caught) == [
        ("vault secret/app#database.nope", "'nope' names no field of database"),
        ("vault secret/app#name.inner", "name holds a single value, it has no field 'inner'"),
        ("vault secret/app#workers[", "malformed path 'workers['"),
        ("vault secret/app#workers.first", "workers is a list: 'first' is not an index"),
        ("vault secret/app#limits.loop", "this value contains itself"),
    ]


@pytest.mark.parametrize("sources, error, message", [
    (["secrets"], ValueError, "'secrets' names no layer"),
    ([object()], TypeError, "a source is an object with a read(model) method"),
    ([Store({})], None, None),
])
def test_misused_sources(sources, error, message):
    if error is None:
        load(Settings, sources=sources)
        return
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        load(Settings, sources=sources)


@pytest.mark.parametrize("entries, message", [
    ([("name", "x")], "returns (path, value, origin) tuples"),
    ([("name", "x", 5)], "is a morvane.layers.Origin or a str"),
])
def test_a_source_that_breaks_the_protocol(entries, message):
    class Broken:
        def read(self, model):
            return entries

    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        load(Settings, sources=[Broken()])


# ---------------------------------------------------------------- outside input in the new layers

def test_an_alias_reads_its_text_as_written_and_follows_the_empty_and_none_rules():
    result = load(Settings, env_prefix="APP_", env_ignore_empty=True, env_parse_none_str="null",
                  environ={"API_TOKEN": "  'tok' #1", "DB_URL": "", "APP_TIMEOUT": "null"})
    assert (result.model.token, result.model.url, result.model.timeout) == ("  'tok' #1", "sqlite://", None)
    with pytest.raises(LayeredValidationError) as caught:
        load(Settings, env_prefix="APP_", environ={"API_TOKEN": "\udce9"})
    assert problems(caught) == [("env API_TOKEN", "the variable's value is not UTF-8 text")]


def test_entries_of_a_secrets_subdirectory_that_cannot_be_read_or_set_nothing(tmp_path):
    nested = tmp_path / "secrets" / "database"
    nested.mkdir(parents=True)
    os.mkfifo(nested / "port")
    os.symlink("nowhere", nested / "host")
    (nested / "pasword").write_text("x")
    (tmp_path / "secrets" / "name").mkdir()
    (tmp_path / "secrets" / "nothing").mkdir()
    (tmp_path / "secrets" / "database__password").write_text("s3cr3t-one")
    (nested / "password").write_text("s3cr3t-two")
    with pytest.raises(LayeredValidationError) as caught:
        load(Settings, secrets_dir=tmp_path / "secrets")
    assert sorted(problems(caught)) == [
        ("secret database/host", "cannot read the secret file database/host: it is a link to nothing"),
        ("secret database/pasword", "the secret file database/pasword names no field; did you mean database__password?"),
        ("secret database/port", "cannot read the secret file database/port: it is not a regular file"),
        ("secret database__password",
         "the secret files database__password and database/password both set database.password; keep one of them"),
        ("secret name", "cannot read the secret file name: it is a directory, not a file"),
        ("secret nothing", "the secrets subdirectory nothing names no field"),
    ]
    assert "s3cr3t" not in str(caught.value)


@pytest.mark.parametrize("name, text, kind", [
    ("bad.toml", '[database]\npassword = "ab\x01cd"\n', "toml_error"),
    ("bad.json", '{"database": {"password": "ab\x01cd"}}', "json_error"),
    ("deep.json", "[" * 100000 + "]" * 100000, "json_error"),
])
def test_a_json_or_toml_reader_message_quotes_nothing_of_a_model_with_secrets(tmp_path, name, text, kind):
    (tmp_path / name).write_text(text)
    with pytest.raises(LayeredValidationError) as caught:
        load(Settings, str(tmp_path / name))
    [problem] = caught.value.problems
    assert problem["type"] == kind and "\\x01" not in problem["msg"] and "\x01" not in problem["msg"]


@pytest.mark.parametrize("config, message", [
    ({"env_file": 5}, "env_file must be a str, an os.PathLike, a list of them or None, not int"),
    ({"secrets_dir": ["s", None]}, "secrets_dir must be a str, an os.PathLike, a list of them or None, not NoneType"),
    ({"env_prefix": b"APP_"}, "env_prefix must be a str or None, not bytes"),
])
def test_a_declaration_of_the_wrong_type_is_a_type_error(config, message):
    class Wrong(BaseModel):
        model_config = ConfigDict(**config)
        name: str = "app"

    with pytest.raises(TypeError) as caught:
        load(Wrong)
    assert str(caught.value) == message


def test_a_declared_none_text(tmp_path):
    class NoneDeclared(BaseModel):
        model_config = ConfigDict(env_prefix="APP_", env_parse_none_str="none")
        timeout: Optional[int] = 30

    assert load(NoneDeclared, environ={"APP_TIMEOUT": "none"}).model.timeout is None
