"""The editor server of `morvane edit` over HTTP: the guard, saving in place, secrets, files."""
import asyncio
import contextlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional

import httpx
import pytest
import yaml
from pydantic import Field, Secret, SecretBytes, SecretStr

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


class Vault(ConfigNode):
    pin: Secret[int] = Secret(0)
    keys: Dict[str, Secret[str]] = {}
    api_key: Optional[SecretStr] = Field(None, alias="apiKey")


def test_every_secret_type_is_masked_by_field_name_or_alias(tmp_path):
    """Secret[...] has no writeOnly mark in the JSON schema: the page must still never see it."""
    path = tmp_path / "vault.yaml"
    path.write_text("pin: 4711\nkeys:\n  a: alpha-key\napiKey: the-api-key\n", encoding="utf-8")
    app, token = create_app(Vault, path, host="127.0.0.1", port=PORT)
    client = TestClient(app, base_url=f"http://127.0.0.1:{PORT}", headers={"X-Morvane-Token": token})
    answer = client.get("/edit/file/")
    assert answer.status_code == 200
    assert not any(secret in answer.text for secret in ("4711", "alpha-key", "the-api-key"))
    assert answer.json()["data"] == {"pin": "**********", "keys": {"a": "**********"}, "apiKey": "**********"}


def test_a_masked_secret_without_a_value_in_the_file_is_not_written(edit):
    client = edit("items:\n- name: a\n  key: key-a\n")
    answer = save(client, lambda d: d["items"].append({"name": "b", "key": "**********"}))
    assert answer.status_code == 422 and "items[1].key" in answer.json()["detail"]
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
    assert "nothing was written" in answer.json()["detail"] and "items[1].name" in answer.json()["detail"]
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


def page_data(loaded):
    """The data as the page holds it after loading: the file's keys and the defaults it fills in."""
    data = {"text": "", "ratio": 0.5, "tags": [], "items": [], "token": "**********", "blob": None, **loaded["data"]}
    data["items"] = [{"name": "x", "key": None, **item} for item in data["items"]]
    return {**loaded, "data": data}


def test_overwriting_after_a_conflict_applies_only_this_pages_changes(edit):
    client = edit("ratio: 0.25\nitems:\n- name: a\n")
    loaded = page_data(load(client))
    client.path.write_text("text: theirs   # another tab\nratio: 0.75\nitems:\n- name: a\n")
    answer = save(client, lambda d: d["items"][0].update(name="mine"), loaded)
    assert answer.status_code == 409
    assert answer.json()["detail"] == ("config.yaml changed on disk since this page loaded it; nothing was written. "
                                       "Reload it, or overwrite it with this page's changes.")
    # what Overwrite would write, shown before it is written
    payload = {"data": {**loaded["data"], "items": [{"name": "mine", "key": None}]}, "base": loaded["data"],
               "version": loaded["version"], "force": True}
    preview = client.post("/edit/preview/", json=payload).json()
    assert preview["diff"].splitlines()[3:] == [" text: theirs   # another tab", " ratio: 0.75", " items:",
                                                "-- name: a", "+- name: mine"]
    assert client.post("/edit/save/", json=payload).status_code == 200
    # the other writer's text and ratio stay, no default is written for keys the file never had
    assert client.path.read_text() == "text: theirs   # another tab\nratio: 0.75\nitems:\n- name: mine\n"


