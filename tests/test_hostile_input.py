"""Hostile and broken input: every case ends in the interpreter's or a library's exception, or in a
4xx answer, never in a crash, a hang, an unbounded allocation or a server error from our handlers."""
import inspect
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path
from typing import Callable, NamedTuple, Optional

import pydantic
import pydantic_core
import pytest
import yaml
from fastapi import FastAPI

from morvane import (ConfigNode, UserSelect, add_multi_type_field, add_union_field, print_md, set_discriminator,
                     set_doc, set_title)
from morvane.utils import convert_text_to_comment, get_blank_repr_for_field, remove_intent_of_text
from reliability_models import (APP_DATA, CONTROL_DOC, App, ControlHolder, Disk, Limits, OddKeys, Port, Tree, Wide,
                                WIDE_MEMBERS, nested_tree_data)

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from fastapi.testclient import TestClient

SANITIZED = bool(os.environ.get("MORVANE_SANITIZED"))
TESTS_DIR = Path(__file__).parent


def within(seconds, call):
    """What `call` returns or raises; it must finish within `seconds`, so a hang fails the test
    instead of blocking the run."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # handed back to the test below
            outcome["error"] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), f"still running after {seconds} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


class Raises(NamedTuple):
    error: type
    context: Optional[type] = None  # the wrapped exception, for yaml.YAMLError


class Loads(NamedTuple):
    check: Callable


def check_outcome(expected, call, seconds=60):
    if isinstance(expected, Raises):
        with pytest.raises(expected.error) as caught:
            within(seconds, call)
        if expected.context is not None:
            assert isinstance(caught.value.__context__, expected.context), repr(caught.value.__context__)
            assert caught.value.__cause__ is None
    else:
        assert expected.check(within(seconds, call))


# ---- YAML files into model_validate_yaml ------------------------------------------------------

BASE = "name: svc\nstorage:\n  kind: Disk\n  path: /srv\n"


def billion_laughs(indent=""):
    lines = [f'{indent}a: &a ["lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol", "lol"]']
    for previous, name in zip("abcdefgh", "bcdefghi"):
        lines.append(f"{indent}{name}: &{name} [" + ", ".join([f"*{previous}"] * 9) + "]")
    return "\n".join(lines) + "\n"


FIVE_MB = 5_000_000

YAML_FILE_CASES = [
    # id, file content, what model_validate_yaml on App must give
    ("invalid utf-8", b"name: \xff\xfe\n", Raises(yaml.YAMLError, UnicodeDecodeError)),
    ("utf-8 encoded surrogate", b"name: \xed\xa0\x80\n", Raises(yaml.YAMLError, UnicodeDecodeError)),
    ("nul byte", (BASE + "note: a\x00b\n").encode(), Raises(yaml.YAMLError, yaml.reader.ReaderError)),
    ("c1 control character", (BASE + "note: a\x80b\n").encode(), Raises(yaml.YAMLError, yaml.reader.ReaderError)),
    ("5 MB string", f"name: {'x' * FIVE_MB}\nstorage: {{kind: Disk}}\n".encode(),
     Loads(lambda app: app.name == "x" * FIVE_MB)),
    ("5 MB of list items", ("storage: {kind: Disk}\ntags:\n" + "- abcdefgh\n" * 500_000).encode(),
     Loads(lambda app: app.tags == ["abcdefgh"] * 500_000)),
    ("10,000 unclosed brackets", ("tags: " + "[" * 10_000).encode(), Raises(yaml.YAMLError, RecursionError)),
    ("10,000 nested flow lists", ("tags: " + "[" * 10_000 + "]" * 10_000).encode(),
     Raises(yaml.YAMLError, RecursionError)),
    ("10,000 nested flow mappings", ("{a: " * 10_000 + "}" * 10_000).encode(), Raises(yaml.YAMLError, RecursionError)),
    ("3,000 nested block mappings", ("\n".join(" " * level + "a:" for level in range(3000)) + " x\n").encode(),
     Raises(yaml.YAMLError, RecursionError)),
    ("10,000 block entries on a line", ("tags: " + "- " * 10_000 + "x\n").encode(),
     Raises(yaml.YAMLError, yaml.scanner.ScannerError)),
    ("billion laughs under an unknown key", (BASE + "lol:\n" + billion_laughs("  ")).encode(),
     Loads(lambda app: app.name == "svc")),
    # pydantic reports nine errors at once; printing them renders the expanded input (slow), so
    # only the exception type is checked.
    ("billion laughs into a list field", (BASE + billion_laughs() + "tags: *i\n").encode(),
     Raises(pydantic.ValidationError)),
    ("self-referencing alias", (BASE + "tags: &t [*t]\n").encode(), Raises(pydantic.ValidationError)),
    ("tab indentation", (BASE + "endpoint:\n\thost: x\n").encode(), Raises(yaml.YAMLError, yaml.scanner.ScannerError)),
    ("tab after a colon", b"name:\tsvc\nstorage: {kind: Disk}\n", Raises(yaml.YAMLError, yaml.scanner.ScannerError)),
    ("byte order mark", ("\ufeff" + BASE).encode(), Loads(lambda app: app.name == "svc")),
    ("byte order mark inside a value", (BASE + "tags: [a\ufeffb]\n").encode(),
     Loads(lambda app: app.tags == ["a\ufeffb"])),
    ("NEL inside a flow value", (BASE + "tags: [a\x85b]\n").encode(), Loads(lambda app: app.tags == ["a b"])),
    ("two documents", (BASE + "---\nname: other\n").encode(), Raises(yaml.YAMLError, yaml.composer.ComposerError)),
    ("python tag", (BASE + "note: !!python/object/apply:os.system [echo]\n").encode(),
     Raises(yaml.YAMLError, yaml.constructor.ConstructorError)),
    ("unknown local tag", (BASE + "note: !secret x\n").encode(),
     Raises(yaml.YAMLError, yaml.constructor.ConstructorError)),
    ("empty file", b"", Raises(pydantic.ValidationError)),
    ("comments only", b"# nothing here\n", Raises(pydantic.ValidationError)),
    ("a scalar document", b"just text\n", Raises(pydantic.ValidationError)),
    ("5,000-digit integer", (BASE + "limits: {low: " + "9" * 5000 + "}\n").encode(), Raises(yaml.YAMLError, ValueError)),
    ("CRLF line ends", BASE.replace("\n", "\r\n").encode(), Loads(lambda app: app.storage.path == "/srv")),
    ("CR line ends", BASE.replace("\n", "\r").encode(), Loads(lambda app: app.storage.path == "/srv")),
    ("1 MB plain key", (BASE + "k" * 1_000_000 + ": 1\n").encode(), Raises(yaml.YAMLError, yaml.scanner.ScannerError)),
    ("escaped lone surrogate", (BASE + 'tags: ["\\ud800"]\n').encode(), Loads(lambda app: app.tags == ["\ud800"])),
]


@pytest.mark.parametrize("content,expected", [case[1:] for case in YAML_FILE_CASES],
                         ids=[case[0] for case in YAML_FILE_CASES])
def test_yaml_file(tmp_path, content, expected):
    path = tmp_path / "config.yaml"
    path.write_bytes(content)
    check_outcome(expected, lambda: App.model_validate_yaml(path))


def tree_yaml(depth):
    """Block-style YAML of a tree `depth` levels deep."""
    return "".join(f"{'  ' * level}label: n{level}\n{'  ' * level}child:\n" for level in range(depth - 1)) + \
        f"{'  ' * (depth - 1)}label: n{depth - 1}\n"


TREE_CASES = [
    ("200 levels", tree_yaml(200), Loads(lambda tree: tree == Tree.model_validate(nested_tree_data(200)))),
    ("self-referencing mapping", "&t {label: loop, child: *t}\n", Raises(pydantic.ValidationError)),
    ("2,000 levels", tree_yaml(2000), Raises(yaml.YAMLError, RecursionError)),
]


@pytest.mark.parametrize("content,expected", [case[1:] for case in TREE_CASES], ids=[case[0] for case in TREE_CASES])
def test_yaml_file_into_a_recursive_model(tmp_path, content, expected):
    path = tmp_path / "tree.yaml"
    path.write_text(content, encoding="utf-8")
    check_outcome(expected, lambda: Tree.model_validate_yaml(path))


@pytest.mark.parametrize("make_path,options,error", [
    (lambda tmp: tmp, {}, IsADirectoryError),
    (lambda tmp: tmp / "missing.yaml", {}, FileNotFoundError),
    (lambda tmp: tmp / "missing" / "deeper.yaml", {}, FileNotFoundError),
    (lambda tmp: tmp / ("x" * 5000), {}, OSError),  # name too long
    (lambda tmp: str(tmp / "a\x00b.yaml"), {}, ValueError),  # embedded null character
    (lambda tmp: tmp / "config.yaml", {"encoding": "no-such-codec"}, LookupError),
], ids=["directory", "missing file", "missing directory", "name too long", "nul in path", "unknown encoding"])
def test_paths_that_cannot_be_opened_give_the_interpreters_error(tmp_path, make_path, options, error):
    (tmp_path / "config.yaml").write_text(BASE, encoding="utf-8")
    with pytest.raises(error) as caught:
        within(10, lambda: App.model_validate_yaml(make_path(tmp_path), **options))
    assert not isinstance(caught.value, yaml.YAMLError)


def test_wrong_encoding_is_a_yaml_error(tmp_path):
    path = tmp_path / "config.yaml"
    path.write_text(BASE + "note: café\n", encoding="utf-8")
    with pytest.raises(yaml.YAMLError):
        within(10, lambda: App.model_validate_yaml(path, encoding="utf-16"))


def write_to_fifo(path, text, delay=0.0):
    def write():
        time.sleep(delay)
        with open(path, "w", encoding="utf-8") as fifo:
            fifo.write(text)

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


@pytest.mark.parametrize("text,expected", [
    (BASE, Loads(lambda app: app.storage.path == "/srv")),
    ("name: [unclosed\n", Raises(yaml.YAMLError, yaml.parser.ParserError)),
], ids=["valid document", "broken document"])
def test_fifo_is_read_to_its_end(tmp_path, text, expected):
    fifo = tmp_path / "config.fifo"
    os.mkfifo(fifo)
    writer = write_to_fifo(fifo, text)
    check_outcome(expected, lambda: App.model_validate_yaml(fifo), seconds=20)
    writer.join(5)


def test_fifo_without_writer_waits_for_one_like_open(tmp_path):
    """Opening a FIFO blocks until a writer opens it (the interpreter's open does so); the load
    then finishes as soon as the writer closes its end."""
    fifo = tmp_path / "config.fifo"
    os.mkfifo(fifo)
    result = {}
    loader = threading.Thread(target=lambda: result.setdefault("app", App.model_validate_yaml(fifo)), daemon=True)
    loader.start()
    loader.join(0.5)
    assert loader.is_alive() and not result
    write_to_fifo(fifo, BASE).join(10)
    loader.join(20)
    assert result["app"].name == "svc"


# The child's own peak. ru_maxrss is kept across fork and exec, so in a child started from a large
# pytest process it reports the parent's size; VmHWM belongs to the new address space only.
PEAK_RSS = textwrap.dedent("""
    def peak_rss_mb():
        try:
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) // 1024
        except OSError:
            pass
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
""")


def run_isolated(code, memory_limit=1 << 30, timeout=60):
    """Runs `code` in a fresh interpreter whose address space is capped, so that an unbounded
    allocation fails there instead of exhausting the machine; returns its output lines."""
    prelude = f"import resource; resource.setrlimit(resource.RLIMIT_AS, ({memory_limit}, {memory_limit}))\n" + PEAK_RSS
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env, cwd=TESTS_DIR)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.split("\n")


@pytest.mark.skipif(SANITIZED, reason="the address-space cap cannot coexist with the sanitizer's shadow memory")
def test_endless_device_fails_at_once_in_bounded_memory():
    lines = run_isolated("""
        import resource, time, yaml
        from reliability_models import App
        started = time.monotonic()
        try:
            App.model_validate_yaml("/dev/zero")
        except yaml.YAMLError as error:
            print(type(error.__context__).__name__)
        print(time.monotonic() - started)
        print(peak_rss_mb())
    """)
    assert lines[0] == "ReaderError"
    assert float(lines[1]) < 5 and int(lines[2]) < 400, lines  # seconds, MB


# ---- JSON bodies on the POST routes -----------------------------------------------------------

@pytest.fixture(scope="module")
def client():
    app = FastAPI()
    app.include_router(App.get_api_router("/app"))
    app.include_router(Port.get_api_router("/port"))
    with TestClient(app, raise_server_exceptions=False) as test_client:
        yield test_client


def nested_json(depth, leaf="1"):
    return "[" * depth + leaf + "]" * depth


def body(**changes):
    return json.dumps({**APP_DATA, **changes})


TEN_MB = 10 * 1024 * 1024
# FastAPI's own answer to a refused body fails to render an echoed non-finite number (its JSON
# encoder refuses them): it answers 500 itself, before any handler of ours runs.
FASTAPI_500 = 500
# Text that JSON cannot carry reaches the model; dumping it then raises, and the handler lets
# that propagate to the application's server error, as handlers do with every dump error.
DUMP_ERROR_500 = 500
POSTS = ("/app/yaml/", "/app/validate/", "/app/data-dict/")

# id, raw body, status for POST /yaml/, /validate/, /data-dict/, `result` of a 200 from /validate/
JSON_BODY_CASES = [
    ("valid", body(), (200, 200, 200), True),
    ("wrong type", body(name=1), (422, 200, 422), False),
    ("wrong nested type", body(endpoint={"port": "eighty"}), (422, 200, 422), False),
    ("unknown discriminator", body(storage={"kind": "Tape"}), (422, 200, 422), False),
    ("constraint hook refuses", body(limits={"low": 9, "high": 1}), (422, 200, 422), False),
    ("missing required field", json.dumps({"name": "x"}), (422, 200, 422), False),
    ("empty object", "{}", (422, 200, 422), False),
    ("list body", "[]", (422, 422, 422), None),
    ("string body", '"text"', (422, 422, 422), None),
    ("number body", "1", (422, 422, 422), None),
    ("null body", "null", (422, 422, 422), None),
    ("empty body", "", (422, 422, 422), None),
    ("malformed JSON", '{"name": ', (422, 422, 422), None),
    ("10,000 nested lists as the body", nested_json(10_000), (400, 400, 400), None),  # FastAPI's parser gives up
    ("10,000 nested lists in a field", '{"tags": ' + nested_json(10_000) + "}", (400, 400, 400), None),
    # Deep enough to pass the JSON parser but beyond pydantic's serializer (255 levels): the
    # validation report still has to be written out.
    ("500 nested lists in a field", '{"tags": ' + nested_json(500) + "}", (422, 200, 422), False),
    ("500 nested lists under an unknown key", body(extra=json.loads(nested_json(500))), (200, 200, 200), True),
    ("500 nested objects under an unknown key", body(extra=json.loads('{"a": ' * 500 + "1" + "}" * 500)),
     (200, 200, 200), True),
    ("500 nested objects, required field missing", '{"a": ' * 500 + "1" + "}" * 500, (422, 200, 422), False),
    ("10 MB string", body(name="x" * TEN_MB), (200, 200, 200), True),
    ("10 MB key", body(**{"k" * TEN_MB: 1}), (200, 200, 200), True),
    ("100,000 list items", body(tags=["t"] * 100_000), (200, 200, 200), True),
    ("invalid UTF-8", b'{"name": "\xff\xfe"}', (400, 400, 400), None),
    ("1e999 in a float field", body(weights={"x": 1}).replace('{"x": 1}', '{"x": 1e999}'), (200, 200, 200), True),
    ("1e999 in an int field", body(limits={"low": 1}).replace('{"low": 1}', '{"low": 1e999}'),
     (FASTAPI_500, 200, FASTAPI_500), False),
    ("-1e999 in an int field", body(limits={"low": 1}).replace('{"low": 1}', '{"low": -1e999}'),
     (FASTAPI_500, 200, FASTAPI_500), False),
    ("NaN in a string field", body(name=1).replace('"name": 1', '"name": NaN'), (FASTAPI_500, 200, FASTAPI_500), False),
    ("5,000-digit integer", body(limits={"low": 1}).replace('{"low": 1}', '{"low": ' + "9" * 5000 + "}"),
     (400, 400, 400), None),  # FastAPI's parser: the interpreter's limit on integer digits
    ("lone surrogate escape", body(name="\\ud800").replace("\\\\ud800", "\\ud800"), (DUMP_ERROR_500, 200, 200), True),
]


@pytest.mark.parametrize("raw,statuses,result", [case[1:] for case in JSON_BODY_CASES],
                         ids=[case[0] for case in JSON_BODY_CASES])
def test_json_body_on_every_post_route(client, raw, statuses, result):
    for path, status in zip(POSTS, statuses):
        response = within(60, lambda: client.post(path, content=raw, headers={"content-type": "application/json"}))
        assert response.status_code == status, (path, response.text[:300])
        if path == "/app/validate/" and status == 200:
            assert response.json()["result"] is result
        if path == "/app/yaml/" and status == 200:
            answer = response.json()
            assert yaml.safe_load(answer["yaml"])["name"] == answer["data"]["name"]


def list_depth(value):
    depth = 0
    while isinstance(value, list):
        value, depth = value[0], depth + 1
    return depth, value


def test_validation_report_writes_input_too_deep_for_the_serializer_as_json_text(client):
    raw = '{"tags": ' + nested_json(500) + "}"
    response = client.post("/app/validate/", content=raw, headers={"content-type": "application/json"})
    record = response.json()["detail"][0]
    assert record["loc"] == ["tags", 0] and record["type"] == "string_type"
    written, rest = list_depth(record["input"])
    assert written < 255 and list_depth(json.loads(rest)) == (499 - written, 1)


def test_text_that_json_cannot_carry_fails_in_the_dump_not_silently(client):
    """A lone surrogate passes FastAPI's parser and the model's str field, but pydantic's JSON
    mode (which the YAML text is made from) cannot encode it: the dump raises, and the router
    answers with the application's server error. Nothing is written with the text altered."""
    raw = body(name="\\ud800").replace("\\\\ud800", "\\ud800")
    response = client.post("/app/yaml/", content=raw, headers={"content-type": "application/json"})
    assert response.status_code == 500
    instance = App.model_validate(json.loads(raw))
    with pytest.raises(pydantic_core.PydanticSerializationError):
        instance.model_dump_yaml()


