"""morvane.files.check_yaml_file: validation problems with their file, line and column."""
import enum
import importlib
import os
import re
import sys
import threading
from pathlib import Path
from typing import Any, Dict, List, Literal, Optional, Union

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pydantic import ConfigDict, Field, Secret, SecretBytes, SecretStr, model_validator
from typing_extensions import Annotated

import morvane
from morvane import ConfigLeaf, ConfigNode

CORPUS = Path(__file__).parent / "yaml_corpus"


@pytest.fixture(scope="module")
def check_yaml_file():
    module = importlib.import_module("morvane.files")
    yield module.check_yaml_file
    # Importing a submodule binds it on the package, whose namespace other tests check.
    vars(morvane).pop("files", None)


class Port(ConfigNode):
    port: int


class Service(ConfigNode):
    name: str
    ports: List[Port] = []
    limits: Dict[int, int] = {}
    value: Union[int, List[int]] = 0
    text: int = 0

    def verify_constraints(self):
        if self.name == "forbidden":
            raise ValueError("that name is taken")


class Anything(ConfigLeaf):
    root: Any


class Tree(ConfigLeaf):
    """Rejects every scalar but null, so that every value and every non-text key of a document is
    reported, together with the collections around it."""
    root: Union[Dict[str, "Tree"], List["Tree"], None]


Tree.model_rebuild()


def places(records):
    return [(tuple(record["loc"]), record["line"], record["column"]) for record in records]


@pytest.fixture
def write(tmp_path):
    def write(content, name="config.yaml"):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
        return path
    return write


def test_records_are_the_validation_records_followed_by_their_place(check_yaml_file, write):
    path = write("name: svc\nports:\n  - port: 80\n  - port: eighty\n")
    records = check_yaml_file(Service, path)
    expected = Service.get_validate_result({"name": "svc", "ports": [{"port": 80}, {"port": "eighty"}]}).detail
    assert records == [{**record, "file": str(path), "line": 4, "column": 11, "path": ("ports", 1, "port")}
                       for record in expected]
    assert list(records[0]) == ["type", "loc", "msg", "input", "url", "file", "line", "column", "path"]
    assert check_yaml_file(Service, str(path))[0]["file"] == str(path)
    assert check_yaml_file(Service, write("name: svc\n")) == []


def test_records_are_owned_by_the_caller_alone(check_yaml_file, write):
    path = write("name: [1]\nports: [{port: x}]\n")
    # Taken from a list that is then dropped, a record is referenced exactly as a fresh dict would be.
    assert sys.getrefcount(check_yaml_file(Service, path)[1]) == sys.getrefcount([{}, {}][1])


LOCATION_CASES = {
    "empty document": ("# nothing\n", Service, [((), 1, 1)]),
    "scalar document": ("# comment\n'just text'\n", Service, [((), 2, 1)]),
    "missing field in the document": ("\n\nports: []\n", Service, [(("name",), 1, 1)]),
    "missing field in a list item": ("name: a\nports:\n- {}\n- port: 1\n", Service, [(("ports", 0, "port"), 3, 3)]),
    "empty value at its key": ("name: a\nports:\n  - port:\n", Service, [(("ports", 0, "port"), 3, 5)]),
    "collection at its key": ("name: a\nports:\n  x: 1\n", Service, [(("ports",), 2, 1)]),
    "dict key at the key": ("name: a\nlimits:\n  1: 2\n  three: 4\n", Service, [(("limits", "three", "[key]"), 4, 3)]),
    "union member tags skipped": ("name: a\nvalue: [1, x]\n", Service,
                                  [(("value", "int"), 2, 1), (("value", "list[int]", 1), 2, 12)]),
    "constraint hook at the node": ("name: forbidden\n", Service, [((), 1, 1)]),
    "quoted, block and flow scalars": ("name: a\nports: [{port: 'x'}, {port: \"y\"}]\ntext: |\n  z\n", Service,
                                       [(("ports", 0, "port"), 2, 16), (("ports", 1, "port"), 2, 29),
                                        (("text",), 3, 7)]),
    "indentless sequence": ("name: a\nports:\n- port: 1\n- port: x\n", Service, [(("ports", 1, "port"), 4, 9)]),
    "columns count characters": ("\ufeffname: a\nvalue: [名前, x]\n", Service,
                                 [(("value", "int"), 2, 1), (("value", "list[int]", 0), 2, 9),
                                  (("value", "list[int]", 1), 2, 13)]),
    "empty list item": ("name: a\nports:\n  - port: 1\n  -\n", Service, [(("ports", 1), 4, 4)]),
    "empty indentless item with a comment": ("name: a\nports:\n- # none\n", Service, [(("ports", 0), 3, 2)]),
    "explicit empty document": ("---\n", Service, [((), 2, 1)]),
    "duplicate keys: the last one counts": ("name: a\ntext: 1\ntext: x\n", Service,
                                            [(("text",), 3, 1), (("text",), 3, 7)]),
    "alias at the alias": ("name: a\nports:\n- &p {port: x}\n- *p\n", Service,
                           [(("ports", 0, "port"), 3, 13), (("ports", 1, "port"), 4, 3)]),
    "merged key at the merge key": ("base: &b {port: x}\nname: a\nports:\n- {<<: *b}\n- {<<: *b, port: 2}\n", Service,
                                    [(("ports", 0, "port"), 4, 4)]),
    "aliased scalar at the alias": ("name: a\nx: &n eleven\ntext: *n\n", Service, [(("text",), 3, 7)]),
}