def test_the_preview_shows_what_save_writes_with_secrets_masked_and_writes_nothing(edit):
    text = "text: a   # note\ntoken: |\n  s3cr3t-line-1\n  s3cr3t-line-2\nitems:\n- name: a\n  key: 's3cr3t-key'\n"
    client = edit(text)
    loaded = load(client)
    payload = lambda change: {"data": change(json.loads(json.dumps(loaded["data"]))), "base": loaded["data"],
                              "version": loaded["version"]}
    unchanged = client.post("/edit/preview/", json=payload(lambda d: d)).json()
    assert (unchanged["changed"], unchanged["diff"]) == (False, "")

    def change(data):
        data["text"] = "b"
        data["items"][0]["key"] = "n3w-key"
        return data

    answer = client.post("/edit/preview/", json=payload(change))
    preview = answer.json()
    assert answer.status_code == 200 and "s3cr3t" not in answer.text and "n3w-key" not in answer.text
    assert preview["changed"] is True and preview["read_only"] is False
    assert preview["diff"].splitlines() == [
        "--- config.yaml", "+++ config.yaml after Save", "@@ -1,5 +1,5 @@",
        "-text: a   # note", "+text: b   # note", " token: **********", " items:", " - name: a",
        "-  key: **********", "+  key: ********** (changed)"]
    # the copy to download leaves the secrets out rather than writing the mask as their value
    assert yaml.safe_load(preview["download"]) == {"text": "b", "token": None, "items": [{"name": "a", "key": None}]}
    assert preview["secrets_left_out"] == 2
    assert client.path.read_text() == text

    invalid = client.post("/edit/preview/", json=payload(lambda d: {**d, "ratio": "much"}))
    assert invalid.status_code == 422 and invalid.json()["detail"][0]["loc"] == ["ratio"]


@pytest.mark.parametrize("text", [
    "items: [{name: a, key: \"s3cr3t\\x41\"}, {name: b, key: 's3cr3t-2'}]\n",
    "items:\n- &first {name: a, key: s3cr3t-1}\n- <<: *first\n  name: b\n",
    "token: >-\n  s3cr3t folded\n  over lines\n\n# after\ntext: a\n",
    "\ufeff# head\r\n---\r\ntoken: s3cr3t-crlf\r\ntext: a\r\n...\r\n",
])
def test_the_preview_finds_every_secret_in_the_files_layout(edit, text):
    client = edit(text)
    loaded = load(client)
    data = json.loads(json.dumps(loaded["data"]))
    data["text"] = "changed"
    answer = client.post("/edit/preview/", json={"data": data, "base": loaded["data"], "version": loaded["version"]})
    assert answer.status_code == 200 and "+text: changed" in answer.json()["diff"]
    assert "s3cr3t" not in answer.text and "**********" in answer.json()["diff"]


class Secrets(ConfigNode):
    password: SecretStr = SecretStr("")
    pin: Secret[int] = Secret(0)
    blob: Optional[SecretBytes] = None
    words: Secret[List[str]] = Secret([])
    table: Secret[Dict[str, str]] = Secret({})
    tokens: List[SecretStr] = []
    other: str = ""


# Each shape of secret a file may hold, with the places the page gets the mask at. Every secret's
# text holds "hunter2" or "424242".
SECRET_SHAPES = {
    "text": ("password: hunter2-a  # rotated\n", ["password"]),
    "Secret[int]": ("pin: 424242\n", ["pin"]),
    "SecretBytes": ("blob: hunter2-b\n", ["blob"]),
    "flow list": ("words: [hunter2-c, hunter2-d]\n", ["words"]),
    "block list": ("words:\n- hunter2-c  # first\n- hunter2-d\n# after the list\n", ["words"]),
    "flow mapping": ("table: {a: hunter2-e}\n", ["table"]),
    "block mapping": ("table:\n  a: hunter2-e\n  b: |\n    hunter2-f\n", ["table"]),
    "list of secrets": ("tokens:\n- hunter2-g\n- hunter2-h\n", ["tokens.0", "tokens.1"]),
    "anchor": ("x-pw: &p hunter2-i\npassword: *p\n", ["x-pw", "password"]),
    "anchored number": ("x-pin: &n 424242\npin: *n\n", ["x-pin", "pin"]),
    "merge key": ("x-base: &b {a: hunter2-j}\ntable:\n  <<: *b\n  c: hunter2-k\n", ["x-base.a", "table"]),
    "anchored block mapping": ("table: &t\n  a: hunter2-l\nx-copy: *t\n", ["table", "x-copy"]),
}


