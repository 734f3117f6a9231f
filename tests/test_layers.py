"""morvane.layers through the Python API: order of the layers, merge rules, names, origins, secrets."""
import importlib
import os
import textwrap

import pytest
from pydantic import Secret, ValidationError

import morvane
from layers_models import Loose, Settings
from morvane import ConfigNode
from morvane.layers import LayeredValidationError, load

BASE = """\
server:
  host: 10.0.0.5
  port: 8080
workers:
  - name: a
    port: 81
  - name: b
tags: [x]
plain: [1, 2]
"""
PROD = """\
server:
  port: 9090
workers:
  - name: b
    port: 90
  - name: c
tags: [y]
plain: [3]
"""


@pytest.fixture
def files(tmp_path):
    (tmp_path / "base.yaml").write_text(BASE)
    (tmp_path / "prod.yaml").write_text(PROD)
    return str(tmp_path / "base.yaml"), str(tmp_path / "prod.yaml")


def problems(excinfo):
    return [(p["origin"], p["type"], p["msg"]) for p in excinfo.value.problems]


def test_layers_apply_lowest_first(files, tmp_path):
    base, prod = files
    (tmp_path / ".env").write_text("APP_TIMEOUT=10\nAPP_SERVER__HOST=dotenv-host\n")
    secrets = tmp_path / "secrets"
    secrets.mkdir()
    (secrets / "timeout").write_text("20\n")
    result = load(Settings, base, prod, env_prefix="APP_", env_file=tmp_path / ".env", secrets_dir=secrets,
                  environ={"APP_SERVER__PORT": "9000", "APP_TIMEOUT": "15"}, overrides=["timeout=45"])
    model = result.model
    assert (model.server.host, model.server.port, model.timeout) == ("dotenv-host", 9000, 45)
    assert [str(origin) for origin, _ in result.history("timeout")] == [
        f"{tmp_path}/.env:1", "env APP_TIMEOUT", "secret timeout", "--set timeout=45"]
    assert [value for _, value in result.history("timeout")] == ["10", "15", "20", "45"]  # each layer's text
    assert [value for _, value in result.history("server.port")] == [8080, 9090, "9000"]
    assert str(result.origin("server.port")) == "env APP_SERVER__PORT"
    assert str(result.origin(("server", "port"))) == "env APP_SERVER__PORT"
    origin = result.origin("plain")
    assert (origin.kind, origin.name, origin.line, origin.column) == ("file", prod, 8, 1)
    assert str(result.origin("logLevel")) == "default" and result.history("log_level") == []


def test_origins_are_places_in_the_text_that_was_loaded(files):
    base, prod = files
    result = load(Settings, base, prod)
    # Rewritten after the load, every line three lines lower: the answers still read the text loaded.
    with open(base, "w", encoding="utf-8") as file:
        file.write("\n\n\n" + BASE.replace("10.0.0.5", "10.9.9.9"))
    assert str(result.origin("server.host")) == f"{base}:2:9"
    assert [str(origin) for origin, _ in result.history("server.port")] == [f"{base}:3:9", f"{prod}:2:9"]
    assert f"name: a  # {base}:5\n" in result.explain()
    assert result.model.server.host == "10.0.0.5"


def test_merge_rules(files):
    model = load(Settings, *files).model
    assert [(w.name, w.port) for w in model.workers] == [("a", 81), ("b", 90), ("c", 80)]  # merge by key
    assert model.tags == ["x", "y"]  # append
    assert model.plain == [3]  # replace
    assert model.server.host == "10.0.0.5"  # mappings merge key by key


def test_explicit_null_and_layers_data_untouched(tmp_path, files):
    (tmp_path / "null.yaml").write_text("plain: null\n")
    base, prod = files
    with pytest.raises(ValidationError):
        load(Settings, base, str(tmp_path / "null.yaml"))
    result = load(Settings, base, prod)
    assert [value for _, value in result.history("tags")] == [["x"], ["y"]]


