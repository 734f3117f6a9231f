"""ConfigNode.model_validate_yaml: reading, validating and the uniform parse error."""
import builtins
import datetime
import sys
from pathlib import Path
from typing import Any, List, Optional

import pytest
import yaml
from pydantic import ValidationError, field_validator

from morvane import ConfigLeaf, ConfigNode


class Child(ConfigNode):
    port: int

    def verify_constraints(self):
        if self.port == 0:
            raise ValueError("port 0 is reserved")


class Config(ConfigNode):
    name: str
    child: Child
    tags: List[str] = []


class Anything(ConfigLeaf):
    root: Optional[Any]


@pytest.fixture
def write(tmp_path):
    def write(content, name="config.yaml", encoding="utf-8"):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode(encoding))
        return path
    return write


def test_loads_and_validates(write):
    path = write("name: 名前\nchild:\n  port: 8080\ntags: [a, b]\n")
    loaded = Config.model_validate_yaml(path)
    assert loaded == Config(name="名前", child=Child(port=8080), tags=["a", "b"])
    assert Config.model_validate_yaml(str(path)) == loaded


def test_leaf_takes_the_document_as_it_is(write):
    assert Anything.model_validate_yaml(write("- 1\n- yes\n- 2001-01-01\n")).root == [1, True, datetime.date(2001, 1, 1)]
    assert Anything.model_validate_yaml(write("# only a comment\n")).root is None
    with pytest.raises(ValidationError):
        Config.model_validate_yaml(write(""))


def test_strict_and_context_reach_validation(write):
    path = write("name: n\nchild:\n  port: '8080'\n")
    assert Config.model_validate_yaml(path).child.port == 8080
    with pytest.raises(ValidationError, match="int_type"):
        Config.model_validate_yaml(path, strict=True)

    seen = []

    class Contextual(ConfigNode):
        name: str

        @field_validator("name")
        @classmethod
        def record(cls, value, info):
            seen.append(info.context)
            return value

    Contextual.model_validate_yaml(path, context={"who": "test"})
    assert seen == [{"who": "test"}]


def test_legacy_encoding(write):
    path = write("name: café\nchild:\n  port: 1\n", encoding="latin-1")
    assert Config.model_validate_yaml(path, encoding="latin-1").name == "café"
    with pytest.raises(yaml.YAMLError) as caught:
        Config.model_validate_yaml(path)
    assert isinstance(caught.value.__context__, UnicodeDecodeError)


@pytest.mark.parametrize("content,context_type", [
    ("a: [1, 2\n", yaml.YAMLError),
    ("a: 1\n---\nb: 2\n", yaml.composer.ComposerError),
    ("a: !!python/object/apply:os.system [echo]\n", yaml.constructor.ConstructorError),
    (b"name: \xff\xfe\n", UnicodeDecodeError),
], ids=["invalid YAML", "two documents", "unsafe tag", "undecodable bytes"])
def test_parse_errors_name_the_file(write, content, context_type):
    path = write(content)
    for given in (path, str(path)):
        with pytest.raises(yaml.YAMLError) as caught:
            Config.model_validate_yaml(given)
        error = caught.value
        assert type(error) is yaml.YAMLError
        assert isinstance(error.__context__, context_type)
        assert error.__cause__ is None and error.__suppress_context__ is False
        assert str(error) == f"Yaml file {given} failed to load: {error.__context__}"


def test_relative_path_stays_relative_in_the_message(write, monkeypatch):
    path = write("a: 1\n---\nb: 2\n")
    monkeypatch.chdir(path.parent)
    with pytest.raises(yaml.YAMLError, match="^Yaml file config.yaml failed to load: "):
        Config.model_validate_yaml("config.yaml")


@pytest.mark.parametrize("path,options,error", [
    ("missing.yaml", {}, FileNotFoundError),
    (".", {}, IsADirectoryError),
    ("config.yaml", {"encoding": "no-such-codec"}, LookupError),
    (None, {}, TypeError),
], ids=["missing file", "directory", "unknown encoding", "path of the wrong type"])
def test_open_errors_are_not_wrapped(write, monkeypatch, path, options, error):
    monkeypatch.chdir(write("a: 1\n").parent)
    with pytest.raises(error) as caught:
        Config.model_validate_yaml(path, **options)
    assert not isinstance(caught.value, yaml.YAMLError)


