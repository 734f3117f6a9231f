"""An application's own PyYAML setup is honoured: loading and dumping give what PyYAML gives under it,
and the native paths come back once the setup is PyYAML's own again."""
import os
import re
import subprocess
import sys
import textwrap
from typing import Any

import pytest
import yaml

from morvane import ConfigLeaf

probe = pytest.importorskip("_yaml_loader_probe", reason="built with -DMORVANE_TEST_PROBES=ON")

DUMP_ARGS = dict(sort_keys=False, allow_unicode=True, default_flow_style=False, indent=2)
DOCUMENT = "flag: yes\nwhen: 2024-01-02\nhost: ${HOST}\ntext: \"one\\ntwo\\n\"\ncount: 0x10\nport: 1\nport: 2\n"
DATA = {"flag": "yes", "when": "2024-01-02", "text": "one\n\n\nkey: four\n", "host": "${HOST}", "count": 16,
        "nested": {"note": "a\nb", "kept": "c\n\n\n"}, "items": ["x", "no", "- \n\n  d"]}


class Anything(ConfigLeaf):
    root: Any


def outcome(call):
    try:
        return "value", call()
    except Exception as error:  # noqa: BLE001 - the outcome is compared, whatever it is
        return "error", type(error.__context__ or error).__name__


def load_both(path):
    """What model_validate_yaml gives, and what yaml.safe_load gives under the same setup."""
    ours = outcome(lambda: Anything.model_validate_yaml(path).root)
    with open(path, encoding="utf-8") as file:
        theirs = outcome(lambda: yaml.safe_load(file))
    return ours, theirs


def dump_both():
    return Anything(DATA).model_dump_yaml(), yaml.safe_dump(DATA, **DUMP_ARGS)


# ---- the customisations, each applied through monkeypatch so that undo() restores PyYAML's own ---

def rejects_duplicate_keys(monkeypatch):
    def construct_mapping(loader, node):
        keys = [loader.construct_object(key) for key, _ in node.value]
        if len(keys) != len(set(keys)):
            raise yaml.constructor.ConstructorError(None, None, "duplicate key", node.start_mark)
        return loader.construct_mapping(node)
    tables = {**yaml.SafeLoader.yaml_constructors, "tag:yaml.org,2002:map": construct_mapping}
    monkeypatch.setattr(yaml.SafeLoader, "yaml_constructors", tables)


def expands_variables(monkeypatch):
    resolvers = {key: list(value) for key, value in yaml.SafeLoader.yaml_implicit_resolvers.items()}
    resolvers.setdefault("$", []).append(("!env", re.compile(r"^\$\{[^}]+\}$")))
    constructors = {**yaml.SafeLoader.yaml_constructors,
                    "!env": lambda loader, node: os.environ.get(node.value[2:-1], "unset")}
    monkeypatch.setattr(yaml.SafeLoader, "yaml_implicit_resolvers", resolvers)
    monkeypatch.setattr(yaml.SafeLoader, "yaml_constructors", constructors)


def yes_and_no_are_strings(monkeypatch):
    # In place, in the table that SafeLoader and SafeDumper share with every resolver.
    table = yaml.resolver.Resolver.yaml_implicit_resolvers
    for key in "yYnNoO":
        kept = [entry for entry in table[key] if entry[0] != "tag:yaml.org,2002:bool"]
        monkeypatch.setitem(table, key, kept)
        if not kept:
            monkeypatch.delitem(table, key)


def timestamps_stay_strings(monkeypatch):
    tables = {**yaml.SafeLoader.yaml_constructors,
              "tag:yaml.org,2002:timestamp": yaml.SafeLoader.construct_yaml_str}
    monkeypatch.setattr(yaml.SafeLoader, "yaml_constructors", tables)


def block_style_for_multi_line_strings(monkeypatch):
    def represent_str(dumper, data):
        style = "|" if "\n" in data else None
        return dumper.represent_scalar("tag:yaml.org,2002:str", data, style=style)
    monkeypatch.setattr(yaml.SafeDumper, "yaml_representers", {**yaml.SafeDumper.yaml_representers, str: represent_str})


def replaced_represent_str(monkeypatch):
    # PyYAML's table keeps the original function: the replacement is seen only where it is registered.
    original = yaml.SafeDumper.represent_str
    monkeypatch.setattr(yaml.SafeDumper, "represent_str", lambda dumper, data: original(dumper, data.upper()))
    tables = {**yaml.SafeDumper.yaml_representers, str: yaml.SafeDumper.represent_str}
    monkeypatch.setattr(yaml.SafeDumper, "yaml_representers", tables)


