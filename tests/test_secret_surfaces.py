"""One model holding every kind of secret, given to every surface that shows values or problems:
layered loads, explain, history, `morvane check` and `morvane explain`, and the editor's routes.
Each shows the mask and never a secret's text."""
import importlib
import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import morvane

pytest.importorskip("ruamel.yaml")
from fastapi.testclient import TestClient  # noqa: E402

SCRIPT = Path(sysconfig.get_path("scripts")) / "morvane"
BUILD = Path(morvane.__file__).resolve().parent.parent
MASK = "**********"

MODELS = '''\
from typing import Any, Dict, List, Optional

from pydantic import Field, Secret, SecretBytes, SecretStr

from morvane import ConfigNode


class Db(ConfigNode):
    password: SecretStr
    spare: Optional[SecretStr] = None
    api_key: SecretStr = Field(alias="apiKey")
    anchored: SecretStr = SecretStr("")


class Vault(ConfigNode):
    db: Db
    pin: Secret[int] = Secret(0)
    tokens: List[SecretStr] = []
    keys: Dict[str, SecretBytes] = {}
    notes: Any = None
    port: int = 80
'''

SECRETS = {
    "plain": "plain-secret-1",
    "optional": "optional-secret-2",
    "in a list": "list-secret-3",
    "in a dict": "dict-secret-4",
    "aliased": "alias-secret-5",
    "through an anchor": "anchor-secret-6",
    "Secret[int]": "987654321",
}
# The anchor's own key is no secret field: the value is secret because it reaches one.
DOCUMENT = """\
x-pw: &pw anchor-secret-6
db:
  password: &s1 plain-secret-1
  spare: &s2 optional-secret-2
  apiKey: &s5 alias-secret-5
  anchored: *pw
pin: &s7 987654321
tokens: [&s3 list-secret-3]
keys: {a: &s4 dict-secret-4}
notes: {copy: *pw}
"""
# Every secret again through its anchor, where validation fails and quotes its input.
BROKEN = DOCUMENT + "port: [*s1, *s2, *s3, *s4, *s5, *pw, *s7]\n"
# Written in place of secrets: YAML errors that quote an alias or a tag, and overrides whose path is wrong.
HOSTILE_ENV = {"APP_DB__PASSWORD": "*env-secret-8", "APP_PIN": "!env-secret-9 1"}
HOSTILE_OVERRIDES = ["db.password.x=override-secret-10", "db.pasword=override-secret-11",
                     "db.password[0]=override-secret-12", "tokens=[*override-secret-13"]
# Set as secrets by a variable and an override of a successful load.
GOOD_ENV = {"APP_KEYS__B": "env-secret-14"}
GOOD_OVERRIDES = ["tokens=[list-secret-3, override-secret-15]"]
TEXTS = [*SECRETS.values(), *(f"{kind}-secret-{n}" for kind, n in [
    ("env", 8), ("env", 9), ("override", 10), ("override", 11), ("override", 12), ("override", 13), ("env", 14),
    ("override", 15)])]
PATHS = ["db.password", "db.spare", "db.apiKey", "db.anchored", "pin", "tokens", "tokens[1]", "keys", "keys.a",
         "keys.b", "notes"]


@pytest.fixture(scope="module")
def vault(tmp_path_factory):
    """The model module written where the console script imports it too, with the two documents."""
    folder = tmp_path_factory.mktemp("vault")
    (folder / "secret_vault.py").write_text(MODELS)
    (folder / "vault.yaml").write_text(DOCUMENT)
    (folder / "broken.yaml").write_text(BROKEN)
    sys.path.insert(0, str(folder))
    try:
        module = importlib.import_module("secret_vault")
    finally:
        sys.path.remove(str(folder))
    yield folder, module.Vault
    sys.modules.pop("secret_vault", None)


def run(folder, *args, env):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("APP_")}
    environment.update({"PYTHONPATH": str(BUILD), **env})
    return subprocess.run([str(SCRIPT), *args], cwd=folder, env=environment, capture_output=True, text=True,
                          timeout=120)


def failed_load(folder, model):
    from morvane.layers import LayeredValidationError, load
    with pytest.raises(LayeredValidationError) as excinfo:
        load(model, str(folder / "broken.yaml"), env_prefix="APP_", environ=HOSTILE_ENV, overrides=HOSTILE_OVERRIDES)
    error = excinfo.value
    # Every hostile input was met and reported, so that the texts below had their chance to show.
    assert len(error.problems) >= 1 + len(HOSTILE_OVERRIDES)
    return error


def good_load(folder, model):
    from morvane.layers import load
    return load(model, str(folder / "vault.yaml"), env_prefix="APP_", environ=GOOD_ENV, overrides=GOOD_OVERRIDES)


