"""The `morvane` console script, run as installed (`make test` installs it) against this build."""
import importlib.metadata
import importlib.util
import json
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import morvane

SCRIPT = Path(sysconfig.get_path("scripts")) / "morvane"
BUILD = Path(morvane.__file__).resolve().parent.parent

MODEL = '''
from typing import Dict, List, Union
from pydantic import ConfigDict, Field, SecretStr
from morvane import ConfigLeaf, ConfigNode

class Worker(ConfigNode):
    name: str
    port: int

class Server(ConfigNode):
    """Where the service listens."""
    host: str = "127.0.0.1"
    workers: List[Worker] = []

    def verify_constraints(self):
        ports = [worker.port for worker in self.workers]
        if len(set(ports)) != len(ports):
            raise ValueError("worker ports must differ")

class Settings(ConfigNode):
    """Demo settings."""
    model_config = ConfigDict(extra="forbid")
    name: str = "demo"
    retries: int
    verbose: bool
    server: Server = Server()
    limits: Dict[str, int] = {}

class Broken(ConfigNode):
    size: int

    def verify_constraints(self):
        raise KeyError("size")

class NotANode:
    pass

class Login(ConfigNode):
    user: str
    password: SecretStr
    ratio: float = 0
    python: Union[int, List[int]] = 3
    runs_on: str = Field("linux", alias="runs-on")
'''

VALID = "retries: 3\nverbose: false\n"

# Editor stand-in: a `morvane.edit` found before the real one, recording how `serve` is called
# (EDIT_RECORD) or failing to import (EDIT_MISSING).
FAKE_EDIT = '''
import importlib.abc, importlib.util, json, os, sys

class _EditFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path=None, target=None):
        if name != "morvane.edit":
            return None
        if os.environ.get("EDIT_MISSING"):
            raise ImportError("No module named 'morvane.edit'")
        return importlib.util.spec_from_loader(name, self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        def serve(model, path, *, host="127.0.0.1", port=0, open_browser=True, backup=False):
            with open(os.environ["EDIT_RECORD"], "w") as record:
                json.dump({"model": model.__qualname__, "path": path, "host": host, "port": port,
                           "open_browser": open_browser, "backup": backup}, record)
        module.serve = serve

sys.meta_path.insert(0, _EditFinder())
'''


@pytest.fixture
def project(tmp_path):
    """A folder holding the model module `app_config`, where the command runs."""
    if not SCRIPT.exists():
        pytest.fail(f"{SCRIPT} is missing: `make test` installs the package before running the tests")
    (tmp_path / "app_config.py").write_text(MODEL)
    return tmp_path


@pytest.fixture
def morvane_command(project):
    def run(*args, env=None, stdin=None, input=None):
        environment = {**os.environ, "PYTHONPATH": str(BUILD), **(env or {})}
        return subprocess.run([str(SCRIPT), *args], cwd=project, env=environment, capture_output=True,
                              text=True, timeout=120, stdin=stdin, input=input)
    return run


def write(folder, name, text):
    (folder / name).write_text(textwrap.dedent(text).lstrip("\n"))
    return name


def assert_usage_error(result, fragment):
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
    last = result.stderr.splitlines()[-1]
    assert "error: " in last and fragment in last, result.stderr
    assert result.stdout == ""