@pytest.mark.parametrize("name, value, path, expected", [
    ("APP_SERVER__PORT", "9000", "server.port", 9000),
    ("app_server__port", "9001", "server.port", 9001),
    ("LOGLEVEL", "debug", "log_level", "debug"),  # an alias names the variable without the prefix
    ("APP_WORKERS__1__PORT", "99", "workers[1].port", 99),
    ("APP_LIMITS__CPU", "4", "limits.cpu", 4),
    ("APP_PLAIN", "[5, 6]", "plain", [5, 6]),
    ("APP_SERVER", "{port: 7}", "server.port", 7),
    ("APP_SERVER__HOST", "'yes'", "server.host", "'yes'"),
])
def test_variable_names_and_values(files, name, value, path, expected):
    result = load(Settings, *files, env_prefix="APP_", environ={name: value})
    got = result.model
    for step in path.replace("[", ".").replace("]", "").split("."):
        got = got[int(step)] if step.isdigit() else (got[step] if isinstance(got, dict) else getattr(got, step))
    assert got == expected
    assert result.origin(path).name == name


def test_case_sensitive_names(files):
    with pytest.raises(LayeredValidationError) as excinfo:
        load(Settings, *files, env_prefix="APP_", environ={"APP_SERVER__PORT": "1"}, case_sensitive=True)
    assert problems(excinfo)[0][1] == "unknown_name"
    result = load(Settings, *files, env_prefix="APP_", environ={"APP_server__port": "1"}, case_sensitive=True)
    assert result.model.server.port == 1


def test_unknown_variable(files):
    with pytest.raises(LayeredValidationError) as excinfo:
        load(Settings, *files, env_prefix="APP_", environ={"APP_SERVR__PORT": "1", "OTHER": "x"})
    assert problems(excinfo) == [("env APP_SERVR__PORT", "unknown_name",
                                  "APP_SERVR__PORT names no field; did you mean APP_SERVER__PORT?")]
    result = load(Loose, env_prefix="APP_", environ={"APP_NOPE": "1", "APP_TIMEOUT": "5"})
    assert result.model.timeout == 5 and result.unused == ["env APP_NOPE"]


def test_secrets_dir(files, tmp_path):
    secrets = tmp_path / "secrets"
    (secrets / "..2024_01_01").mkdir(parents=True)
    (secrets / "..2024_01_01" / "server__password").write_text("hunter2\n")
    os.symlink("..2024_01_01", secrets / "..data")
    os.symlink("..data/server__password", secrets / "server__password")
    result = load(Settings, *files, secrets_dir=secrets)
    assert result.model.server.password.get_secret_value() == "hunter2"
    assert result.history("server.password")[0][1] == "**********"
    assert "hunter2" not in result.explain() + result.explain(format="json") + result.explain(key="server.password")
    (tmp_path / "outside").write_text("1\n")
    os.symlink(tmp_path / "outside", secrets / "timeout")
    with pytest.raises(LayeredValidationError) as excinfo:
        load(Settings, *files, secrets_dir=secrets)
    assert problems(excinfo) == [("secret timeout", "secret_error", "refused: the file resolves outside the secrets directory")]
    with pytest.raises(LayeredValidationError) as excinfo:
        load(Settings, secrets_dir=tmp_path / "missing")
    assert problems(excinfo)[0][1] == "file_error"


@pytest.mark.parametrize("override, kind, message", [
    ("timeout", "override_error", "expected PATH=VALUE"),
    ("a..b=1", "override_error", "malformed path 'a..b'"),
    ("servr.port=1", "unknown_name", "'servr' names no field; did you mean server.port?"),
    ("server.port.x=1", "path_error", "server.port holds a single value, it has no field 'x'"),
    ("workers[5].port=1", "path_error", "index 5 is past the end of workers (3 items)"),
    ("plain=[1", "yaml_error", None),
])
def test_override_problems(files, override, kind, message):
    with pytest.raises(LayeredValidationError) as excinfo:
        load(Settings, *files, overrides=[override, "timeout=45"])
    [(origin, got_kind, got_message)] = problems(excinfo)
    # A path problem names the path alone: the value may be a secret.
    shown = override if kind == "yaml_error" else override.split("=")[0]
    assert (origin, got_kind) == (f"--set {shown}", kind)
    assert message is None or got_message == message


