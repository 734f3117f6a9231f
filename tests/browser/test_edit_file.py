"""The editor of `morvane edit` in headless Chromium: a real file on disk, saved back in place."""
import os
import sys
from typing import List

import httpx
import pytest
import yaml

pytest.importorskip("selenium")
pytest.importorskip("ruamel.yaml")

from pydantic import Field, Secret, SecretStr  # noqa: E402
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


def test_external_change_gives_a_conflict_that_shows_what_overwriting_changes(open_file, tmp_path):
    path = tmp_path / "shop.yaml"
    path.write_text(HAND_WRITTEN, encoding="utf-8")
    editor = open_file(Shop, path)
    editor.type("server.timeout", "31")
    save(editor)
    assert "Saved shop.yaml." in editor.driver.find_element(By.ID, "status").text
    saved = path.read_text(encoding="utf-8")
    theirs = saved.replace("name: shop ", "name: store")
    path.write_text(theirs, encoding="utf-8")

    editor.type("server.port", "7070")
    save(editor)
    conflict = editor.driver.find_element(By.ID, "conflict")
    assert conflict.is_displayed() and "changed on disk since this page loaded it" in conflict.text
    assert editor.driver.switch_to.active_element.get_attribute("id") == "btn-conflict-reload"
    # the toast of the earlier save is gone, and the banner shows what Overwrite would change
    assert editor.driver.find_element(By.ID, "status").text == ""
    diff = editor.driver.find_element(By.ID, "conflict-diff").text.splitlines()
    assert "-  port: 8080      # keep in step with the firewall" in diff
    assert "+  port: 7070      # keep in step with the firewall" in diff
    assert [line for line in diff if line[:1] in "+-" and line[:3] not in ("+++", "---")] == [
        "-  port: 8080      # keep in step with the firewall", "+  port: 7070      # keep in step with the firewall"]
    assert path.read_text(encoding="utf-8") == theirs

    editor.click("btn-conflict-overwrite")
    editor.wait(lambda d: d.find_element(By.ID, "edit-state").text == "(saved)", "the overwrite")
    # only this page's change is applied: the other writer's name stays, and the form shows it
    assert path.read_text(encoding="utf-8") == theirs.replace("8080", "7070")
    assert editor.control("name").get_attribute("value") == "store"

    path.write_text(theirs, encoding="utf-8")
    editor.type("server.port", "6060")
    save(editor)
    editor.click("btn-conflict-reload")
    editor.wait(lambda d: editor.control("server.port").get_attribute("value") == "8080", "the reload")
    assert path.read_text(encoding="utf-8") == theirs


def test_the_changes_tab_shows_the_diff_save_writes_and_download_leaves_secrets_out(open_file, tmp_path):
    path = tmp_path / "vault.yaml"
    path.write_text("user: app   # the service account\npassword: s3cr3t-value   # rotated in May\n", encoding="utf-8")
    editor = open_file(Vault, path)
    assert editor.driver.find_element(By.ID, "tab-yaml").text == "Changes"
    assert editor.yaml() == ""
    assert "Save would change nothing" in editor.driver.find_element(By.ID, "yaml-note").text

    editor.type("user", "svc")
    editor.type("password", "n3w-pass")
    assert editor.yaml().splitlines() == [
        "--- vault.yaml", "+++ vault.yaml after Save", "@@ -1,2 +1,2 @@",
        "-user: app   # the service account", "-password: **********  # rotated in May",
        "+user: svc   # the service account", "+password: ********** (changed)  # rotated in May"]
    assert path.read_text(encoding="utf-8").startswith("user: app")  # the preview writes nothing

    editor.click("btn-download-yaml")
    copy = editor.driver.downloads / "vault.yaml"
    editor.wait(lambda d: copy.exists(), "the download")
    text = copy.read_text(encoding="utf-8")
    assert text == "user: svc   # the service account\npassword: null  # rotated in May\n"
    assert "secret" in editor.driver.find_element(By.ID, "status").text
    assert "s3cr3t" not in editor.driver.page_source