BROKEN_FILES = {
    "wrong type deep in a list": ("""
        retries: 3
        verbose: no
        server:
          workers:
            - name: a
              port: 8001
            - name: b
              port: eighty
        """, ["8:13: server.workers[1].port: Input should be a valid integer"]),
    "missing field at the top": ("""
        # the file begins with a comment
        retries: 3
        """, ["1:1: verbose: Field required"]),
    "missing field in a list item": ("""
        retries: 3
        verbose: no
        server:
          workers:
            - port: 8001
        """, ["5:7: server.workers[0].name: Field required"]),
    "failed constraint hook": ("""
        retries: 3
        verbose: no
        server:
          host: example.org
          workers:
            - {name: a, port: 8001}
            - {name: b, port: 8001}
        """, ["3:1: server: Value error, worker ports must differ"]),
    "YAML syntax error": ("""
        retries: 3
        server:
          host: a: b
        """, ["3:10: <yaml>: mapping values are not allowed here"]),
    "unknown key": ("""
        retries: 3
        verbose: no
        colour: red
        """, ["3:1: colour: Extra inputs are not permitted"]),
    "alias reported at the alias": ("""
        retries: 3
        verbose: no
        server:
          workers:
            - &first
              name: a
              port: eighty
            - *first
        """, ["7:13: server.workers[0].port: Input should be a valid integer",
              "8:7: server.workers[1].port: Input should be a valid integer, unable to parse string as an integer "
              "(the value of the anchor at line 5)"]),
    "merge key reported at the merge key": ("""
        retries: 3
        verbose: no
        server:
          workers:
            - &base
              name: [a]
              port: 8001
            - <<: *base
              port: 8002
        """, ["6:7: server.workers[0].name: Input should be a valid string",
              "8:7: server.workers[1].name: Input should be a valid string (merged in from line 6)"]),
    "dict value of the wrong type": ("""
        retries: 3
        verbose: no
        limits:
          cpu: 2
          memory: lots
        """, ["5:11: limits.memory: Input should be a valid integer"]),
}


@pytest.mark.parametrize("case", BROKEN_FILES)
def test_check_reports_each_problem_at_its_place(project, morvane_command, case):
    text, expected = BROKEN_FILES[case]
    name = write(project, "broken.yaml", text)
    result = morvane_command("check", "app_config:Settings", name)
    assert result.returncode == 1, result.stderr
    *problems, summary = result.stdout.splitlines()
    assert len(problems) == len(expected)
    for line, prefix in zip(problems, expected):
        assert line.startswith(f"broken.yaml:{prefix}"), line
    assert summary == f"{len(expected)} problem{'s' if len(expected) > 1 else ''} in 1 of 1 file"
    assert result.stderr == ""


def test_check_exit_statuses_over_several_files(project, morvane_command):
    good = write(project, "good.yaml", VALID)
    bad = write(project, "bad.yaml", "retries: x\nverbose: false\n")
    valid = morvane_command("check", "app_config:Settings", good, good)
    assert (valid.returncode, valid.stdout) == (0, "2 files checked, no problems\n")

    (project / "folder").mkdir()
    mixed = morvane_command("check", "app_config:Settings", good, "missing.yaml", bad, "folder")
    assert mixed.returncode == 1
    assert mixed.stdout.splitlines() == [
        "missing.yaml: cannot read file: No such file or directory",
        "bad.yaml:1:10: retries: Input should be a valid integer, unable to parse string as an integer",
        "folder: cannot read file: Is a directory",
        "3 problems in 3 of 4 files",
    ]


def test_check_reads_the_standard_input_for_a_dash(project, morvane_command):
    broken = "retries: 3\nverbose: false\nserver:\n  workers:\n    - {name: a, port: x}\n"
    expected = ["<stdin>:5:23: server.workers[0].port: Input should be a valid integer, unable to parse string as an "
                "integer", "1 problem in 1 of 1 file"]
    piped = morvane_command("check", "app_config:Settings", "-", input=broken)
    assert (piped.returncode, piped.stdout.splitlines()) == (1, expected)
    # Redirected from a file, the standard input is a regular file and read whole.
    name = write(project, "broken.yaml", broken)
    with open(project / name) as redirected:
        from_file = morvane_command("check", "app_config:Settings", "-", stdin=redirected)
    assert (from_file.returncode, from_file.stdout.splitlines()) == (1, expected)