def secrets_client(path, text):
    path.write_text(text, encoding="utf-8")
    app, token = create_app(Secrets, path, host="127.0.0.1", port=PORT)
    return TestClient(app, base_url=f"http://127.0.0.1:{PORT}", headers={"X-Morvane-Token": token})


def at_page_path(data, page_path):
    for step in page_path.split("."):
        data = data[int(step)] if isinstance(data, list) else data[step]
    return data


@pytest.mark.parametrize("route", ["get", "diff", "download", "save"])
@pytest.mark.parametrize("shape", SECRET_SHAPES)
def test_every_shape_of_secret_is_masked_on_every_route_and_kept_by_a_save(tmp_path, shape, route):
    """A change elsewhere: the page, the diff and the download show no secret; the save keeps its text."""
    secret_text, places = SECRET_SHAPES[shape]
    text = "other: a\n" + secret_text
    client = secrets_client(tmp_path / "secrets.yaml", text)
    loaded = load(client)
    assert sorted(loaded["secrets"]) == sorted(places)
    assert all(at_page_path(loaded["data"], place) == "**********" for place in places)
    data = json.loads(json.dumps(loaded["data"]))
    data["other"] = "b"
    payload = {"data": data, "base": loaded["data"], "version": loaded["version"]}
    if route == "save":
        assert client.post("/edit/save/", json=payload).status_code == 200
        assert (tmp_path / "secrets.yaml").read_text(encoding="utf-8") == "other: b\n" + secret_text
        return
    answer = client.get("/edit/file/") if route == "get" else client.post("/edit/preview/", json=payload)
    assert answer.status_code == 200
    shown = answer.text if route == "get" else answer.json()[route]
    assert "hunter2" not in shown and "424242" not in shown
    if route == "diff":
        assert "**********" in shown and "+other: b" in shown.splitlines()
    if route == "download":  # still YAML that reads, with null where each secret was
        copy = yaml.safe_load(shown)
        assert copy["other"] == "b" and all(at_page_path(copy, place) is None for place in places)


@pytest.mark.parametrize("text, kinds", [
    ("password: hunter2\npin: 424242\nblob: hunter2-b\nwords: [hunter2]\ntokens: [hunter2-t]\n",
     {"password": "text", "pin": "value", "blob": "value", "words": "value", "tokens.0": "text"}),
    ("x-pw: &p hunter2\npassword: *p\n", {"x-pw": "value", "password": "text"}),
])
def test_the_page_learns_which_secrets_are_typed_and_which_are_kept_or_replaced(tmp_path, text, kinds):
    assert load(secrets_client(tmp_path / "secrets.yaml", text))["secrets"] == kinds


def test_a_secret_that_is_not_text_is_kept_or_replaced_as_a_whole(tmp_path):
    text = "pin: 424242  # from the safe\nwords:\n- hunter2-c\ntable: {a: hunter2-e}\n"
    path = tmp_path / "secrets.yaml"
    client = secrets_client(path, text)
    loaded = load(client)
    preview = lambda data: client.post("/edit/preview/", json={"data": data, "base": loaded["data"],
                                                                "version": loaded["version"]}).json()
    assert (preview(loaded["data"])["changed"], preview(loaded["data"])["diff"]) == (False, "")
    assert "+pin: ********** (changed)  # from the safe" in preview({**loaded["data"], "pin": 1234})["diff"].splitlines()

    def replace(data):
        data.update(pin=1234, words=["new-1", "new-2"])

    assert save(client, replace, loaded).status_code == 200
    saved = Secrets.model_validate_yaml(str(path))
    assert (saved.pin.get_secret_value(), saved.words.get_secret_value()) == (1234, ["new-1", "new-2"])
    assert saved.table.get_secret_value() == {"a": "hunter2-e"} and "table: {a: hunter2-e}\n" in path.read_text()


class Plain(ConfigNode):
    text: str = "a"