@pytest.mark.parametrize("raw,status", [
    ("0", 422), ("70000", 422), ("[]", 422), ('{"root": 80}', 422), ("null", 422), ("", 422),
    (nested_json(10_000), 400), ("1e999", FASTAPI_500),
])
def test_refused_json_body_of_a_leaf_model(client, raw, status):
    for path in ("/port/yaml/", "/port/data-dict/"):
        assert client.post(path, content=raw, headers={"content-type": "application/json"}).status_code == status


@pytest.mark.parametrize("path", ["/port/data-dict/", "/port/yaml/"])
@pytest.mark.parametrize("raw", ["80", '"80"'])
def test_valid_json_body_of_a_leaf_model(client, path, raw):
    assert client.post(path, content=raw, headers={"content-type": "application/json"}).status_code == 200


@pytest.mark.parametrize("query,status", [
    ("indent=abc", 422), ("indent=1.5", 422), ("indent=" + "9" * 5000, 422), ("comment=maybe", 422),
    ("by_alias=2", 422), ("indent=-5", 200), ("indent=0", 200), ("indent=11", 200),
])
def test_query_parameters_of_post_yaml(client, query, status):
    response = client.post(f"/app/yaml/?{query}", content=body(), headers={"content-type": "application/json"})
    assert response.status_code == status
    if status == 200:
        assert yaml.safe_load(response.json()["yaml"]) == yaml.safe_load(App.model_validate(APP_DATA).model_dump_yaml())