def test_check_reports_an_exception_of_the_model_as_a_problem_of_the_file(project, morvane_command):
    name = write(project, "broken.yaml", "size: 3\n")
    result = morvane_command("check", "app_config:Broken", name)
    assert result.returncode == 1
    assert result.stdout.splitlines()[0] == "broken.yaml: validation raised KeyError: 'size'"
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("args, message", [
    (["check", "app_config:Settings", "x.yaml", "--colour"], "unrecognized arguments: --colour"),
    (["check", "app_config", "x.yaml"],
     '"app_config" is not an import path of the form MODULE:CLASS (for example app.config:Settings)'),
    (["check", "no_such_module:Settings", "x.yaml"],
     "cannot import module \"no_such_module\": ModuleNotFoundError: No module named 'no_such_module'"),
    (["check", "app_config:Missing", "x.yaml"], 'module "app_config" has no attribute "Missing"'),
    (["check", "app_config:Settings.inner", "x.yaml"], '"app_config:Settings" has no attribute "inner"'),
    (["init", "app_config:NotANode"], '"app_config:NotANode" is not a ConfigNode subclass'),
    (["schema", "app_config:VALID"], 'module "app_config" has no attribute "VALID"'),
    (["check", "app_config.py:Settings", "x.yaml"],
     '"app_config.py:Settings" names a file, not a module: give the module\'s dotted import path, app_config:Settings'),
    (["init", "./app/config.py:Settings"],
     '"./app/config.py:Settings" names a file, not a module: give the module\'s dotted import path, app.config:Settings'),
    (["schema", "/srv/app/config.py:Settings"],
     "give the module's dotted import path (for example app.config:Settings)"),
    (["check", "--format", "xml", "app_config:Settings", "x.yaml"], "invalid choice: 'xml'"),
    (["check", "app_config:Settings", "x.yaml", "--encoding", "klingon"], "unknown encoding: klingon"),
    (["init", "app_config:Settings", "--indent", "0"], "--indent must be a positive number"),
    ([], "the following arguments are required: COMMAND"),
    (["check", "app_config:Settings", "-", "-"], "the standard input (-) can be checked only once"),
    (["check", "app_config:Settings", "x.yaml", "--max-problems", "-1"], "--max-problems must be 0 (no limit) or more"),
    (["check", "app_config:Settings"], "give the FILEs to check, or declare the model's layers in its model_config"),
])
def test_usage_errors_are_one_line_with_status_2(morvane_command, args, message):
    assert_usage_error(morvane_command(*args), message)


def test_module_that_fails_to_import_is_a_usage_error(project, morvane_command):
    (project / "broken_module.py").write_text("import no_such_dependency\n")
    assert_usage_error(morvane_command("check", "broken_module:Settings", "x.yaml"),
                       "cannot import module \"broken_module\": ModuleNotFoundError: No module named 'no_such_dependency'")


def test_json_format(project, morvane_command):
    good = write(project, "good.yaml", VALID)
    bad = write(project, "bad.yaml", "retries: 3\nverbose: false\nserver:\n  workers:\n    - {name: a, port: x}\n")
    result = morvane_command("check", "app_config:Settings", good, bad, "missing.yaml", "--format", "json")
    assert result.returncode == 1
    document = json.loads(result.stdout)
    assert document["valid"] is False and document["problem_count"] == 2
    assert [(entry["file"], entry["valid"]) for entry in document["files"]] == [
        ("good.yaml", True), ("bad.yaml", False), ("missing.yaml", False)]
    [wrong_type] = document["files"][1]["problems"]
    assert wrong_type == {
        "type": "int_parsing", "loc": ["server", "workers", 0, "port"],
        "msg": "Input should be a valid integer, unable to parse string as an integer", "input": "x",
        "url": wrong_type["url"], "file": "bad.yaml", "line": 5, "column": 23, "path": ["server", "workers", 0, "port"]}
    [unreadable] = document["files"][2]["problems"]
    assert (unreadable["type"], unreadable["line"], unreadable["column"]) == ("file_error", None, None)


