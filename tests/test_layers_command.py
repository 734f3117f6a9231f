"""`morvane check` with layers and `morvane explain`, run as the installed console script."""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
import yaml

import morvane

SCRIPT = Path(sysconfig.get_path("scripts")) / "morvane"
BUILD = Path(morvane.__file__).resolve().parent.parent
MODELS = Path(__file__).resolve().parent / "layers_models.py"


@pytest.fixture
def run(tmp_path):
    if not SCRIPT.exists():
        pytest.fail(f"{SCRIPT} is missing: `make test` installs the package before running the tests")
    shutil.copy(MODELS, tmp_path / "layers_models.py")
    (tmp_path / "base.yaml").write_text("server:\n  host: 10.0.0.5\n  port: 8080\n")
    secrets = tmp_path / "secrets"
    secrets.mkdir()
    (secrets / "server__password").write_text("hunter2\n")

    def command(*args, env=None):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("APP_")}
        environment.update({"PYTHONPATH": str(BUILD), **(env or {})})
        return subprocess.run([str(SCRIPT), *args], cwd=tmp_path, env=environment, capture_output=True, text=True,
                              timeout=120)
    return command


@pytest.mark.parametrize("fmt, expected", [
    ("text", ["--set server.port=eighty: server.port: Input should be a valid integer, unable to parse string as an integer",
              "env APP_TIMEOUT: timeout: Input should be a valid integer, unable to parse string as an integer"]),
    ("github", ["::error file=--set server.port=eighty::server.port: Input should be a valid integer, unable to parse "
                "string as an integer"]),
])
def test_check_prints_problems_at_their_origin(run, fmt, expected):
    result = run("check", "layers_models:Settings", "base.yaml", "--env-prefix", "APP_", "--set", "server.port=eighty",
                 "--secrets-dir", "secrets", "--format", fmt, env={"APP_TIMEOUT": "x"})
    assert result.returncode == 1
    for line in expected:
        assert line in result.stdout.splitlines()
    assert "hunter2" not in result.stdout


def test_check_counts_one_configuration_and_keeps_the_problem_limit(run, tmp_path):
    (tmp_path / "deploy.yaml").write_text("server:\n  host: db\n")
    ok = run("check", "layers_models:Settings", "base.yaml", "deploy.yaml", "--set", "timeout=3")
    assert ok.stdout.splitlines()[-1] == "1 configuration from 2 files checked, no problems"
    (tmp_path / "deploy.yaml").write_text("server:\n  host: 5\n")
    result = run("check", "layers_models:Settings", "base.yaml", "deploy.yaml", "--max-problems", "1",
                 "--set", "timeout=x", "--set", "server.port=y")
    lines = result.stdout.splitlines()
    assert lines[1:] == ["base.yaml, deploy.yaml: 2 more problems not shown (--max-problems sets the limit)",
                         "3 problems in 1 configuration from 2 files"]
    encoded = run("check", "layers_models:Settings", "base.yaml", "--encoding", "latin-1", "--set", "timeout=3")
    assert encoded.returncode == 2 and "--encoding applies to files checked alone" in encoded.stderr


def test_check_json_and_environment_only_with_prefix(run):
    result = run("check", "layers_models:Settings", "base.yaml", "--set", "timeout=x", "--format", "json",
                 env={"APP_SERVER__PORT": "x"})
    [problem] = json.loads(result.stdout)["files"][0]["problems"]
    assert (problem["origin_kind"], problem["origin_name"], problem["loc"]) == ("override", "timeout=x", ["timeout"])


def test_explain(run):
    result = run("explain", "layers_models:Settings", "base.yaml", "--env-prefix", "APP_", "--secrets-dir", "secrets",
                 "--set", "timeout=45", env={"APP_SERVER__PORT": "9000"})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    for line in ["  host: 10.0.0.5  # base.yaml:2", "  port: 9000  # env APP_SERVER__PORT",
                 "timeout: 45  # --set timeout=45", "log_level: info  # default",
                 "  password: '**********'  # secret server__password"]:
        assert line in lines
    data = yaml.safe_load(result.stdout)
    assert (data["server"]["port"], data["timeout"]) == (9000, 45)
    history = run("explain", "layers_models:Settings", "base.yaml", "--key", "server.port", "--env-prefix", "APP_",
                  env={"APP_SERVER__PORT": "9000"})
    assert history.stdout == "server.port\n  base.yaml:3:9: 8080\n  env APP_SERVER__PORT: \"9000\"\n"
    as_json = json.loads(run("explain", "layers_models:Settings", "base.yaml", "--format", "json").stdout)
    assert as_json["values"]["server.port"]["origin"]["text"] == "base.yaml:3:9"


def test_explain_failure_is_one_clear_message(run):
    result = run("explain", "layers_models:Settings", "base.yaml", "--set", "server.port")
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert "--set server.port: expected PATH=VALUE" in result.stderr