# ChromeDriver answers a real page's leave prompt by itself, so the page's answer to the event
# that makes the browser ask is checked instead.
ASKS_BEFORE_LEAVING = """
    const event = new Event('beforeunload', {cancelable: true});
    window.dispatchEvent(event);
    return event.defaultPrevented;
"""


def test_leaving_the_page_with_unsaved_edits_asks_first(open_file, tmp_path):
    path = tmp_path / "shop.yaml"
    path.write_text(HAND_WRITTEN, encoding="utf-8")
    editor = open_file(Shop, path)
    assert editor.js(ASKS_BEFORE_LEAVING) is False
    editor.type("server.port", "9090")
    assert editor.js(ASKS_BEFORE_LEAVING) is True
    save(editor)
    assert editor.js(ASKS_BEFORE_LEAVING) is False
    editor.type("server.port", "8080")
    editor.type("server.port", "9090")  # back to what is saved
    assert editor.js(ASKS_BEFORE_LEAVING) is False


def test_a_file_that_does_not_parse_is_not_shown_as_the_form(open_file, tmp_path):
    path = tmp_path / "vault.yaml"
    path.write_text("user: app\npassword: s3cr3t-P@ss: x\n", encoding="utf-8")
    editor = open_file(Vault, path)
    banner = editor.driver.find_element(By.ID, "banner").text
    assert "line 2, column 22: mapping values are not allowed here" in banner
    assert editor.driver.find_element(By.ID, "edit-state").text == "(cannot be read)"
    assert editor.driver.find_element(By.ID, "validity").text != "\u2713 Valid"
    assert editor.controls("user") == [] and editor.driver.find_element(By.ID, "btn-save").get_attribute("disabled")
    assert "s3cr3t" not in editor.driver.page_source

    path.write_text("user: fixed\n", encoding="utf-8")
    editor.click("btn-reload-file")
    editor.wait(lambda d: editor.controls("user") and editor.control("user").get_attribute("value") == "fixed", "the reload")
    assert editor.driver.find_element(By.ID, "edit-state").text == "(saved)"


def test_a_read_only_file_is_replaced_only_after_asking(open_file, tmp_path):
    path = tmp_path / "shop.yaml"
    path.write_text(HAND_WRITTEN, encoding="utf-8")
    path.chmod(0o444)
    editor = open_file(Shop, path)
    editor.type("server.port", "9090")
    assert "read-only" in editor.driver.find_element(By.ID, "yaml-note").text
    save(editor)
    assert "is read-only, so nothing was written" in editor.driver.find_element(By.ID, "conflict").text
    assert path.read_text(encoding="utf-8") == HAND_WRITTEN
    editor.click("btn-conflict-overwrite")
    editor.wait(lambda d: d.find_element(By.ID, "edit-state").text == "(saved)", "the save")
    assert "port: 9090" in path.read_text(encoding="utf-8") and (path.stat().st_mode & 0o777) == 0o444


def test_a_failed_write_says_so_once(open_file, tmp_path, monkeypatch):
    path = tmp_path / "shop.yaml"
    path.write_text(HAND_WRITTEN, encoding="utf-8")
    editor = open_file(Shop, path)
    editor.type("server.port", "9090")

    def failing_fsync(fd):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(os, "fsync", failing_fsync)
    save(editor)
    monkeypatch.undo()
    assert editor.driver.find_element(By.ID, "banner-text").text == (
        f"Could not save the file: the server answered 500: Cannot write {path}: Input/output error; "
        "the file is unchanged. Your edits are kept in this page.")
    assert path.read_text(encoding="utf-8") == HAND_WRITTEN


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


class Safe(ConfigNode):
    user: str = "app"
    pin: Secret[int]
    # A default made by a factory: pydantic cannot write a Secret default into a JSON schema (on 3.9
    # it raises), and the page reads the model's schema.
    recovery: Secret[List[str]] = Field(default_factory=lambda: Secret[List[str]]([]))