def test_json_format_writes_values_json_lacks_as_text(project, morvane_command):
    name = write(project, "hook.yaml", VALID + "server:\n  workers: [{name: a, port: 1}, {name: b, port: 1}]\n")
    [problem] = json.loads(morvane_command("check", "app_config:Settings", name, "--format", "json").stdout)[
        "files"][0]["problems"]
    assert problem["ctx"] == {"error": "worker ports must differ"}
    assert problem["input"]["workers"] == [{"name": "a", "port": 1}, {"name": "b", "port": 1}]


@pytest.mark.parametrize("output_format", ["text", "json", "github"])
def test_secrets_never_reach_the_output(project, morvane_command, output_format):
    # A missing sibling makes the whole section the input; a validator's message may quote it too.
    name = write(project, "login.yaml", "password: hunter2-secret\nratio: .inf\nuser: [hunter2-secret]\n")
    result = morvane_command("check", "app_config:Login", name, "--format", output_format)
    assert result.returncode == 1, result.stderr
    assert "hunter2-secret" not in result.stdout + result.stderr


def test_json_output_is_strict_json(project, morvane_command):
    name = write(project, "login.yaml", "password: p\nratio: .nan\nuser: [.inf, -.inf]\n")
    result = morvane_command("check", "app_config:Login", name, "--format", "json")

    def refuse(constant):
        raise ValueError(f"not JSON: {constant}")
    document = json.loads(result.stdout, parse_constant=refuse)
    [problem] = document["files"][0]["problems"]
    assert problem["input"] == [".inf", "-.inf"]


def test_an_alias_bomb_is_written_in_bounded_json(project, morvane_command):
    # 227 bytes that stand for 10**9 values when expanded.
    levels = ["a: &a [x, x, x, x, x, x, x, x, x, x]"]
    levels += [f"{name}: &{name} [" + ", ".join([f"*{previous}"] * 10) + "]" for previous, name in zip("abcdefgh", "bcdefghi")]
    name = write(project, "bomb.yaml", "\n".join(levels) + "\nretries: *i\nverbose: no\n")
    result = morvane_command("check", "app_config:Settings", name, "--format", "json")
    assert result.returncode == 1 and len(result.stdout) < 100_000
    assert "the same list again" in result.stdout


def test_one_value_failing_every_union_member_is_one_line(project, morvane_command):
    name = write(project, "login.yaml", "user: u\npassword: p\npython: 3.10.1\n")
    text = morvane_command("check", "app_config:Login", name)
    assert text.stdout.splitlines() == [
        "login.yaml:3:9: python: Input fits no member of the union: Input should be a valid integer, unable to parse "
        "string as an integer (tried as int); Input should be a valid list (tried as list[int])",
        "1 problem in 1 of 1 file"]
    document = json.loads(morvane_command("check", "app_config:Login", name, "--format", "json").stdout)
    assert [problem["loc"] for problem in document["files"][0]["problems"]] == [["python", "int"],
                                                                               ["python", "list[int]"]]


def test_problems_stop_at_the_limit(project, morvane_command):
    name = write(project, "many.yaml", "".join(f"key{i}: {i}\n" for i in range(150)))
    result = morvane_command("check", "app_config:Settings", name)
    *problems, more, summary = result.stdout.splitlines()
    assert len(problems) == 100
    assert more == "many.yaml: 52 more problems not shown (--max-problems sets the limit)"
    assert summary == "152 problems in 1 of 1 file"
    everything = morvane_command("check", "app_config:Settings", name, "--max-problems", "0")
    assert len(everything.stdout.splitlines()) == 153
    document = json.loads(morvane_command("check", "app_config:Settings", name, "--max-problems", "5",
                                          "--format", "json").stdout)
    assert document["problem_count"] == 152 and len(document["files"][0]["problems"]) == 6


def test_github_format(project, morvane_command):
    name = write(project, "a,b.yaml", "retries: 3\nverbose: false\nlimits: {x: 1, y: big}\n")
    result = morvane_command("check", "app_config:Settings", name, "missing.yaml", "--format", "github")
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "::error file=a%2Cb.yaml,line=3,col=19::limits.y: Input should be a valid integer, unable to parse string as"
        " an integer",
        "::error file=missing.yaml::cannot read file: No such file or directory",
        "2 problems in 2 of 2 files",
    ]


