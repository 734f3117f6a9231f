"""The editor server of `morvane edit` over HTTP: the guard, saving in place, secrets, files."""
import json
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Dict, List, Optional

import httpx
import pytest
import yaml
from pydantic import SecretBytes, SecretStr

pytest.importorskip("ruamel.yaml")

from fastapi.testclient import TestClient  # noqa: E402

from morvane import ConfigNode  # noqa: E402


pytestmark = pytest.mark.usefixtures("edit_module")


def create_app(*args, **kwargs):
    return sys.modules["morvane.edit"].create_app(*args, **kwargs)

PORT = 8123


class Item(ConfigNode):
    name: str = "x"
    key: Optional[SecretStr] = None


class Config(ConfigNode):
    text: str = ""
    ratio: float = 0.5
    tags: List[str] = []
    items: List[Item] = []
    token: SecretStr = SecretStr("default")
    blob: Optional[SecretBytes] = None


@pytest.fixture
def edit(tmp_path):
    """edit(text, **options) writes config.yaml and returns a client of its editor."""

    def start(text=None, **options):
        path = tmp_path / "config.yaml"
        if text is not None:
            path.write_text(text, encoding="utf-8")
        app, token = create_app(Config, path, host="127.0.0.1", port=PORT, **options)
        client = TestClient(app, base_url=f"http://127.0.0.1:{PORT}", headers={"X-Morvane-Token": token})
        client.path, client.token = path, token
        return client
    return start


def load(client):
    answer = client.get("/edit/file/")
    assert answer.status_code == 200
    return answer.json()


def save(client, change, loaded=None, **extra):
    """Saves the loaded data after `change(data)` edited it, as the page does."""
    loaded = loaded or load(client)
    data = json.loads(json.dumps(loaded["data"]))
    change(data)
    return client.post("/edit/save/", json={"data": data, "base": loaded["data"], "version": loaded["version"], **extra})


@pytest.mark.parametrize("headers, url, status", [
    ({}, "/edit/file/", 200),
    ({"X-Morvane-Token": "not-the-token"}, "/edit/file/", 403),
    ({"X-Morvane-Token": ""}, "/", 403),
    ({"Host": "attacker.example"}, "/edit/file/", 403),
    ({"Host": f"attacker.example:{PORT}"}, "/schema/", 403),
    ({"Host": f"127.0.0.1:{PORT + 1}"}, "/edit/file/", 403),
    ({"Host": f"localhost:{PORT}"}, "/edit/file/", 200),
    ({"Host": f"LOCALHOST:{PORT}"}, "/", 200),
    ({"Origin": "http://attacker.example"}, "/edit/file/", 403),
    ({"Origin": f"http://127.0.0.1:{PORT}"}, "/edit/file/", 200),
])
def test_guard_admits_only_the_printed_address_with_its_token(edit, headers, url, status):
    client = edit("text: a\n")
    answer = client.get(url, headers=headers)
    assert answer.status_code == status
    assert not [name for name in answer.headers if name.startswith("access-control-")]
    assert answer.headers["cache-control"] == "no-store" and answer.headers["x-frame-options"] == "DENY"


def test_token_in_the_address_opens_the_page_but_never_authorises_a_save(edit):
    client = edit("text: a\n")
    bare = TestClient(client.app, base_url=f"http://127.0.0.1:{PORT}")
    assert bare.get("/").status_code == 403
    assert bare.get(f"/?token={client.token}").status_code == 200
    loaded = load(client)
    answer = bare.post(f"/edit/save/?token={client.token}", json={"data": {"text": "b"}, "version": loaded["version"]})
    assert answer.status_code == 403
    assert client.path.read_text() == "text: a\n"


@pytest.mark.parametrize("value", ["yes", "No", "on", "1:20", "0x1F", "010", "~", "null", "2024-01-02", "1_000",
                                   "12e3", "=", "", " padded ", "a: b", "#hash", "- item", "two\nlines", "tab\there"])
def test_text_that_looks_like_another_yaml_type_stays_text(edit, value):
    client = edit("text: plain   # what it says\n")
    assert save(client, lambda d: d.update(text=value)).status_code == 200
    saved = client.path.read_text()
    assert yaml.safe_load(saved)["text"] == value
    assert saved.endswith("# what it says\n")


