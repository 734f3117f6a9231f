"""Places in the data: one text form, read back by one parser, and the same text on every surface."""
import importlib.util
import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
import yaml

import morvane

probe = pytest.importorskip("_yaml_emitter_probe", reason="built with -DMORVANE_TEST_PROBES=ON")

SCRIPT = Path(sysconfig.get_path("scripts")) / "morvane"
BUILD = Path(morvane.__file__).resolve().parent.parent


@pytest.mark.parametrize("steps, text", [
    ((), "<root>"),
    (("workers", 1, "port"), "workers[1].port"),
    ((0, "name"), "[0].name"),
    (("grid", 2, 3), "grid[2][3]"),
    (("flags", "a.b"), 'flags["a.b"]'),
    (("flags", "a[0]", "c"), 'flags["a[0]"].c'),
    (("flags", "x=y"), 'flags["x=y"]'),
    (("q", 'say "hi" \\o/'), r'q["say \"hi\" \\o/"]'),
    (("q", "two\nlines\t\x01"), r'q["two\nlines\t\u0001"]'),
    (("", " padded "), '[""][" padded "]'),
    (("<root>",), '["<root>"]'),
    (("a b", "é", "1"), "a b.é.1"),
    (("by", True, False, None), "by[True][False][None]"),
    (("by", -3, 10 ** 20), "by[-3][100000000000000000000]"),
    (("limits", "three", "[key]"), "limits.three[key]"),
])
def test_paths_are_written_and_read_back(steps, text):
    assert probe.data_path_text(steps) == probe.data_path_text(list(steps)) == text
    assert probe.data_path_parse(text) == steps


@pytest.mark.parametrize("text", [
    "", "a..b", "a.", ".a", "a[", "a[]", "a[x]", "a[1", "a]b", "a[1]b", 'a["b', 'a["b"', 'a["b"]c', r'a["\q"]',
    'a"b',
])
def test_malformed_paths_are_refused(text):
    assert probe.data_path_parse(text) is None


MODEL = '''
from typing import Dict, List, Optional
from pydantic import SecretStr
from morvane import ConfigNode

class Worker(ConfigNode):
    name: str = "w"
    key: Optional[SecretStr] = None

class Cluster(ConfigNode):
    workers: List[Worker] = []
    vault: Dict[str, SecretStr] = {}
'''

PLACES = [(("workers", 1, "key"), "workers[1].key"), (("vault", "a.b"), 'vault["a.b"]')]


def with_value(steps, value):
    data = {"workers": [{"name": "a"}, {"name": "b"}], "vault": {}}
    node = data
    for step in steps[:-1]:
        node = node[step]
    node[steps[-1]] = value
    return data


@pytest.fixture
def surfaces(tmp_path):
    (tmp_path / "path_models.py").write_text(MODEL)
    spec = importlib.util.spec_from_file_location("path_models", tmp_path / "path_models.py")
    models = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(models)

    def command(*args):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("APP_")}
        environment["PYTHONPATH"] = str(BUILD)
        return subprocess.run([str(SCRIPT), *args], cwd=tmp_path, env=environment, capture_output=True, text=True,
                              timeout=120)
    return tmp_path, models.Cluster, command


@pytest.mark.parametrize("steps, text", PLACES)
def test_every_surface_names_a_place_alike(surfaces, steps, text, request):
    tmp_path, cluster, command = surfaces
    (tmp_path / "bad.yaml").write_text(yaml.safe_dump(with_value(steps, [1])))
    (tmp_path / "good.yaml").write_text(yaml.safe_dump(with_value(steps, "s3cret")))
    said = {}

    check = command("check", "path_models:Cluster", "bad.yaml")
    [line] = [line for line in check.stdout.splitlines() if "Input should be a valid string" in line]
    said["check"] = line.split(": ")[1]

    layers = importlib.import_module("morvane.layers")
    with pytest.raises(layers.LayeredValidationError) as excinfo:
        layers.load(cluster, str(tmp_path / "bad.yaml"))
    [line] = [line for line in str(excinfo.value).splitlines() if "Input should be a valid string" in line]
    said["layered load"] = line.split(": ")[1]

    explain = command("explain", "path_models:Cluster", "good.yaml", "--key", text)
    said["explain --key"] = explain.stdout.splitlines()[0]
    said["explain of a tuple"] = layers.load(cluster, str(tmp_path / "good.yaml")).explain(key=steps).splitlines()[0]

    said["editor"] = editor_message(request, tmp_path, cluster, steps)
    assert said == dict.fromkeys(said, text), said
    assert "s3cret" not in check.stdout + explain.stdout


def editor_message(request, tmp_path, cluster, steps):
    """The editor's refusal to save a secret that shows only its mask, cut to the place it names."""
    pytest.importorskip("ruamel.yaml")
    from fastapi.testclient import TestClient

    edit = request.getfixturevalue("edit_module")
    (tmp_path / "edited.yaml").write_text(yaml.safe_dump(with_value(("workers", 0, "name"), "a")))
    app, token = edit.create_app(cluster, tmp_path / "edited.yaml", host="127.0.0.1", port=8124)
    client = TestClient(app, base_url="http://127.0.0.1:8124", headers={"X-Morvane-Token": token})
    loaded = client.get("/edit/file/").json()
    answer = client.post("/edit/save/", json={"data": with_value(steps, "**********"), "base": loaded["data"],
                                              "version": loaded["version"]})
    assert answer.status_code == 422
    detail = answer.json()["detail"]
    return detail[len("The secret at "):detail.index(" shows only its mask")]


KEYS = {"tab\tkey": 1, "long " * 30: [2, "x"], "quote\"d": {"in": ["a\n\nb", "c"]}, "": [[], {}]}


def test_explain_places_an_origin_on_every_value_under_any_key(tmp_path):
    from typing import Any, Dict

    from morvane import ConfigNode
    layers = importlib.import_module("morvane.layers")

    class Free(ConfigNode):
        values: Dict[str, Any] = {}

    path = tmp_path / "a.yaml"
    path.write_text(yaml.safe_dump({"values": KEYS}, allow_unicode=True))
    text = layers.load(Free, str(path), overrides=["values.tab\tkey=5"]).explain()
    assert yaml.safe_load(text) == {"values": {**KEYS, "tab\tkey": 5}}
    origins = [line.rsplit("  # ", 1)[1] for line in text.splitlines() if "  # " in line]
    # one origin for each scalar and each empty collection, on the line where it ends
    assert origins == [f"{path}:{n}" for n in (3, 4, 7, 8, 11, 15)] + ["--set values.tab\tkey=5"], text
    assert "  b'  # " in text


def test_overrides_and_answers_take_quoted_keys():
    from layers_models import Settings
    layers = importlib.import_module("morvane.layers")
    result = layers.load(Settings, overrides=['limits["a.b=c"]=3', "limits.x=4"])
    assert result.model.limits == {"a.b=c": 3, "x": 4}
    assert str(result.origin('limits["a.b=c"]')) == str(result.origin(("limits", "a.b=c"))) == '--set limits["a.b=c"]=3'
    assert "limits[\"a.b=c\"]" in json.loads(result.explain(format="json"))["values"]
    with pytest.raises(layers.LayeredValidationError) as excinfo:
        layers.load(Settings, overrides=['limits["a=1', "<root>=1"])
    assert [p["msg"] for p in excinfo.value.problems] == ["expected PATH=VALUE", "malformed path '<root>'"]
