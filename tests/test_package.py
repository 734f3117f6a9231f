"""The import surface: what each module binds, in which order, and how the package initialises."""
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import morvane

PACKAGE_NAMES = {
    "morvane": ["cli", "utils", "node", "ConfigNode", "leaf", "ConfigLeaf", "UserSelect", "print_md",
                "decorators", "set_title", "set_doc", "set_discriminator", "add_multi_type_field",
                "add_union_field"],
    "morvane.node": ["json", "re", "Path", "Any", "Union", "List", "fastapi", "yaml", "logger", "BaseModel",
                     "ValidationError", "model_validator", "ModelFactory", "PydanticUndefinedType", "morvane",
                     "UserSelect", "convert_text_to_comment", "ValidationResult", "get_blank_repr_for_field",
                     "YamlResponse", "ui_html", "ConfigNode"],
    "morvane.leaf": ["RootModel", "ConfigNode", "ConfigLeaf"],
    "morvane.utils": ["re", "Any", "BaseModel", "Field", "JsonSchemaValue", "ValidationResult",
                      "convert_text_to_comment", "remove_intent_of_text", "get_blank_repr_for_field",
                      "YamlResponse"],
    "morvane.decorators": ["re", "Iterable", "Type", "Literal", "Union", "Optional", "Field", "create_model",
                           "ConfigNode", "remove_intent_of_text", "set_title", "set_doc", "set_discriminator",
                           "add_multi_type_field", "add_union_field"],
    "morvane.cli": ["random", "dataclass", "List", "logger", "CheckboxPrompt", "ListPrompt", "Choice", "Console",
                    "Markdown", "Text", "print_md", "UserSelect"],
}


@pytest.mark.parametrize("module_name", PACKAGE_NAMES)
def test_module_binds_its_names_in_order(module_name):
    module = sys.modules[module_name]
    bound = [name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))]
    assert bound == PACKAGE_NAMES[module_name]
    assert module.__doc__ is None
    assert not hasattr(module, "__all__")


def test_names_are_the_objects_of_their_home_modules():
    import pydantic
    import typing
    from polyfactory.factories.pydantic_factory import ModelFactory

    assert morvane.ConfigNode is morvane.node.ConfigNode is morvane.leaf.ConfigNode is morvane.decorators.ConfigNode
    assert morvane.ConfigLeaf is morvane.leaf.ConfigLeaf
    assert morvane.UserSelect is morvane.cli.UserSelect is morvane.node.UserSelect
    assert morvane.print_md is morvane.cli.print_md
    for name in ("set_title", "set_doc", "set_discriminator", "add_multi_type_field", "add_union_field"):
        assert getattr(morvane, name) is getattr(morvane.decorators, name)
    for name in ("convert_text_to_comment", "ValidationResult", "get_blank_repr_for_field", "YamlResponse"):
        assert getattr(morvane.node, name) is getattr(morvane.utils, name)
    assert morvane.decorators.remove_intent_of_text is morvane.utils.remove_intent_of_text
    assert morvane.node.morvane is morvane
    assert morvane.node.BaseModel is pydantic.BaseModel
    assert morvane.node.model_validator is pydantic.model_validator
    assert morvane.node.ModelFactory is ModelFactory
    assert morvane.node.Union is typing.Union and morvane.decorators.Literal is typing.Literal


def test_defined_objects_carry_their_module():
    assert morvane.ConfigNode.__module__ == "morvane.node"
    assert morvane.ConfigLeaf.__module__ == "morvane.leaf"
    assert morvane.UserSelect.__module__ == "morvane.cli"
    assert morvane.utils.ValidationResult.__module__ == "morvane.utils"
    assert morvane.set_title.__module__ == "morvane.decorators"


def test_ui_html_is_the_page_in_the_package_directory():
    page = Path(morvane.__path__[0]).resolve() / "static" / "index.html"
    assert morvane.node.ui_html == page.read_text(encoding="utf-8")


def test_star_import_binds_public_names_and_submodules():
    namespace = {}
    exec("from morvane import *", namespace)
    public = {name for name in namespace if not name.startswith("_")}
    assert public == {"ConfigNode", "ConfigLeaf", "UserSelect", "print_md", "set_title", "set_doc",
                      "set_discriminator", "add_multi_type_field", "add_union_field",
                      "cli", "utils", "node", "leaf", "decorators"}


def run_python(code, **env):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=120)


def test_version_is_the_distributions_and_bound_last():
    import importlib.metadata

    result = run_python("import morvane; print(list(vars(morvane))[-1], morvane.__version__)")
    assert result.stdout.split() == ["__version__", importlib.metadata.version("morvane")], result.stderr


def test_importing_a_submodule_initialises_the_whole_package():
    result = run_python("""
        import sys
        import morvane.utils
        print(sorted(name for name in sys.modules if name.startswith("morvane")))
        print(type(sys.modules["morvane.node"].ui_html).__name__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == [
        "['morvane', 'morvane.cli', 'morvane.decorators', 'morvane.leaf', 'morvane.node', 'morvane.utils']", "str"]


def test_missing_page_fails_the_import(tmp_path):
    copy = tmp_path / "morvane"
    shutil.copytree(morvane.__path__[0], copy, symlinks=False)
    (copy / "static" / "index.html").unlink()
    result = run_python("import morvane", PYTHONPATH=str(tmp_path))
    assert result.returncode != 0
    assert "FileNotFoundError" in result.stderr and "index.html" in result.stderr


IMPORT_AND_REPORT = """
    import sys
    {setup}
    try:
        import morvane
    except BaseException as error:
        print(type(error).__name__, type(error.__cause__).__name__)
"""


@pytest.mark.parametrize("setup, expected", [
    ("sys.modules['noneprompt'] = None", "ModuleNotFoundError NoneType"),
    ("sys.modules['loguru'] = None", "ModuleNotFoundError NoneType"),
    ("", "FileNotFoundError NoneType"),  # run against a copy of the package without its page
], ids=["missing-prompt-library", "missing-logger", "missing-page"])
def test_import_failures_reach_the_importer_as_themselves(tmp_path, setup, expected):
    env = {}
    if not setup:
        copy = tmp_path / "morvane"
        shutil.copytree(morvane.__path__[0], copy, symlinks=False)
        (copy / "static" / "index.html").unlink()
        env["PYTHONPATH"] = str(tmp_path)
    result = run_python(IMPORT_AND_REPORT.format(setup=setup), **env)
    assert result.stdout.strip() == expected, result.stderr