@pytest.mark.parametrize("value", [1e-07, 1e20, 0.1, 2.0, -0.0, 123456789.125])
def test_floats_stay_floats(edit, value):
    client = edit("ratio: 0.5\n")
    assert save(client, lambda d: d.update(ratio=value)).status_code == 200
    loaded = yaml.safe_load(client.path.read_text())["ratio"]
    assert type(loaded) is float and loaded == value


LIST_FILE = """\
tags:
  - red      # warm
  - green    # calm
  - blue     # cold
"""


@pytest.mark.parametrize("change, expected", [
    (lambda t: t.append("black"), LIST_FILE + "  - black\n"),
    (lambda t: t.__setitem__(1, "teal"), LIST_FILE.replace("green    #", "teal     #")),
    (lambda t: t.pop(1), "tags:\n  - red      # warm\n  - blue     # cold\n"),
])
def test_list_edits_leave_the_other_items_and_their_comments(edit, change, expected):
    client = edit(LIST_FILE)
    assert save(client, lambda d: change(d["tags"])).status_code == 200
    assert client.path.read_text() == expected


def test_unchanged_values_keep_their_spelling_and_defaults_filled_in_by_the_page_are_not_written(edit):
    text = "# head\n\ntext: 'single'  # quoted\nratio: 5e-1\ntags: [a, b]\nitems:\n- name: one\n  key: ~\n"
    client = edit(text)
    loaded = load(client)
    # the page fills in the defaults of the keys the file leaves out
    for item in loaded["data"]["items"]:
        item.setdefault("key", None)
    loaded["data"]["token"] = "**********"
    assert save(client, lambda d: d["items"].append({"name": "two", "key": None}), loaded).status_code == 200
    # the new item's null is spelled like its neighbour's
    assert client.path.read_text() == text + "- name: two\n  key: ~\n"


def test_secrets_never_reach_the_page_and_survive_moves(edit):
    client = edit("token: real-token\nblob: real-bytes\nitems:\n- name: a\n  key: key-a\n- name: b\n  key: key-b\n")
    answer = client.get("/edit/file/")
    assert "real" not in answer.text and "key-a" not in answer.text
    assert answer.json()["data"]["items"][0] == {"name": "a", "key": "**********"}
    assert save(client, lambda d: d["items"].reverse()).status_code == 200
    saved = Config.model_validate_yaml(str(client.path))
    assert [(i.name, i.key.get_secret_value()) for i in saved.items] == [("b", "key-b"), ("a", "key-a")]
    assert saved.token.get_secret_value() == "real-token" and saved.blob.get_secret_value() == b"real-bytes"


def test_a_masked_secret_without_a_value_in_the_file_is_not_written(edit):
    client = edit("items:\n- name: a\n  key: key-a\n")
    answer = save(client, lambda d: d["items"].append({"name": "b", "key": "**********"}))
    assert answer.status_code == 422 and "items.1.key" in answer.json()["detail"]
    assert client.path.read_text() == "items:\n- name: a\n  key: key-a\n"


def test_invalid_data_is_refused_with_its_problems_and_without_inputs(edit):
    client = edit("ratio: 0.5\ntoken: hunter2\n")
    answer = save(client, lambda d: d.update(ratio="much"))
    assert answer.status_code == 422
    assert answer.json()["detail"] == [{"type": "float_parsing", "loc": ["ratio"],
                                        "msg": "Input should be a valid number, unable to parse string as a number"}]
    assert client.path.read_text() == "ratio: 0.5\ntoken: hunter2\n"


def test_a_change_the_file_cannot_express_is_not_written(edit):
    # Both items are one anchored node in the file: renaming the anchored one would rename both.
    text = "items:\n- &first\n  name: a\n- *first\n"
    client = edit(text)
    answer = save(client, lambda d: d["items"][0].update(name="b"))
    assert answer.status_code == 422
    assert "nothing was written" in answer.json()["detail"] and "items.1.name" in answer.json()["detail"]
    assert client.path.read_text() == text
    # the alias alone is replaced by a value of its own
    assert save(client, lambda d: d["items"][1].update(name="b")).status_code == 200
    assert client.path.read_text() == "items:\n- &first\n  name: a\n- name: b\n"
    client.path.write_text(text)
    assert save(client, lambda d: d.update(text="elsewhere")).status_code == 200
    assert client.path.read_text() == text + "text: elsewhere\n"