@pytest.mark.parametrize("indent", [0, 1, 10, 40])
def test_comments_stand_at_the_keys_indentation_whatever_indent_says(indent):
    """The emitter writes nested keys two spaces deep when indent is outside 2..9; the comment
    above a nested key stands at that same column."""
    text = App.model_validate(APP_DATA).model_dump_yaml(comment=True, indent=indent)
    lines = text.split("\n")
    port = next(index for index, line in enumerate(lines) if line.lstrip().startswith("port:"))
    assert lines[port - 2:port] == ["  # Port", "  # TCP port to listen on."]


@pytest.mark.skipif(SANITIZED, reason="the address-space cap cannot coexist with the sanitizer's shadow memory")
def test_huge_indent_over_http_answers_in_bounded_memory():
    """indent is a query parameter: a client must not make the server build gigabytes of spaces."""
    lines = run_isolated("""
        import json, resource, time, warnings
        warnings.simplefilter("ignore")
        from fastapi import FastAPI
        from fastapi.testclient import TestClient
        from reliability_models import APP_DATA, App
        app = FastAPI()
        app.include_router(App.get_api_router())
        client = TestClient(app, raise_server_exceptions=False)
        started = time.monotonic()
        response = client.post("/yaml/?indent=1000000000", json=APP_DATA)
        print(response.status_code)
        print(time.monotonic() - started)
        print(peak_rss_mb())
    """, memory_limit=2 << 30)
    assert lines[0] == "200" and float(lines[1]) < 10 and int(lines[2]) < 800, lines


