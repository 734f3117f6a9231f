"""The JSON schema that `morvane schema` writes agrees with `check` on the files of the test corpus."""
import importlib
import json
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional, Union

import pytest
from pydantic import ConfigDict, Field

from morvane import ConfigLeaf, ConfigNode

jsonschema = pytest.importorskip("jsonschema")

CORPUS = Path(__file__).parent / "yaml_corpus"


class Step(ConfigNode):
    name: Optional[str] = None
    uses: Optional[str] = None
    run: Optional[str] = None
    with_: Dict[str, Union[str, int, float, bool]] = Field(default={}, alias="with")


class Job(ConfigNode):
    runs_on: Union[str, List[str]] = Field(alias="runs-on")
    timeout_minutes: int = Field(default=360, alias="timeout-minutes")
    steps: List[Step] = []


class Workflow(ConfigNode):
    name: str
    jobs: Dict[str, Job]


class DependsOn(ConfigNode):
    condition: str


class Service(ConfigNode):
    image: Optional[str] = None
    ports: List[str] = []
    depends_on: Union[List[str], Dict[str, DependsOn]] = []
    restart: Optional[str] = None


class Compose(ConfigNode):
    version: Optional[str] = None
    services: Dict[str, Service]


class Texts(ConfigLeaf):
    root: Dict[str, Union[str, Dict[str, Any], List[Any], None]]


class Tree(ConfigLeaf):
    root: Union[Dict[str, "Tree"], List["Tree"], None]


Tree.model_rebuild()

MODELS = [Workflow, Compose, Texts, Tree]
# Errors that say a value has the wrong type, which a JSON schema says as well.
TYPE_ERRORS = {"string_type", "int_type", "int_parsing", "float_type", "float_parsing", "bool_type", "bool_parsing",
               "dict_type", "list_type", "model_type", "none_required", "literal_error", "enum"}


@pytest.fixture(scope="module")
def check_yaml_file():
    import morvane
    importlib.import_module("morvane.command")  # schema_of runs the command's main
    yield importlib.import_module("morvane.files").check_yaml_file
    # Importing a submodule binds it on the package, whose namespace other tests check.
    vars(morvane).pop("files", None)
    vars(morvane).pop("command", None)


SCHEMAS = {}


def schema_of(model, tmp_path_factory):
    """What `morvane schema` writes for the model."""
    if model not in SCHEMAS:
        main = sys.modules["morvane.command"].main
        path = tmp_path_factory.mktemp("schema") / "schema.json"
        assert main(["schema", f"{__name__}:{model.__name__}", "-o", str(path)]) == 0
        SCHEMAS[model] = json.loads(path.read_text(encoding="utf-8"))
    return SCHEMAS[model]


@pytest.mark.parametrize("model", MODELS, ids=lambda model: model.__name__)
@pytest.mark.parametrize("path", sorted(CORPUS.iterdir()), ids=lambda path: path.name)
def test_the_schema_accepts_what_check_accepts_and_rejects_wrong_types(check_yaml_file, tmp_path_factory, model,
                                                                        path):
    import yaml
    records = check_yaml_file(model, path)
    if any(record["type"] == "yaml_error" for record in records):
        pytest.skip("not one YAML document")
    data = yaml.safe_load(path.read_text(encoding="utf-8"))
    validator = jsonschema.Draft202012Validator(schema_of(model, tmp_path_factory))
    schema_errors = list(validator.iter_errors(data))
    if not records:
        assert not schema_errors, [error.message for error in schema_errors]
    # A key that YAML 1.1 read as another type (`on:` is True) has no JSON form: JSON keys are text.
    elif any(record["type"] in TYPE_ERRORS and "[key]" not in record["loc"] for record in records):
        assert schema_errors, [record["msg"] for record in records]


def test_some_corpus_files_are_accepted_and_some_rejected(check_yaml_file, tmp_path_factory):
    # The agreement test means something only when both outcomes occur, and aliases name the keys.
    outcomes = {bool(check_yaml_file(model, path)) for model in MODELS for path in CORPUS.iterdir()}
    assert outcomes == {True, False}
    assert "runs-on" in schema_of(Workflow, tmp_path_factory)["$defs"]["Job"]["properties"]
