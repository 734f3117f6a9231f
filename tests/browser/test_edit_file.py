"""The editor of `morvane edit` in headless Chromium: a real file on disk, saved back in place."""
import sys
from typing import List

import httpx
import pytest
import yaml

pytest.importorskip("selenium")
pytest.importorskip("ruamel.yaml")

from pydantic import Field, SecretStr  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

from morvane import ConfigNode  # noqa: E402


pytestmark = pytest.mark.usefixtures("edit_module")


def create_app(*args, **kwargs):
    return sys.modules["morvane.edit"].create_app(*args, **kwargs)

HAND_WRITTEN = """\
# Shop configuration, kept by hand.
# Ask ops before changing the port.

name: shop        # shown in the header

# Where the shop listens.
server:
  host: 127.0.0.1
  port: 8080      # keep in step with the firewall

  # seconds
  timeout: 30

# Teams that may deploy.
teams:
  - ops           # on call
  - dev
  - qa

flags:
  beta: no
  label: 'plain'
"""


class Server(ConfigNode):
    host: str = "0.0.0.0"
    port: int = Field(80, ge=1, le=65535)
    timeout: float = 10.0


class Flags(ConfigNode):
    beta: bool = False
    label: str = "x"


class Shop(ConfigNode):
    """A shop."""

    name: str
    server: Server = Server()
    teams: List[str] = []
    flags: Flags = Flags()


class Vault(ConfigNode):
    user: str = "app"
    password: SecretStr = SecretStr("changeme")


@pytest.fixture
def open_file(serve, make_editor):
    """open_file(model, path) serves `path` for editing and opens the page on it."""

    def start(model, path):
        app, token = create_app(model, path, host="127.0.0.1")
        server = serve(app)
        editor = make_editor(server.url(f"/?token={token}"))
        editor.server, editor.token = server, token
        editor.wait(lambda d: not d.find_element(By.ID, "edit-file").get_attribute("hidden"), "the edit mode")
        editor.wait_idle()
        return editor
    return start


def save(editor):
    editor.click("btn-save")  # returns once the page's requests are answered


def test_save_rewrites_only_the_changed_values(open_file, tmp_path):
    path = tmp_path / "shop.yaml"
    path.write_text(HAND_WRITTEN, encoding="utf-8")
    path.chmod(0o640)
    editor = open_file(Shop, path)
    assert editor.driver.find_element(By.ID, "edit-path").text == str(path)
    assert editor.driver.find_element(By.ID, "edit-state").text == "(saved)"
    assert editor.control("server.port").get_attribute("value") == "8080"

    editor.type("server.port", "9090")
    editor.type("teams.1", "yes")  # a YAML 1.1 boolean when written plain
    assert editor.driver.find_element(By.ID, "edit-state").text == "(unsaved changes)"
    save(editor)

    text = path.read_text(encoding="utf-8")
    assert text == HAND_WRITTEN.replace("port: 8080", "port: 9090").replace("  - dev\n", "  - 'yes'\n")
    assert (path.stat().st_mode & 0o777) == 0o640
    assert not (tmp_path / "shop.yaml.bak").exists()
    assert Shop.model_validate_yaml(str(path)) == Shop(
        name="shop", server=Server(host="127.0.0.1", port=9090, timeout=30),
        teams=["ops", "yes", "qa"], flags=Flags(beta=False, label="plain"))
    assert editor.console_errors() == []