# ---- models with hostile shapes ---------------------------------------------------------------

def deep_tree(depth):
    """A tree built without validation, deeper than pydantic would validate."""
    tree = Tree.model_construct(label="leaf", child=None)
    for level in range(depth):
        tree = Tree.model_construct(label=f"n{level}", child=tree)
    return tree


def looping_tree():
    tree = Tree(label="loop")
    tree.child = tree  # assignment is not validated
    return tree


def instance_of(cls):
    return {Tree: lambda: Tree.model_validate(nested_tree_data(50)), Wide: lambda: Wide.model_validate(
        {"member": {"kind": "Member31", "value": 7}}), OddKeys: OddKeys, ControlHolder: ControlHolder}[cls]()


HOSTILE_MODELS = [Tree, Wide, OddKeys, ControlHolder]


@pytest.mark.parametrize("cls", HOSTILE_MODELS, ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("comment", [False, True], ids=["plain", "commented"])
def test_hostile_model_dumps_and_loads_back(tmp_path, cls, comment):
    instance = instance_of(cls)
    for by_alias in (False, True):
        text = within(30, lambda: instance.model_dump_yaml(comment=comment, by_alias=by_alias))
        path = tmp_path / "dump.yaml"
        path.write_text(text, encoding="utf-8")
        assert yaml.safe_load(text) == json.loads(instance.model_dump_json(by_alias=by_alias))
        assert cls.model_validate_yaml(path) == instance


@pytest.mark.parametrize("cls", HOSTILE_MODELS, ids=lambda cls: cls.__name__)
def test_hostile_model_mocks_validation_and_data_dict(cls):
    example = within(60, cls.mock)
    assert cls.model_validate(example.model_dump()) == example
    within(60, cls.mock_with_default), within(60, cls.mock_with_blank)
    assert within(60, lambda: cls.model_dump_mock_yaml()).strip()
    assert cls.get_validate_result(example.model_dump(by_alias=True)).result
    assert not cls.get_validate_result([example.model_dump()]).result
    assert example.get_data_dict() == {}


def test_wide_union_keeps_every_member():
    assert len(Wide.model_fields["member"].annotation.__args__) == len(WIDE_MEMBERS) == 50
    for member in (0, 25, 49):
        instance = Wide.model_validate({"member": {"kind": f"Member{member:02d}", "value": member}})
        assert Wide.model_validate(yaml.safe_load(instance.model_dump_yaml(comment=True))) == instance
    assert not Wide.get_validate_result({"member": {"kind": "Member50"}}).result


def test_control_characters_in_documentation_never_reach_the_yaml_as_syntax():
    text = ControlHolder().model_dump_yaml(comment=True)
    assert yaml.safe_load(text) == yaml.safe_load(ControlHolder().model_dump_yaml())
    assert all(line == "" or line.lstrip().startswith("#") or ":" in line for line in text.split("\n"))
    assert CONTROL_DOC.split(" ")[0] in text


@pytest.mark.parametrize("depth", [1000, 5000])
def test_trees_deeper_than_the_recursion_limit_fail_cleanly(depth):
    tree = deep_tree(depth)
    for call in (tree.get_data_dict, lambda: tree.model_dump_yaml(), lambda: tree.model_dump_yaml(comment=True)):
        with pytest.raises((RecursionError, ValueError)):
            within(60, call)


def test_a_node_that_contains_itself_fails_cleanly():
    tree = looping_tree()
    with pytest.raises(RecursionError):
        tree.get_data_dict()
    for comment in (False, True):
        with pytest.raises(ValueError, match="Circular reference"):
            tree.model_dump_yaml(comment=comment)


# ---- wrong argument types and counts ----------------------------------------------------------

INSTANCE = App.model_validate(APP_DATA)
SELECT = UserSelect(["a", "b"])
ROUTER = App.get_api_router()


def package_callables():
    """Every function and method the package defines, bound as an application calls them."""
    yield from (convert_text_to_comment, remove_intent_of_text, get_blank_repr_for_field, print_md, set_title,
                set_doc, set_discriminator, add_union_field, add_multi_type_field, set_title("t"), set_doc("d"),
                set_discriminator("k"), add_union_field("f", [Disk]))
    for name in ("get_title", "get_doc", "get_comment", "model_validate_yaml", "mock", "mock_with_default",
                 "mock_with_blank", "mock_cli", "model_dump_mock_yaml", "get_validate_result", "get_api_router"):
        yield getattr(App, name)
    for name in ("model_dump_yaml", "_add_comment_in_yaml", "verify_constraints", "edit_data_dict", "get_data_dict"):
        yield getattr(INSTANCE, name)
    yield from (SELECT.single_select, SELECT.multiple_select, SELECT.__post_init__)
    yield from (route.endpoint for route in ROUTER.routes)


CALLABLES = list(package_callables())


def callable_id(function):
    return getattr(function, "__qualname__", repr(function))


@pytest.mark.parametrize("function", CALLABLES, ids=callable_id)
def test_too_many_positional_arguments(function):
    parameters = inspect.signature(function).parameters.values()
    if any(p.kind == p.VAR_POSITIONAL for p in parameters):
        pytest.skip("takes any number of positional arguments")
    count = sum(p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) for p in parameters)
    with pytest.raises(TypeError, match="positional argument"):
        function(*[None] * (count + 1))