def test_overrides_set_values(files):
    model = load(Settings, *files, overrides=["workers[1].port=81", "tags=[a, b]", "server.port=9000"]).model
    assert (model.workers[1].port, model.tags, model.server.port) == (81, ["x", "y", "a", "b"], 9000)


def test_problems_at_their_origin(files, tmp_path):
    base, prod = files
    (tmp_path / "bad.yaml").write_text("server:\n  port: [\n")
    (tmp_path / ".env").write_text("APP_TIMEOUT=x\nnot a line\n")
    (tmp_path / "missing.yaml").write_text("server:\n  host: h\nworkers:\n  - port: 1\n")
    with pytest.raises(ValidationError) as excinfo:
        load(Settings, base, str(tmp_path / "bad.yaml"), str(tmp_path / "missing.yaml"), env_prefix="APP_",
             env_file=tmp_path / ".env", environ={"APP_SERVER__PORT": "eighty", "APP_LIMITS__CPU": "["},
             overrides=["plain=[1"])
    found = {(p["origin"], p["type"]) for p in excinfo.value.problems}
    env = str(tmp_path / ".env")
    assert found == {
        (f"{tmp_path}/bad.yaml:3:1", "yaml_error"),
        (f"{env}:2", "dotenv_error"),
        ("env APP_LIMITS__CPU", "int_parsing"),
        ("env APP_SERVER__PORT", "int_parsing"),
        (f"{env}:1", "int_parsing"),
        ("--set plain=[1", "yaml_error"),
        (f"{tmp_path}/missing.yaml:4:5", "missing"),  # the item that lacks `name`, appended after a and b
    }
    record = next(p for p in excinfo.value.problems if p["origin_kind"] == "file" and p["type"] == "missing")
    assert (record["file"], record["line"], record["column"], record["loc"]) == (
        f"{tmp_path}/missing.yaml", 4, 5, ("workers", 2, "name"))


HINT = "(YAML read the plain 0x1F as the number 31; write '0x1F' to keep the text)"


@pytest.mark.parametrize("file_text, environ, overrides, origin, note", [
    ("server:\n  host: 0x1F\n", {}, [], "a.yaml:2:9", HINT),
    ("x: &h 0x1F\nserver:\n  host: *h\n", {}, [], "a.yaml:3:9", HINT + " (the value of the anchor at line 1)"),
    ("base: &b {host: 0x1F}\nserver:\n  <<: *b\n", {}, [], "a.yaml:3:3", HINT + " (merged in from line 1)"),
    # The override's place may hold a secret (server.password), so its origin leaves the value out.
    ("", {}, ["server={host: 0x1F}"], "--set server=**********", ""),
])
def test_problems_say_how_yaml_read_a_plain_value(tmp_path, file_text, environ, overrides, origin, note):
    (tmp_path / "a.yaml").write_text(file_text)
    with pytest.raises(LayeredValidationError) as excinfo:
        load(Settings, str(tmp_path / "a.yaml"), env_prefix="APP_", environ=environ, overrides=overrides)
    [record] = [p for p in excinfo.value.problems if p["loc"] == ("server", "host")]  # the anchors' keys are extra
    assert record["origin"].replace(f"{tmp_path}/", "") == origin
    assert record["msg"] == "Input should be a valid string" + (" " + note if note else "")


def test_no_reading_hint_quotes_a_secret(tmp_path):
    class Vault(ConfigNode):
        pin: Secret[str] = Secret[str]("")

    (tmp_path / "a.yaml").write_text("pin: 4711\n")
    files = importlib.import_module("morvane.files")
    vars(morvane).pop("files", None)  # importing a submodule binds it on the package, which other tests check
    [record] = files.check_yaml_file(Vault, str(tmp_path / "a.yaml"))
    with pytest.raises(LayeredValidationError) as excinfo:
        load(Vault, str(tmp_path / "a.yaml"))
    [layered] = excinfo.value.problems
    assert record["msg"] == layered["msg"] == "Input should be a valid string"