@pytest.mark.parametrize("model, mode", [(Secrets, 0o600), (Config, 0o600), (Plain, None)])
def test_a_new_file_is_private_when_the_model_can_hold_a_secret(tmp_path, model, mode):
    path = tmp_path / "new.yaml"
    app, token = create_app(model, path, host="127.0.0.1", port=PORT)
    client = TestClient(app, base_url=f"http://127.0.0.1:{PORT}", headers={"X-Morvane-Token": token})
    assert client.post("/edit/save/", json={"data": {}, "version": "missing"}).status_code == 200
    umask = os.umask(0)
    os.umask(umask)
    assert (path.stat().st_mode & 0o777) == (mode if mode is not None else 0o666 & ~umask)


def test_a_read_only_file_is_replaced_only_when_the_user_says_so(edit):
    client = edit("text: a\n")
    client.path.chmod(0o444)
    loaded = load(client)
    assert client.post("/edit/preview/", json={"data": loaded["data"], "version": loaded["version"]}).json()["read_only"]
    answer = save(client, lambda d: d.update(text="b"), loaded)
    assert answer.status_code == 409 and answer.json()["read_only"] is True
    assert answer.json()["detail"] == "config.yaml is read-only, so nothing was written. Replace it only if you mean to; it stays read-only."
    assert client.path.read_text() == "text: a\n"
    assert save(client, lambda d: d.update(text="b"), loaded, replace_read_only=True).status_code == 200
    assert client.path.read_text() == "text: b\n" and (client.path.stat().st_mode & 0o777) == 0o444


@pytest.mark.parametrize("headers, status", [
    ([(b"content-length", str(100 * 1024 * 1024).encode())], 413),
    ([(b"content-length", b"99999999999999999999999")], 413),
    ([(b"transfer-encoding", b"chunked")], 411),
])
def test_request_bodies_are_refused_before_they_are_read_when_too_large(edit, headers, status):
    client = edit("text: a\n")
    sent = []

    async def receive():
        raise AssertionError("the body was read")

    async def send(message):
        sent.append(message)

    scope = {"type": "http", "method": "POST", "path": "/edit/save/", "raw_path": b"/edit/save/", "query_string": b"",
             "root_path": "", "scheme": "http", "http_version": "1.1", "server": ("127.0.0.1", PORT),
             "client": ("127.0.0.1", 5000), "app": client.app,
             "headers": [(b"host", f"127.0.0.1:{PORT}".encode()), (b"x-morvane-token", client.token.encode()),
                         (b"content-type", b"application/json"), *headers]}
    asyncio.run(client.app(scope, receive, send))
    assert sent[0]["status"] == status
    assert sent[1]["body"] in (b"Request bodies above 16 MB are refused.", b"A request body needs a Content-Length.")


def test_writes_are_atomic_keep_the_mode_and_the_link_and_back_up_on_request(edit, tmp_path):
    real = tmp_path / "real.yaml"
    real.write_text("text: a\n")
    real.chmod(0o600)
    client = edit(**{"backup": True})
    client.path.symlink_to(real)
    answer = save(client, lambda d: d.update(text="b"))
    assert answer.status_code == 200 and answer.json()["backup"] == str(tmp_path / "real.yaml.bak")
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
    with pytest.raises(ModuleNotFoundError, match="pip install ruamel.yaml uvicorn"):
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

    serve(Config, sys.argv[1], host=sys.argv[2], open_browser=sys.argv[3] == "open")
""")

# Stands in for the browser: records how it was started and what it was given to open.
BROWSER = textwrap.dedent("""\
    #!{python}
    import json, os, sys
    from urllib.parse import unquote, urlparse
    page = unquote(urlparse(sys.argv[1]).path)
    record = {{"argv": sys.argv, "page": page, "mode": os.stat(page).st_mode & 0o777,
               "folder_mode": os.stat(os.path.dirname(page)).st_mode & 0o777, "text": open(page).read()}}
    with open({record!r} + ".part", "w") as out:
        json.dump(record, out)
    os.replace({record!r} + ".part", {record!r})