def test_init_default_example_passes_check(project, morvane_command):
    result = morvane_command("init", "app_config:Settings", "--schema", "settings.schema.json", "--indent", "4")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "# yaml-language-server: $schema=settings.schema.json"
    assert "# Demo settings." in lines and "name: demo" in lines
    assert "    host: 127.0.0.1" in lines
    (project / "settings.yaml").write_text(result.stdout)
    assert morvane_command("check", "app_config:Settings", "settings.yaml").returncode == 0


@pytest.mark.parametrize("schema, written", [
    ("settings.schema.json", "settings.schema.json"),
    ("../shared.schema.json", "shared.schema.json"),
    ("https://example.com/settings.schema.json", None),
])
def test_init_writes_the_schema_its_first_line_names(project, morvane_command, schema, written):
    (project / "conf").mkdir()
    result = morvane_command("init", "app_config:Settings", "--schema", schema, "-o", "conf/settings.yaml")
    assert result.returncode == 0, result.stderr
    assert (project / "conf/settings.yaml").read_text().splitlines()[0] == f"# yaml-language-server: $schema={schema}"
    schemas = sorted(str(path.relative_to(project)) for path in project.rglob("*.schema.json"))
    if written is None:
        assert schemas == []
    else:
        # The language server reads the path from the YAML file's own folder.
        [found] = schemas
        assert (project / "conf" / schema).resolve() == (project / found).resolve()
        assert json.loads((project / found).read_text()) == json.loads(
            morvane_command("schema", "app_config:Settings").stdout)


@pytest.mark.parametrize("example", ["default", "random"])
def test_init_valid_examples_round_trip(project, morvane_command, example):
    assert morvane_command("init", "app_config:Settings", "--example", example, "-o", "out.yaml").returncode == 0
    assert morvane_command("check", "app_config:Settings", "out.yaml").returncode == 0


def test_init_blank_example_is_reported_at_its_placeholders(project, morvane_command):
    result = morvane_command("init", "app_config:Settings", "--example", "blank", "-o", "blank.yaml")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    lines = (project / "blank.yaml").read_text().splitlines()
    placeholders = {line.split(":")[0]: number for number, line in enumerate(lines, 1)
                    if line.startswith(("retries:", "verbose:"))}
    check = morvane_command("check", "app_config:Settings", "blank.yaml")
    assert check.returncode == 1
    reported = {line.split(": ")[1]: int(line.split(":")[1]) for line in check.stdout.splitlines()[:-1]}
    assert reported == placeholders and len(reported) == 2
    assert [line.split(": ", 2)[2] for line in check.stdout.splitlines()[:-1]] == [
        "fill in an integer here", "fill in `true` or `false` here"]


def test_placeholders_left_in_a_file_are_problems_even_where_text_is_valid(project, morvane_command):
    # A placeholder passes a str field's validation; the file is still not filled in.
    name = write(project, "half.yaml", """
        name: ____在此填写字符串____
        retries: 3
        verbose: ____在此填写`true`或`false`____
        server:
          workers: [{name: '____在此填写字符串____', port: 1}]
        """)
    result = morvane_command("check", "app_config:Settings", name, "--format", "json")
    problems = json.loads(result.stdout)["files"][0]["problems"]
    assert [(p["line"], p["type"], p["msg"]) for p in problems] == [
        (1, "placeholder", "fill in a string here"),
        (3, "placeholder", "fill in `true` or `false` here"),
        (5, "placeholder", "fill in a string here"),
    ]