@pytest.mark.parametrize("case", LOCATION_CASES)
def test_location_rules(check_yaml_file, write, case):
    text, model, expected = LOCATION_CASES[case]
    assert places(check_yaml_file(model, write(text))) == expected


@pytest.mark.parametrize("content, line, column, message", [
    ("name: a\nports: [1\n", 3, 1, "while parsing a flow sequence at line 2, column 8: expected ',' or ']', but got "
                                   "'<stream end>'"),
    ("name: a\n---\nname: b\n", 2, 1, "expected a single document in the stream at line 1, column 1: but found "
                                      "another document"),
    ("name: a\ntext: \x07\n", 2, 7, "unacceptable character #x0007: special characters are not allowed"),
    (b"name: a\ntext: caf\xe9 ok\n", 2, 10, "'utf-8' codec can't decode byte 0xe9 in position 17"),
    ("a: !!python/object:os.system x\n", 1, 4, "could not determine a constructor for the tag"),
])
def test_a_file_that_is_not_yaml_gives_one_record(check_yaml_file, write, content, line, column, message):
    [record] = check_yaml_file(Service, write(content))
    assert (record["type"], record["loc"], record["line"], record["column"]) == ("yaml_error", (), line, column)
    assert message in record["msg"]


def test_validates_exactly_what_model_validate_yaml_loads(check_yaml_file, write):
    seen = []

    class Capture(ConfigLeaf):
        root: Any

        @model_validator(mode="before")
        @classmethod
        def capture(cls, data):
            seen.append(repr(data))
            return data

    documents = [path.read_text() for path in sorted(CORPUS.iterdir()) if "multi-document" not in path.name]
    documents += ["base: &b {x: 1, y: [2001-02-03, 1.5e3, .nan, 0x1F, yes, ~]}\nnext:\n  <<: *b\n  y: !!str 3\n",
                  "? [complex, key]\n: value\n", "%YAML 1.1\n--- !!set\n? a\n"]
    for text in documents:
        path = write(text)
        seen.clear()
        try:
            Capture.model_validate_yaml(path)
        except yaml.YAMLError:
            assert [record["type"] for record in check_yaml_file(Capture, path)] == ["yaml_error"]
            continue
        check_yaml_file(Capture, path)
        assert len(seen) == 2 and seen[0] == seen[1], text


def test_a_pipe_is_read_by_pyyaml_as_a_stream(check_yaml_file, tmp_path):
    fifo = tmp_path / "pipe.yaml"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_text, args=("name: a\nports:\n  - port: x\n",))
    writer.start()
    try:
        assert places(check_yaml_file(Service, fifo)) == [(("ports", 0, "port"), 3, 11)]
    finally:
        writer.join()