def check_command(fmt):
    def surface(folder, model):
        layer_options = ["--env-prefix", "APP_", *(arg for text in HOSTILE_OVERRIDES for arg in ("--set", text))]
        result = run(folder, "check", "secret_vault:Vault", "broken.yaml", *layer_options, "--format", fmt,
                     env=HOSTILE_ENV)
        assert result.returncode == 1, result.stderr
        return result.stdout + result.stderr
    return surface


def explain_command(*options):
    def surface(folder, model):
        layer_options = ["--env-prefix", "APP_", *(arg for text in GOOD_OVERRIDES for arg in ("--set", text))]
        result = run(folder, "explain", "secret_vault:Vault", "vault.yaml", *layer_options, *options, env=GOOD_ENV)
        assert result.returncode == 0, result.stderr
        return result.stdout + result.stderr
    return surface


def editor(route):
    def surface(folder, model):
        create_app = importlib.import_module("morvane.edit").create_app
        try:
            app, token = create_app(model, folder / "vault.yaml", host="127.0.0.1", port=8124)
            client = TestClient(app, base_url="http://127.0.0.1:8124", headers={"X-Morvane-Token": token})
            loaded = client.get("/edit/file/")
            assert loaded.status_code == 200
            if route == "get":
                return loaded.text
            data = json.loads(json.dumps(loaded.json()["data"]))
            data["port"] = 81
            body = {"data": data, "base": loaded.json()["data"], "version": loaded.json()["version"]}
            preview = client.post("/edit/preview/", json=body)
            assert preview.status_code == 200 and preview.json()["changed"]
            return preview.json()[route]
        finally:
            vars(morvane).pop("edit", None)
    return surface


SURFACES = {
    "load: str(error)": lambda folder, model: str(failed_load(folder, model)),
    "load: errors()": lambda folder, model: repr(failed_load(folder, model).errors()),
    "load: problems": lambda folder, model: repr(failed_load(folder, model).problems),
    "load: json()": lambda folder, model: failed_load(folder, model).json(),
    "explain": lambda folder, model: good_load(folder, model).explain(),
    "explain json": lambda folder, model: good_load(folder, model).explain(format="json"),
    "explain key": lambda folder, model: "".join(good_load(folder, model).explain(key=path) for path in PATHS),
    "explain key json": lambda folder, model: "".join(good_load(folder, model).explain(key=path, format="json")
                                                      for path in PATHS),
    "history": lambda folder, model: repr([good_load(folder, model).history(path) for path in PATHS]),
    "check text": check_command("text"),
    "check json": check_command("json"),
    "check github": check_command("github"),
    "morvane explain": explain_command(),
    "morvane explain json": explain_command("--format", "json"),
    "morvane explain key": explain_command("--key", "tokens"),
    "editor GET": editor("get"),
    "editor preview diff": editor("diff"),
    "editor download": editor("download"),
}


@pytest.mark.parametrize("surface", SURFACES)
def test_every_secret_is_masked_on_every_surface(vault, surface):
    folder, model = vault
    shown = SURFACES[surface](folder, model)
    leaked = [text for text in TEXTS if text in shown]
    assert not leaked, f"{surface} shows {leaked}:\n{shown}"
    if surface != "editor download":  # the copy to download leaves secrets out instead
        assert MASK in shown


def test_yaml_errors_inside_secrets_quote_nothing_and_elsewhere_quote_as_pyyaml_does(vault, tmp_path):
    """The parser's message keeps its words; what it quotes from a secret's text is masked."""
    from morvane.files import check_yaml_file
    from morvane.layers import LayeredValidationError, load
    folder, model = vault
    cases = [("db:\n  password: *file-secret\n", "found undefined alias '**********'"),
             ("db:\n  spare: !file-secret x\n", "could not determine a constructor for the tag '**********'"),
             ("port: *not-secret\n", "found undefined alias 'not-secret'")]
    for text, message in cases:
        (tmp_path / "c.yaml").write_text(text)
        assert check_yaml_file(model, str(tmp_path / "c.yaml"))[0]["msg"] == message
        with pytest.raises(LayeredValidationError) as excinfo:
            load(model, str(tmp_path / "c.yaml"))
        assert excinfo.value.problems[0]["msg"] == message
    # A list of secrets is read as a YAML flow value: its errors are the parser's, masked alike.
    with pytest.raises(LayeredValidationError) as excinfo:
        load(model, str(folder / "vault.yaml"), env_prefix="APP_", environ={"APP_TOKENS": "[*env-secret]"},
             overrides=["tokens=[!override-secret x]"])
    assert [p["msg"] for p in excinfo.value.problems] == [
        "found undefined alias '**********'", "could not determine a constructor for the tag '**********'"]