""")


@contextlib.contextmanager
def served(tmp_path, host="127.0.0.1", browser=None):
    """Runs `serve` in a process; yields (process, base address, token) and stops it with Ctrl+C."""
    path = tmp_path / "served.yaml"
    path.write_text("text: served\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    if browser:
        env["BROWSER"] = str(browser)
    process = subprocess.Popen([sys.executable, "-c", SERVE, str(path), host, "open" if browser else "no"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        lines = [process.stdout.readline() for _ in range(3)]
        assert lines[0] == f"Editing {path}\n", lines
        url = lines[1].split("Editor: ", 1)[1].strip()
        assert url.startswith("http://127.0.0.1:") and "/?token=" in url
        base, token = url.split("/?token=")
        process.result = None
        yield process, base, token
    finally:
        process.send_signal(signal.SIGINT)
        _, process.errors = process.communicate(timeout=20)
    assert process.returncode == 0, process.errors


def test_serve_prints_a_tokened_address_on_a_free_loopback_port_and_stops_on_ctrl_c(tmp_path):
    with served(tmp_path) as (process, base, token):
        assert httpx.get(f"{base}/?token={token}").status_code == 200
        assert httpx.get(base + "/edit/file/", headers={"X-Morvane-Token": token}).json()["data"] == {"text": "served"}
        assert httpx.get(base + "/edit/file/").status_code == 403
    assert "Warning" not in process.errors


def test_the_browser_opens_a_private_redirect_page_and_other_hosts_are_warned_of(tmp_path):
    record = tmp_path / "browser.json"
    browser = tmp_path / "browser"
    browser.write_text(BROWSER.format(python=sys.executable, record=str(record)))
    browser.chmod(0o700)
    with served(tmp_path, host="0.0.0.0", browser=browser) as (process, base, token):
        deadline = time.monotonic() + 20
        while not record.exists() and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.02)
        opened = json.loads(record.read_text())
        # the token is in the page, never on the browser's command line
        assert token not in " ".join(opened["argv"]) and opened["argv"][1].startswith("file://")
        assert (opened["mode"], opened["folder_mode"]) == (0o600, 0o700)
        assert f"{base}/?token={token}" in opened["text"]
    assert "other machines can reach it" in process.errors
    assert not os.path.exists(opened["page"]) and not os.path.exists(os.path.dirname(opened["page"]))


# ---------------------------------------------------------------- temporary files and secrets

def watch_temporary_files(monkeypatch, folder):
    """Records the mode of every temporary file of a save when it is created and at every write."""
    seen = []
    real_open, real_write = os.open, os.write
    temporary = set()

    def spy_open(path, flags, mode=0o777, **kwargs):
        fd = real_open(path, flags, mode, **kwargs)
        if os.path.basename(str(path)).endswith(".tmp"):
            temporary.add(fd)
            seen.append(("created", os.path.basename(str(path)), os.fstat(fd).st_mode & 0o7777))
        return fd

    def spy_write(fd, data):
        if fd in temporary:
            seen.append(("write", None, os.fstat(fd).st_mode & 0o7777))
        return real_write(fd, data)

    monkeypatch.setattr(os, "open", spy_open)
    monkeypatch.setattr(os, "write", spy_write)
    return seen


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o400])
def test_temporary_files_have_the_files_mode_from_their_first_byte(edit, monkeypatch, mode):
    client = edit("token: s3cr3t\ntext: a\n", backup=True)
    client.path.chmod(mode)
    loaded = load(client)
    seen = watch_temporary_files(monkeypatch, client.path.parent)
    answer = save(client, lambda d: d.update(text="b"), loaded, replace_read_only=True)
    monkeypatch.undo()
    assert answer.status_code == 200, answer.text
    created = [name for event, name, _ in seen if event == "created"]
    assert len(created) == 2 and any(".config.yaml.bak." in name for name in created)
    assert {m for event, _, m in seen if event == "created"} <= {0o600, mode & 0o600}
    assert {m for event, _, m in seen if event == "write"} == {mode}
    assert (client.path.stat().st_mode & 0o777) == mode and client.path.with_suffix(".yaml.bak").read_text() == "token: s3cr3t\ntext: a\n"


def test_leftovers_of_interrupted_saves_are_removed_at_start_and_failed_saves_leave_none(edit, tmp_path, monkeypatch):
    ours = [".config.yaml.0123456789abcdef.tmp", ".config.yaml.bak.fedcba9876543210.tmp"]
    others = [".config.yaml.0123.tmp", ".config.yaml.0123456789ABCDEF.tmp", ".other.yaml.0123456789abcdef.tmp",
              "config.yaml.0123456789abcdef.tmp"]
    for name in ours + others:
        (tmp_path / name).write_text("token: s3cr3t\n")
    client = edit("text: a\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(others + ["config.yaml"])

    def failing_fsync(fd):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(os, "fsync", failing_fsync)
    answer = save(client, lambda d: d.update(text="b"))
    monkeypatch.undo()
    assert answer.status_code == 500
    assert answer.json()["detail"] == f"Cannot write {client.path}: Input/output error; the file is unchanged."
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(others + ["config.yaml"])
    assert client.path.read_text() == "text: a\n"


@pytest.mark.parametrize("text, where", [
    (b"token: s3cr3t-P@ss: x\n", "line 1, column 19: mapping values are not allowed here"),
    (b"text: a\ntoken: 's3cr3t-P@ss\n", "line 3, column 1: found unexpected end of stream"),
    (b"token: s3cr3t-P@ss\ntoken: s3cr3t-P@ss-2\n", "line 2, column 1: found a duplicate key"),
    (b"text: a\ntoken: s3cr3t-P@ss\xff\n", "line 2, column 19: invalid start byte"),
])
def test_errors_about_the_file_never_quote_it(edit, text, where):
    client = edit()
    client.path.write_bytes(text)
    answer = client.get("/edit/file/")
    assert answer.status_code == 200 and answer.json()["data"] is None
    assert where in answer.json()["problem"] and "s3cr3t" not in answer.text
    refused = client.post("/edit/save/", json={"data": {"text": "b"}, "version": answer.json()["version"]})
    assert refused.status_code == 422 and where in refused.text and "s3cr3t" not in refused.text


def test_a_change_the_file_cannot_take_names_the_place_but_not_the_secret(edit):
    # Both items are one anchored node: changing the anchored secret would change the alias's too.
    client = edit("items:\n- &first\n  name: a\n  key: s3cr3t-P@ss\n- *first\n")
    answer = save(client, lambda d: d["items"][0].update(key="n3w-s3cr3t"))
    assert answer.status_code == 422 and "items[1].key" in answer.json()["detail"]
    assert "s3cr3t" not in answer.text


# ---------------------------------------------------------------- every file gives the form or a banner

@pytest.mark.parametrize("text, problem", [
    ('text: a\ntext: "\\ud83d"\n', "cannot be edited in place: line 2, column 1: found a duplicate key"),
    ('text: "\\ud83d"\n', "the text at text holds \\uD83D, half of a character"),
    ('tags: ["\\ud83d\\ude00"]\n', "the text at tags[0] holds \\uD83D, half of a character"),
    ('items:\n- name: a\n  "\\udc00": b\n', "a key of items[0] holds \\uDC00"),
    ("tags: &x [a, *x]\n", "the value at tags[1] contains itself"),
    ("ratio: !!float .\n", "is not valid YAML, so it cannot be saved: a value does not read as the type"),
])
def test_files_the_page_cannot_hold_give_a_banner_that_says_where_and_why(edit, text, problem):
    client = edit(text)
    answer = client.get("/edit/file/")
    assert answer.status_code == 200 and answer.json()["data"] is None
    assert problem in answer.json()["problem"]
    assert "Error" not in answer.json()["problem"] and "convert" not in answer.json()["problem"]
    refused = client.post("/edit/save/", json={"data": {"text": "b"}, "version": answer.json()["version"]})
    assert refused.status_code == 422 and problem in refused.json()["detail"]
    assert client.path.read_text() == text


class Pipeline(ConfigNode):
    class Runner(ConfigNode):
        host: str
        port: int = Field(80, ge=1)

    runs_on: str = Field(alias="runs-on")
    runner: Runner
    pin: Secret[int]
    retries: int = Field(ge=1)
    labels: List[str] = ["ci"]


def test_a_new_file_starts_from_defaults_and_blanks_even_for_types_no_example_can_be_made_of(tmp_path):
    app, token = create_app(Pipeline, tmp_path / "pipeline.yaml", port=PORT)
    client = TestClient(app, base_url=f"http://127.0.0.1:{PORT}", headers={"X-Morvane-Token": token})
    for _ in range(5):  # random examples used to fail now and then
        answer = client.get("/edit/file/")
        assert answer.status_code == 200 and answer.json()["example"] is True
        data = answer.json()["data"]
        assert {key: data[key] for key in ("runs-on", "runner", "labels")} == {
            "runs-on": "", "runner": {"host": "", "port": 80}, "labels": ["ci"]}
        assert "retries" not in data  # no blank fits its constraint: the form asks for it
        assert client.get("/mock/").status_code == 200 and client.get("/yaml/").status_code == 200
    assert Pipeline.mock().pin.get_secret_value() == 0
    # the new file holds the fields under the keys the model reads, in the model's order
    loaded = load(client)
    answer = save(client, lambda d: d.update({"runs-on": "linux", "pin": "1234", "retries": 2}), loaded)
    assert answer.status_code == 200, answer.text
    assert list(yaml.safe_load((tmp_path / "pipeline.yaml").read_text())) == ["runs-on", "runner", "pin", "retries", "labels"]


def test_values_only_pyyaml_reads_are_edited_in_the_text(edit):
    # The round-trip library cannot read `!!float 1:30.5`; splicing the text does not need it.
    client = edit("ratio: !!float 1:30.5   # minutes\ntags: [a, b]\n")
    loaded = load(client)
    assert loaded["problem"] is None and loaded["data"] == {"ratio": 90.5, "tags": ["a", "b"]}
    assert save(client, lambda d: d["tags"].reverse(), loaded).status_code == 200
    assert client.path.read_text() == "ratio: !!float 1:30.5   # minutes\ntags: [b, a]\n"


# ---------------------------------------------------------------- messages

def test_removing_a_merged_key_says_which_value_and_why(edit):
    text = "items:\n- &base {name: a}\n- <<: *base\n"
    client = edit(text)
    answer = save(client, lambda d: d["items"][1].pop("name"))
    assert answer.status_code == 422
    assert answer.json()["detail"] == (
        "The value at items[1].name comes into its mapping through a merge key (<<), so it cannot be removed there "
        "without removing it from every mapping that merges the same anchor; nothing was written.")
    assert client.path.read_text() == text


def test_keys_that_yaml_1_1_reads_as_other_types_get_the_hint_to_quote_them(tmp_path):
    class Workflow(ConfigNode):
        triggers: Dict[str, str] = {}

    path = tmp_path / "workflow.yaml"
    path.write_text("triggers:\n  on: push\n  8080: web\n  'off': pull\n")
    app, token = create_app(Workflow, path, port=PORT)
    client = TestClient(app, base_url=f"http://127.0.0.1:{PORT}", headers={"X-Morvane-Token": token})
    loaded = load(client)
    payload = {"data": loaded["data"], "base": loaded["data"], "version": loaded["version"]}
    for route in ("/edit/preview/", "/edit/save/"):
        answer = client.post(route, json=payload)
        assert answer.status_code == 422
        assert [problem["msg"] for problem in answer.json()["detail"]] == [
            "Input should be a valid string (YAML read the plain on as the boolean True; write 'on' to keep the text)",
            "Input should be a valid string (YAML read the plain 8080 as the number 8080; write '8080' to keep the text)"]
        assert all("input" not in problem for problem in answer.json()["detail"])


# ---------------------------------------------------------------- work that nobody waits for stops

SERVE_LIST = textwrap.dedent("""
    import sys
    from typing import List
    from morvane import ConfigNode
    from morvane.edit import serve

    class Inventory(ConfigNode):
        hosts: List[str] = []

    serve(Inventory, sys.argv[1], open_browser=True)