def test_errors_outside_validation_propagate(check_yaml_file, write, tmp_path):
    class Strict(ConfigNode):
        size: int

        def verify_constraints(self):
            raise KeyError("size")

    with pytest.raises(FileNotFoundError):
        check_yaml_file(Service, tmp_path / "missing.yaml")
    with pytest.raises(LookupError):
        check_yaml_file(Service, write("name: a\n"), encoding="no-such-codec")
    with pytest.raises(KeyError):
        check_yaml_file(Strict, write("size: 1\n"))


def test_strict_and_context_reach_validation(check_yaml_file, write):
    seen = []

    class Contextual(ConfigNode):
        port: int

        @model_validator(mode="after")
        def remember(self, info):
            seen.append(info.context)
            return self

    path = write("port: '80'\n")
    assert check_yaml_file(Contextual, path, context={"k": 1}) == [] and seen == [{"k": 1}]
    assert places(check_yaml_file(Contextual, path, strict=True)) == [(("port",), 1, 7)]


# -- the native loader's recorded positions against PyYAML's composed nodes ----------------------

loader_tests = pytest.importorskip("test_yaml_loader", reason="built with -DMORVANE_TEST_PROBES=ON")


def pyyaml_path_text(text):
    """The same document behind a directive, which leaves it to PyYAML, and the lines added."""
    bom = "\ufeff" if text.startswith("\ufeff") else ""
    body = text[len(bom):]
    tokens = yaml.scan(body)
    next(tokens)
    starts_itself = isinstance(next(tokens), yaml.DocumentStartToken)
    prefix = "%YAML 1.1\n" if starts_itself else "%YAML 1.1\n---\n"
    return bom + prefix + body, prefix.count("\n")


def assert_same_places_on_both_paths(check_yaml_file, write, text):
    handled, _ = loader_tests.probe.load(text)
    assert handled, text
    native = places(check_yaml_file(Tree, write(text)))
    shifted, added = pyyaml_path_text(text)
    composed = [(loc, line if (line, column) == (1, 1) else line - added, column)
                for loc, line, column in places(check_yaml_file(Tree, write(shifted)))]
    assert native == composed, text


def documents_the_native_loader_handles():
    corpus = [path.read_text() for path in sorted(CORPUS.iterdir()) if path.name not in loader_tests.CORPUS_FALLBACKS]
    return loader_tests.HANDLED + corpus


@pytest.mark.parametrize("text", documents_the_native_loader_handles())
def test_recorded_places_equal_pyyaml_marks(check_yaml_file, write, text):
    assert_same_places_on_both_paths(check_yaml_file, write, text)