def test_external_change_gives_a_conflict_and_nothing_is_overwritten(open_file, tmp_path):
    path = tmp_path / "shop.yaml"
    path.write_text(HAND_WRITTEN, encoding="utf-8")
    editor = open_file(Shop, path)
    theirs = HAND_WRITTEN.replace("name: shop ", "name: store")
    path.write_text(theirs, encoding="utf-8")

    editor.type("server.port", "7070")
    save(editor)
    conflict = editor.driver.find_element(By.ID, "conflict")
    assert conflict.is_displayed() and "changed on disk" in conflict.text
    assert editor.driver.switch_to.active_element.get_attribute("id") == "btn-conflict-reload"
    assert path.read_text(encoding="utf-8") == theirs

    editor.click("btn-conflict-overwrite")
    editor.wait(lambda d: d.find_element(By.ID, "edit-state").text == "(saved)", "the overwrite")
    # the page's data wins, in the other writer's file with its comments
    assert path.read_text(encoding="utf-8") == theirs.replace("name: store", "name: shop ").replace("8080", "7070")

    path.write_text(theirs, encoding="utf-8")
    editor.type("server.port", "6060")
    save(editor)
    editor.click("btn-conflict-reload")
    editor.wait(lambda d: editor.control("name").get_attribute("value") == "store", "the reload")
    assert editor.control("server.port").get_attribute("value") == "8080"
    assert path.read_text(encoding="utf-8") == theirs


def test_secrets_stay_on_the_server_and_in_the_file(open_file, tmp_path):
    path = tmp_path / "vault.yaml"
    path.write_text("user: app\npassword: s3cr3t-value   # rotated in May\n", encoding="utf-8")
    editor = open_file(Vault, path)
    assert editor.control("password").get_attribute("value") == "**********"
    assert "s3cr3t" not in editor.driver.page_source and "s3cr3t" not in str(editor.data())

    editor.type("user", "svc")
    save(editor)
    assert path.read_text(encoding="utf-8") == "user: svc\npassword: s3cr3t-value   # rotated in May\n"

    editor.type("password", "n3w-pass")
    save(editor)
    assert Vault.model_validate_yaml(str(path)).password.get_secret_value() == "n3w-pass"


def test_a_missing_file_starts_from_the_example_and_save_creates_it(open_file, tmp_path):
    path = tmp_path / "new.yaml"
    editor = open_file(Vault, path)
    assert editor.driver.find_element(By.ID, "edit-state").text == "(new file: Save creates it)"
    assert editor.data() == {"user": "app", "password": "**********"}
    # the example's secret is not sent to the page, so a new file needs it typed
    save(editor)
    assert "type the secret" in editor.driver.find_element(By.ID, "banner").text
    assert not path.exists()
    editor.type("password", "typed-1")
    save(editor)
    assert yaml.safe_load(path.read_text(encoding="utf-8")) == {"user": "app", "password": "typed-1"}


def test_an_invalid_file_loads_with_its_problems_and_is_not_saved_while_invalid(open_file, tmp_path):
    path = tmp_path / "shop.yaml"
    text = HAND_WRITTEN.replace("port: 8080", "port: 99999")
    path.write_text(text, encoding="utf-8")
    editor = open_file(Shop, path)
    assert editor.control("server.port").get_attribute("value") == "99999"
    assert "less than or equal to 65535" in editor.error_at("server.port")
    save(editor)
    assert "less than or equal to 65535" in editor.driver.find_element(By.ID, "error-list").text
    assert path.read_text(encoding="utf-8") == text
    editor.type("server.port", "443")
    save(editor)
    # the comment stays in its column
    assert path.read_text(encoding="utf-8") == HAND_WRITTEN.replace("port: 8080      #", "port: 443        #")


def test_requests_without_the_token_or_for_another_host_are_refused(open_file, tmp_path, browser):
    path = tmp_path / "shop.yaml"
    path.write_text(HAND_WRITTEN, encoding="utf-8")
    editor = open_file(Shop, path)
    base = editor.server.url("")
    token = {"X-Morvane-Token": editor.token}
    with httpx.Client() as client:
        assert client.get(base + "/edit/file/", headers=token).status_code == 200
        assert client.get(base + "/edit/file/").status_code == 403
        assert client.get(base + "/schema/", headers={"X-Morvane-Token": "wrong"}).status_code == 403
        rebound = client.get(base + "/edit/file/", headers={**token, "Host": "attacker.example:%d" % editor.server.port})
        assert rebound.status_code == 403
        answer = client.get(base + "/edit/file/", headers=token)
        assert not any(name.lower().startswith("access-control-") for name in answer.headers)
    browser.get(base + "/")
    assert "access token" in browser.find_element(By.TAG_NAME, "body").text