def test_a_secret_that_is_not_text_is_kept_or_replaced_and_never_shown(open_file, tmp_path):
    path = tmp_path / "safe.yaml"
    text = "user: app\npin: 424242   # from the safe\nrecovery:\n- hunter2-one\n- hunter2-two\n"
    path.write_text(text, encoding="utf-8")
    editor = open_file(Safe, path)
    editor.console_errors()  # what earlier pages of this browser logged
    assert "424242" not in editor.driver.page_source and "hunter2" not in editor.driver.page_source
    # untouched: valid, nothing to change, and no box holding the mask
    assert editor.driver.find_element(By.ID, "validity").get_attribute("data-state") == "valid"
    assert not editor.controls("pin") and editor.driver.find_element(By.ID, "secret-keep-pin").is_selected()
    assert not [line for line in editor.yaml().splitlines() if line[:1] in "+-"]

    editor.type("user", "svc")
    save(editor)
    assert path.read_text(encoding="utf-8") == text.replace("user: app", "user: svc")

    editor.click("secret-replace-pin")
    editor.type("pin", "1234")
    assert editor.driver.find_element(By.ID, "validity").get_attribute("data-state") == "valid"
    assert "+pin: ********** (changed)  # from the safe" in editor.yaml().splitlines()
    save(editor)
    saved = Safe.model_validate_yaml(str(path))
    assert saved.pin.get_secret_value() == 1234 and saved.recovery.get_secret_value() == ["hunter2-one", "hunter2-two"]
    # once saved, the page lets go of the new value: the file keeps it
    assert "Saved safe.yaml." in editor.driver.find_element(By.ID, "status").text
    assert editor.data()["pin"] == "**********" and editor.driver.find_element(By.ID, "secret-keep-pin").is_selected()
    assert editor.console_errors() == []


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


class Job(ConfigNode):
    runs_on: str = Field(alias="runs-on", description="The runner")
    name: str = "build"


def test_aliased_fields_are_shown_checked_and_saved_under_the_files_keys(open_file, tmp_path):
    path = tmp_path / "job.yaml"
    path.write_text("runs-on: ubuntu-latest   # the runner\nname: build\n", encoding="utf-8")
    editor = open_file(Job, path)
    assert editor.control("runs-on").get_attribute("value") == "ubuntu-latest"
    label_row = editor.wrapper("runs-on").find_element(By.CSS_SELECTOR, ".label-row").text
    assert label_row.startswith("Runs On") and "runs-on" in label_row and "field runs_on" in label_row
    assert "does not define" not in editor.driver.find_element(By.ID, "form").text
    assert editor.driver.find_element(By.ID, "validity").text == "\u2713 Valid"

    editor.type("runs-on", "windows-latest")
    save(editor)
    assert path.read_text(encoding="utf-8") == "runs-on: windows-latest  # the runner\nname: build\n"


CONTROLS_CLEAR_OF_THE_TOAST = """
    const toast = document.getElementById('status').getBoundingClientRect();
    const hit = [];
    for (const el of document.querySelectorAll('button, input, select, textarea, summary')) {
      if (el.closest('#status') || !el.getClientRects().length) continue;
      const r = el.getBoundingClientRect();
      if (r.left < toast.right && toast.left < r.right && r.top < toast.bottom && toast.top < r.bottom) hit.push(el.id || el.outerHTML.slice(0, 60));
    }
    return hit;
"""