def test_validation_errors_pass_unchanged(write):
    with pytest.raises(ValidationError) as caught:
        Config.model_validate_yaml(write("name: n\nchild:\n  port: 0\n"))
    assert "port 0 is reserved" in str(caught.value)


def test_file_is_read_through_open_and_closed_before_validation(write, monkeypatch):
    path = write("name: n\n")
    opened, closed_at_validation = [], []
    real_open = builtins.open

    class Checked(ConfigNode):
        name: str

        def verify_constraints(self):
            closed_at_validation.append(opened[0][2].closed)

    def recording_open(*args, **kwargs):
        opened.append((args, kwargs, real_open(*args, **kwargs)))
        return opened[-1][2]

    monkeypatch.setattr(builtins, "open", recording_open)
    Checked.model_validate_yaml(path, encoding="utf-8")
    assert [(args, kwargs) for args, kwargs, _ in opened] == [((path, "r"), {"encoding": "utf-8"})]
    assert closed_at_validation == [True]


def test_interrupt_passes_unchanged_and_closes_the_file(write, monkeypatch):
    files = []

    def interrupted(stream):
        files.append(stream)
        raise KeyboardInterrupt

    monkeypatch.setattr(yaml, "safe_load", interrupted)
    with pytest.raises(KeyboardInterrupt) as caught:
        # An anchor is outside the native loader's subset, so PyYAML gets the file.
        Config.model_validate_yaml(write("a: &one 1\n"))
    assert caught.value.__context__ is None and files[0].closed


@pytest.mark.parametrize("content", [
    b"a: 1\nb: [x, 'y', \"z\\t\"]\nc: {d: 2001-12-14, e: yes, f: .inf}\nlong: >\n  folded\n  text\n",
    b"a: &anchor 1\nb: *anchor\n",                   # anchors: PyYAML reads the file
    b"a: 1\r\nb:\r\n  - x\r\n",                        # CRLF: newline translation of the text file
    b"\xef\xbb\xbfkey: value\n",                       # a byte order mark
    b"a: !!binary aGVsbG8=\n",                         # a tag
    b"# only a comment\n",
    b"a: 1\rb: x\r",                                  # lone carriage returns, translated too
    b"a: caf\xc3\xa9\nb: \xf0\x9f\x9a\x80\n",             # two-byte and four-byte characters
])
@pytest.mark.parametrize("encoding", ["utf-8", "UTF8", "utf-8-sig"])
def test_documents_load_as_safe_load_reads_them(write, content, encoding):
    path = write(content)
    with open(path, encoding=encoding) as file:
        expected = yaml.safe_load(file)
    assert Anything.model_validate_yaml(path, encoding=encoding).root == expected


@pytest.mark.parametrize("encoding", ["utf-8", "utf_8"])
def test_undecodable_bytes_give_pyyamls_own_decoding_error(write, encoding):
    path = write(b"a: 1\nb: \xff\xfe\n")
    with pytest.raises(yaml.YAMLError) as caught:
        Anything.model_validate_yaml(path, encoding=encoding)
    assert isinstance(caught.value.__context__, UnicodeDecodeError)
    with open(path, encoding=encoding) as file, pytest.raises(UnicodeDecodeError) as direct:
        yaml.safe_load(file)
    assert str(caught.value).endswith(" failed to load: " + str(direct.value))


@pytest.fixture
def failing_import(monkeypatch):
    """Makes the loader's own import of PyYAML's constructor (for `.nan`) fail with `error`; the loader
    imports it where it is missing from sys.modules."""
    def install(error):
        real_import = builtins.__import__

        def fake_import(name, *args, **kwargs):
            if name == "yaml.constructor":
                raise error
            return real_import(name, *args, **kwargs)
        monkeypatch.setattr(builtins, "__import__", fake_import)
        monkeypatch.delitem(sys.modules, "yaml.constructor")
    return install


def test_an_interrupt_while_loading_propagates_without_a_second_parse(write, failing_import):
    path = write("root: .nan\n")
    failing_import(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        Anything.model_validate_yaml(path)


def test_memory_error_while_loading_is_the_parse_error(write, failing_import):
    path = write("root: .nan\n")
    failing_import(MemoryError())
    with pytest.raises(yaml.YAMLError) as raised:
        Anything.model_validate_yaml(path)
    assert isinstance(raised.value.__context__, MemoryError)