def test_init_refuses_to_overwrite_without_force(project, morvane_command):
    (project / "settings.yaml").write_text("mine: keep\n")
    refused = morvane_command("init", "app_config:Settings", "-o", "settings.yaml")
    assert refused.returncode == 1
    assert refused.stderr == "morvane init: error: settings.yaml already exists; pass --force to replace it\n"
    assert (project / "settings.yaml").read_text() == "mine: keep\n"

    (project / "settings.yaml").chmod(0o640)
    forced = morvane_command("init", "app_config:Settings", "-o", "settings.yaml", "--force")
    assert forced.returncode == 0
    assert "name: demo" in (project / "settings.yaml").read_text()
    assert (project / "settings.yaml").stat().st_mode & 0o777 == 0o640
    assert sorted(path.name for path in project.iterdir() if path.name.endswith(".tmp")) == []

    missing_folder = morvane_command("init", "app_config:Settings", "-o", "no/such/settings.yaml")
    assert missing_folder.returncode == 1
    assert missing_folder.stderr == "morvane init: error: cannot write no/such/settings.yaml: No such file or directory\n"


def test_schema_is_the_models_json_schema(project, morvane_command):
    spec = importlib.util.spec_from_file_location("command_test_model", project / "app_config.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    printed = morvane_command("schema", "app_config:Settings")
    assert printed.returncode == 0
    assert json.loads(printed.stdout) == module.Settings.model_json_schema()
    assert morvane_command("schema", "app_config:Settings", "-o", "schema.json").returncode == 0
    assert morvane_command("schema", "app_config:Settings", "-o", "schema.json", "--by-alias").returncode == 0
    assert (project / "schema.json").read_text() == printed.stdout
    # Files write the aliases, so the schema names the fields by them unless asked for names.
    by_alias = json.loads(morvane_command("schema", "app_config:Login").stdout)
    by_name = json.loads(morvane_command("schema", "app_config:Login", "--by-name").stdout)
    assert "runs-on" in by_alias["properties"] and "runs_on" in by_name["properties"]


def test_edit_hands_model_and_file_to_the_editor(project, morvane_command, tmp_path_factory):
    hooks = tmp_path_factory.mktemp("hooks")
    (hooks / "sitecustomize.py").write_text(FAKE_EDIT)
    pythonpath = f"{hooks}{os.pathsep}{BUILD}"
    record = project / "edit.json"
    result = morvane_command("edit", "app_config:Settings", "settings.yaml", "--port", "8123", "--no-browser",
                             "--backup", env={"PYTHONPATH": pythonpath, "EDIT_RECORD": str(record)})
    assert result.returncode == 0, result.stderr
    assert json.loads(record.read_text()) == {"model": "Settings", "path": "settings.yaml", "host": "127.0.0.1",
                                              "port": 8123, "open_browser": False, "backup": True}

    missing = morvane_command("edit", "app_config:Settings", "settings.yaml",
                              env={"PYTHONPATH": pythonpath, "EDIT_MISSING": "1"})
    assert_usage_error(missing, "the config editor is not available: No module named 'morvane.edit'")


def test_edit_without_its_extra_says_how_to_install_it(project, morvane_command, tmp_path_factory):
    hooks = tmp_path_factory.mktemp("hooks")
    (hooks / "sitecustomize.py").write_text("import sys\nsys.modules['uvicorn'] = None\n")
    result = morvane_command("edit", "app_config:Settings", "settings.yaml", "--no-browser",
                             env={"PYTHONPATH": f"{hooks}{os.pathsep}{BUILD}"})
    assert_usage_error(result, "morvane edit needs ruamel.yaml and uvicorn (morvane's edit extra): "
                               "pip install ruamel.yaml uvicorn")
    assert "Needs ruamel.yaml and uvicorn" in morvane_command("edit", "--help").stdout


def test_help_and_version(morvane_command):
    top = morvane_command("--help")
    assert top.returncode == 0
    for command in ("check", "init", "schema", "edit"):
        assert f"  morvane {command} app.config:Settings" in top.stdout
        sub = morvane_command(command, "--help")
        assert sub.returncode == 0 and "example:\n  morvane " + command in sub.stdout
    version = morvane_command("--version")
    assert version.stdout == f"morvane {importlib.metadata.version('morvane')}\n"