def test_keys_are_matched_as_pyyaml_reads_them(tmp_path):
    class Switches(ConfigNode):
        states: Dict[bool, str] = {}

    path = tmp_path / "switches.yaml"
    path.write_text("states:\n  on: lamp   # hall\n  off: fan\n")
    app, token = create_app(Switches, path, port=PORT)
    client = TestClient(app, base_url=f"http://127.0.0.1:{PORT}", headers={"X-Morvane-Token": token})
    assert save(client, lambda d: d["states"].update({"true": "light"})).status_code == 200
    assert path.read_text() == "states:\n  on: light  # hall\n  off: fan\n"


def test_conflicts_and_unparsable_files_leave_the_file_alone(edit):
    client = edit("text: a\n")
    loaded = load(client)
    client.path.write_text("text: theirs\n")
    answer = save(client, lambda d: d.update(text="mine"), loaded)
    assert answer.status_code == 409 and answer.json()["version"] != loaded["version"]
    assert client.path.read_text() == "text: theirs\n"
    assert save(client, lambda d: d.update(text="mine"), loaded, force=True).status_code == 200
    assert client.path.read_text() == "text: mine\n"

    client.path.write_text("text: [unclosed\n")
    broken = load(client)
    assert "not valid YAML" in broken["problem"]
    answer = client.post("/edit/save/", json={"data": {"text": "x"}, "version": broken["version"]})
    assert answer.status_code == 422 and client.path.read_text() == "text: [unclosed\n"


def test_writes_are_atomic_keep_the_mode_and_the_link_and_back_up_on_request(edit, tmp_path):
    real = tmp_path / "real.yaml"
    real.write_text("text: a\n")
    real.chmod(0o600)
    client = edit(**{"backup": True})
    client.path.symlink_to(real)
    assert save(client, lambda d: d.update(text="b")).status_code == 200
    assert client.path.is_symlink() and real.read_text() == "text: b\n"
    assert (real.stat().st_mode & 0o777) == 0o600
    assert (tmp_path / "real.yaml.bak").read_text() == "text: a\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.yaml", "real.yaml", "real.yaml.bak"]


def test_a_missing_file_is_created_as_commented_yaml(edit):
    client = edit()
    loaded = load(client)
    assert loaded["exists"] is False and loaded["example"] is True
    # secrets of the example are masked too, so a new file gets them typed (or none)
    answer = save(client, lambda d: d.update(text="hello", token="typed", blob=None), loaded)
    assert answer.status_code == 200
    assert Config.model_validate_yaml(str(client.path)).token.get_secret_value() == "typed"
    assert yaml.safe_load(client.path.read_text())["text"] == "hello"


def test_missing_extra_gives_the_install_command(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "ruamel.yaml", None)
    with pytest.raises(ModuleNotFoundError, match=r"pip install 'morvane\[edit\]'"):
        create_app(Config, tmp_path / "c.yaml")


def test_arguments_are_checked(tmp_path):
    with pytest.raises(TypeError, match="ConfigNode subclass"):
        create_app(dict, tmp_path / "c.yaml")
    with pytest.raises(ValueError, match="is a folder"):
        create_app(Config, tmp_path)
    with pytest.raises(ValueError, match="does not exist"):
        create_app(Config, tmp_path / "no" / "c.yaml")


SERVE = textwrap.dedent("""
    import sys
    from morvane import ConfigNode
    from morvane.edit import serve

    class Config(ConfigNode):
        text: str = ""

    serve(Config, sys.argv[1], open_browser=False)
""")


def test_serve_prints_a_tokened_address_on_a_free_loopback_port_and_stops_on_ctrl_c(tmp_path):
    path = tmp_path / "served.yaml"
    path.write_text("text: served\n")
    process = subprocess.Popen([sys.executable, "-c", SERVE, str(path)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        lines = [process.stdout.readline() for _ in range(3)]
        assert lines[0] == f"Editing {path}\n"
        url = lines[1].split("Editor: ", 1)[1].strip()
        assert url.startswith("http://127.0.0.1:") and "/?token=" in url
        base, token = url.split("/?token=")
        assert httpx.get(url).status_code == 200
        assert httpx.get(base + "/edit/file/", headers={"X-Morvane-Token": token}).json()["data"] == {"text": "served"}
        assert httpx.get(base + "/edit/file/").status_code == 403
    finally:
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=20)
    assert process.returncode == 0, errors