def replaced_ignore_aliases(monkeypatch):
    # No visible change for JSON data, which never repeats an object; still PyYAML's to run.
    monkeypatch.setattr(yaml.SafeDumper, "ignore_aliases", lambda dumper, data: False)


def replaced_choose_scalar_style(monkeypatch):
    monkeypatch.setattr(yaml.emitter.Emitter, "choose_scalar_style", lambda emitter: '"')


def wrapped_safe_load(monkeypatch):
    original = yaml.safe_load
    monkeypatch.setattr(yaml, "safe_load", lambda stream: {"wrapped": original(stream)})


def wrapped_safe_dump(monkeypatch):
    original = yaml.safe_dump
    monkeypatch.setattr(yaml, "safe_dump", lambda data, **kwargs: "# wrapped\n" + original(data, **kwargs))


def boolean_words_changed_in_place(monkeypatch):
    monkeypatch.setitem(yaml.constructor.SafeConstructor.bool_values, "yes", False)


def escape_names_changed_in_place(monkeypatch):
    monkeypatch.delitem(yaml.emitter.Emitter.ESCAPE_REPLACEMENTS, "\n")


CUSTOMISATIONS = [rejects_duplicate_keys, expands_variables, yes_and_no_are_strings, timestamps_stay_strings,
                  block_style_for_multi_line_strings, replaced_represent_str, replaced_ignore_aliases,
                  replaced_choose_scalar_style,
                  wrapped_safe_load, wrapped_safe_dump, boolean_words_changed_in_place, escape_names_changed_in_place]


@pytest.mark.parametrize("customise", CUSTOMISATIONS, ids=lambda f: f.__name__)
def test_the_application_setup_is_honoured_and_the_native_path_comes_back(customise, monkeypatch, tmp_path):
    path = tmp_path / "config.yaml"
    path.write_text(DOCUMENT, encoding="utf-8")
    assert probe.pyyaml_setup_is_pristine()
    native_load, native_dump = load_both(path)[0], dump_both()[0]

    with monkeypatch.context() as patch:
        customise(patch)
        assert not probe.pyyaml_setup_is_pristine()
        (ours_load, theirs_load), (ours_dump, theirs_dump) = load_both(path), dump_both()
        if customise is not replaced_ignore_aliases:
            assert (ours_load, ours_dump) != (native_load, native_dump), "the customisation changes nothing"
        assert ours_load == theirs_load
        assert ours_dump == theirs_dump
        commented = Anything(DATA).model_dump_yaml(comment=True)
        if "# wrapped" not in theirs_dump:
            assert yaml.safe_load(commented) == yaml.safe_load(theirs_dump)

    assert probe.pyyaml_setup_is_pristine()
    assert load_both(path) == (native_load, native_load)
    assert dump_both() == (native_dump, native_dump)


@pytest.mark.parametrize("change", [
    'original = yaml.safe_dump\nyaml.safe_dump = lambda data, **kwargs: "# wrapped\\n" + original(data, **kwargs)',
    'yaml.emitter.Emitter.ESCAPE_REPLACEMENTS["a"] = "wrapped"',
    'yaml.constructor.SafeConstructor.bool_values["wrapped"] = True',
], ids=["safe_dump wrapped", "escape names changed in place", "boolean words changed in place"])
def test_a_setup_changed_before_the_package_is_imported_is_honoured(tmp_path, change):
    code = "import yaml\n" + change + textwrap.dedent("""
        from typing import Any
        from morvane import ConfigLeaf
        import _yaml_loader_probe

        class Anything(ConfigLeaf):
            root: Any

        print(_yaml_loader_probe.pyyaml_setup_is_pristine(), repr(Anything({"a": 1}).model_dump_yaml()))
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    expected = "'# wrapped\\na: 1\\n'" if "safe_dump" in change else "'a: 1\\n'"
    assert result.stdout.split("\n")[0] == "False " + expected, result.stderr


def test_a_resolver_added_in_place_is_noticed_and_its_removal_too():
    """PyYAML's add_implicit_resolver on the class that owns the table appends to a list already in
    it: the table itself does not change."""
    assert probe.pyyaml_setup_is_pristine()
    entries = yaml.resolver.Resolver.yaml_implicit_resolvers["y"]
    yaml.resolver.Resolver.add_implicit_resolver("tag:yaml.org,2002:str", re.compile(r"^yes$"), ["y"])
    try:
        assert yaml.resolver.Resolver.yaml_implicit_resolvers["y"] is entries
        assert not probe.pyyaml_setup_is_pristine()
        assert not probe.pyyaml_setup_is_pristine()
    finally:
        entries.pop()
    assert probe.pyyaml_setup_is_pristine()