""")


def long_list_file(path, items=200_000):
    path.write_text("hosts:\n" + "".join(f"- host-{i}.example\n" for i in range(items)), encoding="utf-8")
    return path


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT])
def test_a_busy_server_stops_on_sigterm_and_sigint_and_removes_its_token_page(tmp_path, stop):
    path = long_list_file(tmp_path / "inventory.yaml")
    record, browser = tmp_path / "browser.json", tmp_path / "browser"
    browser.write_text(BROWSER.format(python=sys.executable, record=str(record)))
    browser.chmod(0o700)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "BROWSER": str(browser)}
    process = subprocess.Popen([sys.executable, "-c", SERVE_LIST, str(path)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env)
    try:
        base, token = [process.stdout.readline() for _ in range(3)][1].split("Editor: ", 1)[1].strip().split("/?token=")
        deadline = time.monotonic() + 20
        while not record.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        page = json.loads(record.read_text())["page"]
        assert os.path.exists(page)
        answers = []
        # reading a file this long keeps the server busy for seconds
        reader = threading.Thread(target=lambda: answers.append(
            httpx.get(base + "/edit/file/", headers={"X-Morvane-Token": token}, timeout=60).status_code))
        reader.start()
        time.sleep(0.5)
        process.send_signal(stop)
        started = time.monotonic()
        _, errors = process.communicate(timeout=20)
        stopped_after = time.monotonic() - started
    finally:
        if process.poll() is None:
            process.kill()
    reader.join()
    assert process.returncode == 0, errors
    assert stopped_after < 5, f"stopped after {stopped_after:.1f} s"  # a hang guard; it takes well under a second
    assert answers == [503]
    assert not os.path.exists(page) and not os.path.exists(os.path.dirname(page))


def test_the_work_of_a_request_stops_when_its_client_goes_away(tmp_path):
    import socket
    import uvicorn

    path = long_list_file(tmp_path / "inventory.yaml")

    class Inventory(ConfigNode):
        hosts: List[str] = []

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    app, token = create_app(Inventory, path, port=port)
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [listener]})
    thread.start()
    running = app.state.morvane_edit.running
    try:
        while not server.started:
            time.sleep(0.01)
        client = socket.create_connection(("127.0.0.1", port))
        client.sendall(f"GET /edit/file/ HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Morvane-Token: {token}\r\n\r\n".encode())
        deadline = time.monotonic() + 10
        while not running and time.monotonic() < deadline:
            time.sleep(0.01)
        assert running, "the request never started"
        client.close()
        left = time.monotonic()
        while running and time.monotonic() - left < 5:
            time.sleep(0.01)
        assert not running, "the work went on after its client had gone"
    finally:
        server.should_exit = True
        thread.join(timeout=30)


def test_a_change_to_one_copy_of_an_anchored_value_names_the_places_that_share_it(edit):
    text = "items:\n- &first\n  name: a\n- *first\n- *first\n"
    client = edit(text)
    answer = save(client, lambda d: d["items"][0].update(name="b"))
    assert answer.status_code == 422
    assert answer.json()["detail"] == (
        "Saving would not keep the data exactly (the value at items[1].name would change, since the file writes "
        "items[1].name once, through a YAML anchor, for items[0].name and items[2].name too), so nothing was written.")
    assert client.path.read_text() == text