@settings(max_examples=200, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(data=loader_tests.json_data, options=loader_tests.dump_options)
def test_recorded_places_equal_pyyaml_marks_on_generated_documents(check_yaml_file, write, data, options):
    text = yaml.safe_dump(data, sort_keys=False, **options)
    if loader_tests.probe.load(text)[0]:
        assert_same_places_on_both_paths(check_yaml_file, write, text)


class Released(ConfigNode):
    released: str


def test_an_application_setup_of_pyyaml_decides_the_data(check_yaml_file, tmp_path, monkeypatch):
    path = tmp_path / "release.yaml"
    path.write_text("released: 2024-01-02\n", encoding="utf-8")
    assert places(check_yaml_file(Released, path)) == [(("released",), 1, 11)]  # a date is no str
    with monkeypatch.context() as patch:
        tables = {**yaml.SafeLoader.yaml_constructors,
                  "tag:yaml.org,2002:timestamp": yaml.SafeLoader.construct_yaml_str}
        patch.setattr(yaml.SafeLoader, "yaml_constructors", tables)
        assert check_yaml_file(Released, path) == []
    assert places(check_yaml_file(Released, path)) == [(("released",), 1, 11)]


# -- what the model's structure says about a location --------------------------------------------

class Queue(ConfigNode):
    type: Literal["queue"]
    queue: str
    retries: int


class Http(ConfigNode):
    type: Literal["http"]
    port: int


class DependsOn(ConfigNode):
    condition: Literal["started", "healthy"]


class Switch(enum.Enum):
    on = "on"
    off = "off"


class Compose(ConfigNode):
    switch: Switch = Switch.on
    workers: List[Annotated[Union[Queue, Http], Field(discriminator="type")]] = []
    depends_on: Union[List[str], Dict[str, DependsOn]] = []
    python: Union[str, List[str]] = "3"
    country: str = ""
    restart: Literal["no", "always"] = "always"
    size: Optional[int] = None


STRUCTURE_CASES = {
    "a union tag that is also a field name": (
        "workers:\n- type: queue\n  queue: emails\n  retries: many\n",
        [(("workers", 0, "retries"), 4, 12, "Input should be a valid integer, unable to parse string as an integer "
                                            "(tried as Queue)")]),
    "names of wrapped members stay out of the path": (
        "depends_on:\n  db:\n    condition: up\n",
        [(("depends_on",), 1, 1, "Input should be a valid list (tried as list[str])"),
         (("depends_on", "db", "condition"), 3, 16,
          "Input should be 'started' or 'healthy' (tried as dict[str, DependsOn])")]),
    "the plain NO read as a boolean": (
        "country: NO\n",
        [(("country",), 1, 10, "Input should be a valid string (YAML read the plain NO as the boolean False; "
                               "write 'NO' to keep the text)")]),
    "a literal": ("restart: no\n", [(("restart",), 1, 10, "Input should be 'no' or 'always' (YAML read the plain no as "
                                                           "the boolean False; write 'no' to keep the text)")]),
    "an enum": ("switch: off\n", [(("switch",), 1, 9, "(YAML read the plain off as the boolean False; write 'off' "
                                                         "to keep the text)")]),
    "a number": ("country: 2.10\n", [(("country",), 1, 10, "(YAML read the plain 2.10 as the number 2.1; write "
                                                            "'2.10' to keep the text)")]),
    "a sexagesimal number in a flow": ("python: [22:22]\n", [(("python",), 1, 1, "(tried as str)"),
                                                              (("python", 0), 1, 10, "(YAML read the plain 22:22 as the "
                                                                                     "number 1342;")]),
    "a date": ("country: 2024-01-01  # comment\n",
               [(("country",), 1, 10, "(YAML read the plain 2024-01-01 as the date 2024-01-01; write '2024-01-01'")]),
    "null": ("country: ~\n", [(("country",), 1, 10, "(YAML read the plain ~ as null; write '~' to keep the text)")]),
    "no hint where text was not wanted": ("size: 2024-01-01\n", [(("size",), 1, 7, "Input should be a valid integer")]),
    "no hint for quoted text": ("restart: 'No'\n", [(("restart",), 1, 10, "Input should be 'no' or 'always'")]),
    "hints through an alias": ("x: &n NO\ncountry: *n\n", [(("country",), 2, 10, "(YAML read the plain NO as the "
                                                                                  "boolean False;")]),
}


@pytest.mark.parametrize("case", STRUCTURE_CASES)
def test_locations_read_from_the_models_structure(check_yaml_file, write, case):
    text, expected = STRUCTURE_CASES[case]
    records = check_yaml_file(Compose, write(text))
    assert [(record["path"], record["line"], record["column"]) for record in records] == [
        (path, line, column) for path, line, column, _ in expected]
    for record, (*_, message) in zip(records, expected):
        assert message in record["msg"], record["msg"]


def test_hints_appear_only_for_values_the_resolver_typed(check_yaml_file, write):
    [record] = check_yaml_file(Compose, write("country: [NO]\n"))
    assert record["msg"] == "Input should be a valid string"


def test_an_empty_file_says_so(check_yaml_file, write):
    for text in ("", "# only a comment\n\n"):
        [record] = check_yaml_file(Service, write(text))
        assert record["msg"].startswith("The file is empty"), record["msg"]
        assert (record["line"], record["column"]) == (1, 1)


@pytest.mark.parametrize("text, expected", [
    ("name: a\ntext: 1\nname: b\n", [(("name",), 3, 1, "Duplicate key 'name': it replaces the same key at line 1")]),
    ("name: a\nports:\n- {port: 1, port: 2}\n- port: 3\n",
     [(("ports", 0, "port"), 3, 13, "Duplicate key 'port': it replaces the same key at line 3")]),
    ("name: a\nlimits: {1: 1, 01: 2}\n", [(("limits", 1), 2, 16, "Duplicate key 1: it replaces the same key at line 2")]),
    # A mapping used twice through an alias is one mapping: its duplicate is reported once.
    ("name: a\nx: &m {port: 1, port: 2}\nports: [*m, *m]\n", [(("x", "port"), 2, 17, "Duplicate key 'port'")]),
    ("base: &b {port: 1}\nname: a\nports:\n- {<<: *b, port: 2}\n", []),  # a merge key's values may be overridden
])
def test_duplicate_keys_are_reported_at_the_later_key(check_yaml_file, write, text, expected):
    path = write(text)
    records = check_yaml_file(Service, path)
    assert [(r["path"], r["line"], r["column"]) for r in records] == [(p, line, column) for p, line, column, _ in expected]
    for record, (*_, message) in zip(records, expected):
        assert record["type"] == "duplicate_key" and message in record["msg"]
    assert Service.model_validate_yaml(path) == Service.model_validate(yaml.safe_load(text))


# -- what records may show ------------------------------------------------------------------------

class Database(ConfigNode):
    user: str
    password: SecretStr
    token: Optional[SecretBytes] = None
    pin: Secret[int] = Secret(0)

    @model_validator(mode="after")
    def _check_password(self):
        if self.password.get_secret_value() == self.user:
            raise ValueError(f"password {self.password.get_secret_value()!r} equals the user name")
        return self


class Vault(ConfigNode):
    primary: Database
    replicas: List[Database] = []
    port: int = 0


SECRET_DOCUMENTS = [
    "primary: {password: hunter2-secret, token: tok-secret, pin: 987654}\n",  # a missing sibling: the section is the input
    "primary: {user: hunter2-secret, password: hunter2-secret}\n",  # the secret in a message
    "primary: {user: u, password: [hunter2-secret]}\n",  # a secret of the wrong type
    "base: &b {password: hunter2-secret}\nprimary: *b\nreplicas: [*b, *b]\nport: x\n",
]


@pytest.mark.parametrize("text", SECRET_DOCUMENTS)
def test_secrets_are_masked_in_every_record(check_yaml_file, write, text):
    records = check_yaml_file(Vault, write(text))
    assert records
    shown = repr(records)
    for secret in ("hunter2-secret", "tok-secret", "987654"):
        assert secret not in shown
    assert "**********" in shown


def test_shared_inputs_stay_bounded(check_yaml_file, write):
    # Nine levels of ten aliases each: 10**9 leaves if expanded.
    lines = ["l0: &l0 [" + ", ".join(["x" * 300] * 10) + "]"]
    lines += [f"l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * 10) + "]" for level in range(1, 9)]
    [record] = check_yaml_file(Vault, write("\n".join(lines) + "\nport: *l8\nprimary: {user: u, password: p}\n"))
    assert len(repr(record["input"])) < 20_000
    assert "the same list again" in repr(record["input"])
    [record] = check_yaml_file(Vault, write(f"port: [{'y' * 5000}]\nprimary: {{user: u, password: p}}\n"))
    assert record["input"] == ["y" * 200 + "… (4800 more characters)"]


def test_problems_stop_at_the_limit(check_yaml_file, write):
    class Strict(ConfigNode):
        model_config = ConfigDict(extra="forbid")

    path = write("".join(f"key{i}: {i}\n" for i in range(30)))
    records = check_yaml_file(Strict, path, max_problems=5)
    assert [record["path"] for record in records[:5]] == [(f"key{i}",) for i in range(5)]
    assert (records[5]["type"], records[5]["msg"], records[5]["ctx"]) == (
        "more_problems", "25 more problems not shown", {"count": 25})
    assert len(check_yaml_file(Strict, path)) == 30
    with pytest.raises(ValueError):
        check_yaml_file(Strict, path, max_problems=0)


@pytest.mark.parametrize("codec", ["utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be", "utf-8"])
def test_byte_order_marks_name_the_encoding(check_yaml_file, write, codec):
    path = write("\ufeffname: a\nports: [{port: x}]\n".encode(codec))
    assert places(check_yaml_file(Service, path)) == [(("ports", 0, "port"), 2, 16)]


@pytest.mark.parametrize("text", [
    "name: a\nlimits:\n" + "".join("  " * (level + 1) + "a:\n" for level in range(3000)),
    "name: a\nlimits: " + "[" * 3000 + "]" * 3000 + "\n",
])
def test_nesting_past_the_limit_is_reported_where_it_was_reached(check_yaml_file, write, text):
    [record] = check_yaml_file(Service, write(text))
    assert record["type"] == "yaml_error" and record["msg"].startswith("the document nests too deeply here")
    assert (record["line"], record["column"]) > (2, 1)
    assert (record["line"], record["column"]) < (3002, 1)


class Rejecting(ConfigLeaf):
    """Rejects every scalar, null included, so that empty values and items are reported too."""
    root: Union[Dict[str, "Rejecting"], List["Rejecting"]]


Rejecting.model_rebuild()


def assert_both_routes_agree(check_yaml_file, path):
    native = places(check_yaml_file(Rejecting, path))
    with pytest.MonkeyPatch.context() as patch:
        # An application's own constructor table: PyYAML composes the document and its marks count.
        constructors = {**yaml.SafeLoader.yaml_constructors, "!unused": yaml.SafeLoader.construct_undefined}
        patch.setattr(yaml.SafeLoader, "yaml_constructors", constructors)
        composed = places(check_yaml_file(Rejecting, path))
    assert native == composed, path.read_text(encoding="utf-8")


EMPTY_VALUES = ["ports:\n  - 1\n  -\n", "- # comment\n-\n", "a:\n- \n- x\nb:\n", "---\n", "--- # c\n\n", "---\n...\n",
                "a: [x, {b: }]\n", "a: {b: , c}\n", "-\n  -\n  - a:\n", "? \n", "a:\n  -\n  # c\nb: 1\n"]


ALIASES_AND_MERGES = ["a: &x [1, {b: 2}]\nb: *x\nc: [*x, *x]\n", "a: &s x\nb: *s\n", "a: &e\nb: [*e]\n",
                      "base: &b {x: 1, y: [2]}\nc:\n  <<: *b\n  y: 3\nd: {<<: [*b, {z: 4}]}\n",
                      "m: &m {k: 1}\nn: &n {<<: *m, j: 2}\no:\n  <<: *n\n", "a: !!str 1\nb: &t !!int '2'\nc: *t\n"]


@pytest.mark.parametrize("text", EMPTY_VALUES + ALIASES_AND_MERGES + documents_the_native_loader_handles())
def test_both_routes_place_every_value_alike(check_yaml_file, write, text):
    assert_both_routes_agree(check_yaml_file, write(text))


@settings(max_examples=100, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(data=loader_tests.json_data, indent=st.sampled_from([2, 4]), explicit_start=st.booleans(),
       comment=st.sampled_from(["", " # c", "  #"]))
def test_both_routes_place_generated_empty_values_alike(check_yaml_file, write, data, indent, explicit_start, comment):
    text = yaml.safe_dump(data, sort_keys=False, default_flow_style=False, indent=indent, explicit_start=explicit_start)
    # Nulls written as nothing at all: empty items and values, optionally followed by a comment.
    text = re.sub(r"(^|\s)([-:]) null$", lambda m: m.group(1) + m.group(2) + comment, text, flags=re.M)
    assert_both_routes_agree(check_yaml_file, write(text))


def test_a_merged_value_is_placed_at_the_merge_key_that_brought_it(check_yaml_file, write):
    # Two merge keys in one mapping: PyYAML releases disagree on whether the first one counts, and
    # agree that y comes in through the second.
    text = "a: &a {x: 1}\nb: &b {y: 2}\nc:\n  <<: *a\n  <<: *b\n"
    records = [r for r in check_yaml_file(Rejecting, write(text)) if r["path"] == ("c", "y")]
    assert records and all((r["line"], r["column"]) == (5, 3) for r in records)
    assert all(r["msg"].endswith("(merged in from line 2)") for r in records)


@settings(max_examples=60, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(text=loader_tests.merge_documents())
def test_both_routes_place_merged_values_alike(check_yaml_file, write, text):
    assert_both_routes_agree(check_yaml_file, write(text))