FAKE_SERVE = '''
import importlib.abc, importlib.util, json, os, sys

class _EditFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path=None, target=None):
        return importlib.util.spec_from_loader(name, self) if name == "morvane.edit" else None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        def serve(model, path, **options):
            with open(os.environ["EDIT_RECORD"], "w") as record:
                json.dump(options.get("overridden"), record)
        module.serve = serve

sys.meta_path.insert(0, _EditFinder())
'''


def test_edit_shows_values_that_higher_layers_override(run, tmp_path_factory, tmp_path):
    hooks = tmp_path_factory.mktemp("hooks")
    (hooks / "sitecustomize.py").write_text(FAKE_SERVE)
    record = tmp_path / "record.json"
    result = run("edit", "layers_models:Settings", "base.yaml", "--no-browser", "--env-prefix", "APP_",
                 "--secrets-dir", "secrets", "--set", "timeout=45",
                 env={"PYTHONPATH": f"{hooks}{os.pathsep}{BUILD}", "EDIT_RECORD": str(record),
                      "APP_SERVER__PORT": "9000"})
    assert result.returncode == 0, result.stderr
    assert json.loads(record.read_text()) == {"server.port": "env APP_SERVER__PORT", "timeout": "--set timeout=45",
                                              "server.password": "secret server__password"}


def test_edit_page_gets_the_overridden_values(tmp_path):
    pytest.importorskip("uvicorn")
    from fastapi.testclient import TestClient

    from layers_models import Settings
    from morvane.edit import create_app

    morvane_module = sys.modules["morvane"]
    try:
        app, token = create_app(Settings, tmp_path / "a.yaml", overridden={"server.port": "env APP_SERVER__PORT"})
        client = TestClient(app, base_url="http://127.0.0.1:0", headers={"X-Morvane-Token": token})
        answer = client.get("/edit/file/").json()
    finally:
        vars(morvane_module).pop("edit", None)
    assert answer["overridden"] == {"server.port": "env APP_SERVER__PORT"}


def test_a_model_that_raises_is_one_problem_not_a_traceback(run, tmp_path):
    (tmp_path / "boom.py").write_text(
        "from pydantic import model_validator\nfrom morvane import ConfigNode\n\n\nclass Boom(ConfigNode):\n"
        "    x: int = 1\n\n    @model_validator(mode='after')\n    def boom(self):\n        raise KeyError('size')\n")
    check = run("check", "boom:Boom", "base.yaml", "--set", "x=2")
    assert (check.returncode, check.stdout) == (1, "base.yaml: validation raised KeyError: 'size'\n1 problem in 1 configuration from 1 file\n")
    explain = run("explain", "boom:Boom", "--set", "x=2")
    assert (explain.returncode, explain.stderr) == (1, "morvane explain: error: validation raised KeyError: 'size'\n")


def test_check_without_files_uses_the_layers_the_model_declares(run, tmp_path):
    (tmp_path / "declared.toml").write_text('name = "declared"\n[database]\nport = "five"\n')
    (tmp_path / ".env").write_text("")
    (tmp_path / "secrets" / "server__password").unlink()  # the fixture's secret names nothing in this model
    (tmp_path / "secrets" / "database__password").write_text("s3cret\n")
    checked = run("check", "layers_models:Declared")
    assert checked.returncode == 1
    assert checked.stdout.splitlines() == [
        "declared.toml:3:8: database.port: Input should be a valid integer, unable to parse string as an integer",
        "1 problem in 1 configuration"]
    fixed = run("check", "layers_models:Declared", env={"DECL_DATABASE__PORT": "5"})
    assert (fixed.returncode, fixed.stdout) == (0, "1 configuration checked, no problems\n")


def test_check_places_a_variables_yaml_error_at_its_field(run):
    result = run("check", "layers_models:Settings", "base.yaml", "--env-prefix", "APP_", env={"APP_PLAIN": "[1"})
    assert result.returncode == 1
    assert ("env APP_PLAIN: plain: while parsing a flow sequence: expected ',' or ']', but got '<stream end>'"
            in result.stdout.splitlines())


def test_check_reads_an_environment_that_is_not_all_utf8(run):
    ok = run("check", "layers_models:Settings", "base.yaml", "--env-prefix", "APP_", env={"OTHER": "\udce9"})
    assert ok.returncode == 0 and ok.stdout.splitlines()[-1] == "1 configuration from 1 file checked, no problems"
    bad = run("check", "layers_models:Settings", "base.yaml", "--env-prefix", "APP_", env={"APP_TIMEOUT": "\udce9"})
    assert bad.returncode == 1 and "env APP_TIMEOUT: the variable's value is not UTF-8 text" in bad.stdout.splitlines()