def test_the_changes_tab_colours_the_diff_hides_an_empty_one_and_the_token_leaves_the_address(open_file, tmp_path):
    path = tmp_path / "shop.yaml"
    path.write_text(HAND_WRITTEN, encoding="utf-8")
    editor = open_file(Shop, path)
    # the page holds the token: it is in neither the address bar nor the history entry
    assert "token" not in editor.driver.current_url
    editor.tab("yaml")
    preview = editor.driver.find_element(By.ID, "yaml-preview")
    assert not preview.is_displayed()
    assert "Save would change nothing" in editor.driver.find_element(By.ID, "yaml-note").text

    editor.type("server.port", "9090")
    added = preview.find_element(By.CSS_SELECTOR, ".d-add")
    removed = preview.find_element(By.CSS_SELECTOR, ".d-del")
    assert preview.is_displayed() and added.text == "+  port: 9090      # keep in step with the firewall"
    colours = {editor.js("return getComputedStyle(arguments[0]).backgroundColor", span) for span in (added, removed)}
    assert len(colours) == 2 and "rgba(0, 0, 0, 0)" not in colours

    for width in (1400, 700):  # the output panel beside the form, and below it
        editor.driver.set_window_size(width, 1000)
        save(editor)
        assert editor.driver.find_element(By.ID, "status").is_displayed()
        assert editor.js(CONTROLS_CLEAR_OF_THE_TOAST) == []
        editor.type("server.port", "9091" if width == 1400 else "9092")
    editor.driver.set_window_size(1400, 1000)
    assert "port: 9091" in path.read_text(encoding="utf-8")


class Fleet(ConfigNode):
    servers: List[Server] = []
    fallback: Server = Server()


def test_values_shared_through_an_anchor_are_marked_with_their_other_places(open_file, tmp_path):
    path = tmp_path / "fleet.yaml"
    path.write_text("servers:\n- &main\n  host: a.example\n  port: 8080\n- *main\nfallback:\n  <<: *main\n  port: 9000\n",
                    encoding="utf-8")
    editor = open_file(Fleet, path)
    note = lambda place: editor.wrapper(place).find_element(By.CSS_SELECTOR, ":scope > .shared, :scope > legend ~ .shared").text
    assert note("servers.0") == "Shared through a YAML anchor with servers[1] (the file writes the value once)."
    assert note("servers.1.host") == ("Shared through a YAML anchor with servers[0].host, fallback.host "
                                      "(the file writes the value once).")
    assert note("servers.0.port") == "Shared through a YAML anchor with servers[1].port (the file writes the value once)."
    assert not editor.wrapper("fallback.port").find_elements(By.CSS_SELECTOR, ".shared")


class Site(ConfigNode):
    primary: str = ""
    backup: str = ""
    server: Server = Server()
    fallback: Server = Server()


def test_a_value_an_anchor_shares_is_edited_for_every_copy_or_this_copy_only(open_file, tmp_path):
    path = tmp_path / "site.yaml"
    rest = "server: &s\n  host: x.example\n  port: 8080\nfallback:\n  <<: *s\n  port: 9000\n"
    path.write_text("primary: &h a.example\nbackup: *h\n" + rest, encoding="utf-8")
    editor = open_file(Site, path)
    editor.console_errors()  # what earlier pages of this browser logged
    radio = lambda place, choice: editor.wrapper(place).find_element(By.CSS_SELECTOR, f".copy-choice input[value={choice}]")
    assert radio("backup", "this").is_selected() and radio("backup", "every").is_enabled()

    radio("backup", "every").click()
    editor.type("backup", "c.example")
    assert editor.control("primary").get_attribute("value") == "c.example"
    save(editor)
    assert path.read_text(encoding="utf-8") == "primary: &h c.example\nbackup: *h\n" + rest

    # the form now shows the file as saved, still shared; this copy only leaves the anchor alone
    assert radio("backup", "this").is_selected()
    editor.type("backup", "d.example")
    assert editor.control("primary").get_attribute("value") == "c.example"
    save(editor)
    assert path.read_text(encoding="utf-8") == "primary: &h c.example\nbackup: d.example\n" + rest
    assert not editor.wrapper("backup").find_elements(By.CSS_SELECTOR, ".copy-choice")

    # where the file cannot take a choice, the page says why instead of offering it
    assert not radio("server.host", "every").is_enabled() and not radio("server.host", "this").is_enabled()
    assert radio("fallback.host", "this").is_enabled() and not radio("fallback.host", "every").is_enabled()
    why = editor.wrapper("fallback.host").find_element(By.CSS_SELECTOR, ".copy-choice .why").text
    assert why == ("Every copy is not offered: a merge key (<<) brings this value into another section, "
                   "so the file cannot change it for every copy in place.")
    assert not editor.console_errors()