def test_missing_field_points_at_top_of_first_file(tmp_path):
    (tmp_path / "a.yaml").write_text("server:\n  port: 1\n")
    from layers_models import Worker
    with pytest.raises(LayeredValidationError) as excinfo:
        load(Worker, str(tmp_path / "a.yaml"))
    assert {p["origin"] for p in excinfo.value.problems} >= {f"{tmp_path}/a.yaml:1:1"}


def test_secrets_never_shown(files, tmp_path):
    secrets = tmp_path / "s"
    secrets.mkdir()
    (secrets / "server__password").write_text("hunter2")
    with pytest.raises(LayeredValidationError) as excinfo:
        load(Settings, *files, secrets_dir=secrets, overrides=["server.password=[hunter2]", "server.porte=1"])
    text = str(excinfo.value) + repr(excinfo.value.errors()) + repr(excinfo.value.problems)
    assert "hunter2" not in text


def test_explain_loads_back(files):
    import yaml
    result = load(Settings, *files, overrides=["timeout=45"])
    text = result.explain()
    assert "timeout: 45  # --set timeout=45\n" in text
    assert f"port: 9090  # {files[1]}:2\n" in text
    assert "log_level: info  # default" in text
    assert yaml.safe_load(text) == yaml.safe_load(result.model.model_dump_yaml())


NASTY = {"multi": "a\n\n  b", "long": "word " * 30, "hash": "a # b", "colon": "k: v", "quote": "it's", "empty": "",
         "nested": [[1, [2, {"x": "y"}]], {"k": [], "m": {}}], "yes": "yes", "unicode": "é😀"}


@pytest.mark.parametrize("key", sorted(NASTY))
def test_explain_of_any_value_loads_back(tmp_path, key):
    import yaml
    from typing import Any, Dict

    from morvane import ConfigNode

    class Free(ConfigNode):
        values: Dict[str, Any] = {}

    path = tmp_path / "a.yaml"
    path.write_text(yaml.safe_dump({"values": {key: NASTY[key]}}, allow_unicode=True))
    result = load(Free, str(path))
    text = result.explain()
    assert yaml.safe_load(text) == {"values": {key: NASTY[key]}}
    leaf_lines = [line for line in text.splitlines() if line.endswith(f"# {path}:2") or f"# {path}:" in line]
    assert leaf_lines, text


def test_result_is_visible_to_the_collector(files):
    import gc
    result = load(Settings, *files)
    state = next(o for o in gc.get_referents(result) if type(o).__name__ == "_LoadState")
    assert result.model in gc.get_referents(state)
    # The files' text is kept for their positions, which are recorded when first asked for.
    for ask in (lambda: None, lambda: result.origin("server.port")):
        ask()
        assert {BASE.encode(), PROD.encode()} <= {o for o in gc.get_referents(state) if isinstance(o, bytes)}


def test_empty_prefix_leaves_other_variables_alone(files):
    result = load(Settings, *files, env_prefix="", environ={"PATH": "/bin", "TIMEOUT": "9"})
    assert result.model.timeout == 9 and result.unused == []


@pytest.mark.parametrize("path, message", [
    ("servr.port", "servr.port names no field"),
    ("server.port.x", "server.port.x names no field"),
    ("a..b", "malformed path 'a..b'"),
    ("workers[9].port", "workers[9].port: index 9 is past the end of the list"),
])
def test_paths_that_name_nothing(files, path, message):
    result = load(Settings, *files)
    with pytest.raises(KeyError) as excinfo:
        result.origin(path)
    assert excinfo.value.args[0] == message


def test_model_must_be_a_pydantic_model():
    with pytest.raises(TypeError, match="model must be a pydantic model class"):
        load(dict)