@pytest.mark.parametrize("function", CALLABLES, ids=callable_id)
def test_unexpected_keyword_argument(function):
    if any(p.kind == p.VAR_KEYWORD for p in inspect.signature(function).parameters.values()):
        pytest.skip("takes any keyword argument")
    with pytest.raises(TypeError, match="unexpected keyword argument '__bogus__'"):
        function(__bogus__=1)


@pytest.mark.parametrize("function", [f for f in CALLABLES if any(
    p.default is p.empty and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
    for p in inspect.signature(f).parameters.values())], ids=callable_id)
def test_missing_required_argument(function):
    with pytest.raises(TypeError, match="missing"):
        function()


class NotANode:
    pass


WRONG_TYPES = [
    ("convert_text_to_comment text", lambda: convert_text_to_comment(5, 2), AttributeError),
    ("convert_text_to_comment indent", lambda: convert_text_to_comment("x", "2"), TypeError),
    ("convert_text_to_comment level", lambda: convert_text_to_comment("x", 2, "1"), TypeError),
    ("convert_text_to_comment huge indent", lambda: convert_text_to_comment("x", 2, 10 ** 30), (OverflowError,
                                                                                                  MemoryError)),
    ("remove_intent_of_text", lambda: remove_intent_of_text(None), AttributeError),
    ("remove_intent_of_text bytes", lambda: remove_intent_of_text(b"  a\n  b"), TypeError),
    ("print_md", lambda: print_md(None), (TypeError, AttributeError)),
    ("UserSelect options", lambda: UserSelect(None), TypeError),
    ("UserSelect single_select unbound", lambda: UserSelect.single_select(object()), AttributeError),
    ("set_title title", lambda: set_title(None), TypeError),
    ("set_title class", lambda: set_title("t")(None), AttributeError),
    ("set_title plain class", lambda: set_title("t")(NotANode), AttributeError),
    ("set_doc text", lambda: set_doc(5)(type("Plain", (), {})), AttributeError),
    ("set_discriminator class", lambda: set_discriminator("kind")(int), AttributeError),
    ("set_discriminator name", lambda: set_discriminator(5)(Disk), TypeError),
    ("set_discriminator __base__", lambda: set_discriminator("__base__")(Disk), TypeError),
    ("add_union_field no types", lambda: add_union_field("f", [])(Disk), TypeError),
    ("add_union_field None types", lambda: add_union_field("f", None)(Disk), TypeError),
    ("add_union_field member", lambda: add_union_field("f", [int], discriminator="kind")(Disk), AttributeError),
    ("add_union_field name", lambda: add_union_field(5, [Disk])(Limits), TypeError),
    ("add_union_field class", lambda: add_union_field("f", [Disk])(None), AttributeError),
    ("model_validate_yaml None", lambda: App.model_validate_yaml(None), TypeError),
    ("model_validate_yaml float", lambda: App.model_validate_yaml(3.5), TypeError),
    ("model_validate_yaml encoding", lambda: App.model_validate_yaml(__file__, encoding=5), TypeError),
    ("model_dump_yaml indent text", lambda: INSTANCE.model_dump_yaml(indent="wide"), TypeError),
    ("model_dump_yaml commented indent None", lambda: INSTANCE.model_dump_yaml(comment=True, indent=None), TypeError),
    ("model_dump_yaml include", lambda: INSTANCE.model_dump_yaml(include=5), pydantic_core.PydanticSerializationError),
    ("model_dump_mock_yaml indent", lambda: Limits.model_dump_mock_yaml(indent="x"), TypeError),
    ("_add_comment_in_yaml text", lambda: INSTANCE._add_comment_in_yaml(5, 2), TypeError),
    ("get_api_router prefix", lambda: App.get_api_router(None), AttributeError),
    ("get_api_router relative prefix", lambda: App.get_api_router("api"), AssertionError),
    ("get_title on a plain class", lambda: ConfigNode.get_title.__func__(NotANode), AttributeError),
    ("get_comment on a plain class", lambda: ConfigNode.get_comment.__func__(int), AttributeError),
    ("get_data_dict on None", lambda: ConfigNode.get_data_dict(None), AttributeError),
    ("single_select options", lambda: UserSelect.single_select(UserSelect.__new__(UserSelect)), AttributeError),
]


class EditsTheDictionary(ConfigNode):
    child: Disk = Disk()

    def edit_data_dict(self, data_dict):
        data_dict["seen"] = True


@pytest.mark.parametrize("call,error", [case[1:] for case in WRONG_TYPES], ids=[case[0] for case in WRONG_TYPES])
def test_wrong_argument_types(call, error):
    with pytest.raises(error):
        within(30, call)


def test_a_mapping_of_the_wrong_type_is_used_as_given_by_the_walk():
    with pytest.raises(TypeError):
        EditsTheDictionary().get_data_dict([])
