"""The built-in editor page in headless Chromium, against the demo application."""
import datetime
import json
import time
from pathlib import Path
from typing import Any, Dict, List, Literal, Optional, Set, Tuple, Union

import pytest
import yaml

pytest.importorskip("selenium")

from pydantic import Field  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

from demo_app import AppConfig, create_app  # noqa: E402
from morvane import ConfigLeaf, ConfigNode, add_union_field, set_doc, set_title  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
PREFIX = "/config"

IMG = '<img src=x onerror="window.__pwned=1">'
SCRIPT = "<script>window.__pwned=2</script>"
SVG = '<svg onload="window.__pwned=3"></svg>'


@set_title(f"Inner {IMG}")
class HostileInner(ConfigNode):
    """Inner doc <script>window.__pwned=4</script>"""

    note: str = Field(SVG, title=f"Note {SCRIPT}", description=f"Field doc {IMG}")


@set_title(f"Alpha {SVG}")
class HostileAlpha(ConfigNode):
    """Alpha doc"""

    a: int = 1


@set_title(f"Beta {IMG}")
class HostileBeta(ConfigNode):
    """Beta doc"""

    b: int = 2


@set_title(f"Hostile {SCRIPT}")
@set_doc(f"Doc {IMG}")
@add_union_field("choice", [HostileAlpha, HostileBeta], discriminator="kind")
class HostileConfig(ConfigNode):
    inner: HostileInner = HostileInner()
    mode: Literal["plain", "<b>bold</b>"] = "<b>bold</b>"
    labels: Dict[str, str] = {IMG: SCRIPT}


class Point(ConfigNode):
    """A point on the plane."""

    x: int = 0
    y: int = 0


class Tags(ConfigLeaf):
    root: List[str] = ["x"]


class ManyKinds(ConfigNode):
    """Field types beyond the demo's."""

    pair: Tuple[int, str] = (1, "one")
    ids: Set[int] = {1, 2}
    maybe_list: Optional[List[int]] = None
    points: Dict[str, Point] = {"origin": Point()}
    either: Union[int, str] = 5
    anything: Any = {"free": [1, 2]}
    when: datetime.date = datetime.date(2024, 1, 2)
    opt_point: Optional[Point] = Point(x=1)
    tags: Tags = Tags(["x"])
    matrix: List[List[int]] = [[1, 2], [3]]
    text: str = "line one\nline two"
    ratio: float = Field(0.5, ge=0, lt=1, multiple_of=0.25)
    opt_either: Optional[Union[Point, int]] = 3


@pytest.fixture(scope="module")
def server(serve):
    app = create_app(PREFIX)
    app.include_router(HostileConfig.get_api_router(prefix="/nested/hostile/"))
    app.include_router(ManyKinds.get_api_router(prefix="/kinds"))
    return serve(app)


@pytest.fixture
def editor(server, make_editor):
    """The demo's editor, showing its defaults (the example it opens with picks optional values at random)."""
    page = make_editor(server.url(PREFIX + "/"))
    page.js("window.morvaneEditor.load(arguments[0])", AppConfig(cache={"max_entries": 1000}).model_dump(mode="json"))
    page.wait_idle()
    return page


def test_form_renders_every_section(editor):
    assert editor.driver.find_element(By.ID, "app-title").text == "Demo service"
    assert "Edit it in the browser" in editor.driver.find_element(By.ID, "app-description").text
    legends = {path: editor.wrapper(path).find_element(By.CSS_SELECTOR, "legend .title").text
               for path in ("server", "database", "database.backend", "logging", "features", "workers",
                            "cache", "features.experiments", "server.cors_origins")}
    assert legends == {"server": "HTTP server", "database": "Database", "database.backend": "Backend",
                       "logging": "Logging", "features": "Feature flags", "workers": "Workers",
                       "cache": "Cache", "features.experiments": "Experiments",
                       "server.cors_origins": "Cors Origins"}
    assert "Where the HTTP API listens" in editor.wrapper("server").text
    assert editor.control("server.port").get_attribute("value") == "8080"
    assert editor.control("workers.1.name").get_attribute("value") == "reports"
    assert editor.control("logging.retention").get_attribute("value") == "14"
    assert editor.control("logging.level").tag_name == "select"
    assert editor.control("features.new_dashboard").get_attribute("type") == "checkbox"
    assert editor.driver.find_element(By.ID, "validity").text == "\u2713 Valid"
    # every form control can be reached by its label
    unlabelled = editor.js("""return [...document.querySelectorAll('#form input, #form select, #form textarea')]
        .filter(el => !el.labels.length && !el.getAttribute('aria-label')).map(el => el.outerHTML)""")
    assert unlabelled == []
    assert editor.console_errors() == []


def test_choosing_another_union_member_changes_the_fields(editor):
    assert editor.controls("database.backend.path")
    editor.choose_variant("database.backend", "PostgreSQL")
    assert not editor.controls("database.backend.path")
    assert editor.control("database.backend.port").get_attribute("value") == "5432"
    assert editor.data()["database"]["backend"]["kind"] == "PostgresBackend"
    assert "kind: PostgresBackend" in editor.yaml()
    editor.type("database.backend.host", "db.example.org")
    editor.choose_variant("database.backend", "MySQL")
    assert editor.control("database.backend.port").get_attribute("value") == "3306"
    # same-named fields carry over; switching back restores what was entered
    assert editor.control("database.backend.host").get_attribute("value") == "db.example.org"
    editor.choose_variant("database.backend", "SQLite")
    editor.choose_variant("database.backend", "PostgreSQL")
    assert editor.data()["database"]["backend"]["host"] == "db.example.org"

    # a plain union shows the member that fits the data
    select = editor.driver.find_element(By.CSS_SELECTOR, 'select[data-variant-of="cache"]')
    assert select.get_attribute("value") == "0"
    editor.choose_variant("cache", "Redis cache")
    assert editor.data()["cache"] == {"url": "redis://localhost:6379/0", "ttl_seconds": 300}
    assert editor.driver.find_element(By.ID, "validity").text == "\u2713 Valid"


@pytest.mark.parametrize("path, bad, message, good", [
    ("server.port", "abc", "valid integer", "8081"),
    ("server.port", "70000", "less than or equal to 65535", "443"),
    ("server.request_timeout", "0", "greater than 0", "2.5"),
    ("workers.1.name", "Bad Name", "should match pattern", "nightly"),
    ("logging.retention", "0", "retention must be between 1 and 3650 days", "30"),
    ("name", "", "at least 1 character", "shop"),
])
def test_bad_value_shows_its_error_at_the_field_until_fixed(editor, path, bad, message, good):
    editor.type(path, bad)
    error = editor.error_at(path)
    assert error is not None and message in error
    assert editor.control(path).get_attribute("aria-invalid") == "true"
    assert editor.driver.find_element(By.ID, "validity").text == "1 problem"
    editor.tab("problems")
    assert message in editor.driver.find_element(By.ID, "error-list").text
    assert "The data has 1 problem" in editor.driver.find_element(By.ID, "yaml-note").get_attribute("textContent")

    editor.type(path, good)
    assert editor.error_at(path) is None
    assert editor.driver.find_element(By.ID, "validity").text == "\u2713 Valid"
    assert editor.driver.find_element(By.ID, "error-list").text == ""


def test_errors_inside_a_union_member_and_of_the_whole_model(editor):
    editor.choose_variant("database.backend", "PostgreSQL")
    editor.type("database.backend.password", "short")
    assert "at least 8 characters" in editor.error_at("database.backend.password")
    # the section that holds the error says so in its heading
    assert "1 problem" in editor.wrapper("database").find_element(By.CSS_SELECTOR, "legend").text
    editor.type("database.backend.password", "long enough")

    editor.type("workers.1.name", "mailer")
    assert "worker names must be unique" in editor.driver.find_element(By.ID, "root-errors").text


def test_yaml_preview_shows_the_section_comments(editor):
    text = editor.yaml()
    assert text.startswith("# Configuration of the demo service.")
    assert "# HTTP server\n# Where the HTTP API listens and how it treats requests.\nserver:" in text
    assert "  # Log retention\n  # How many days rotated log files are kept before they are deleted.\n  retention: 14" in text
    editor.click("yaml-comments")
    assert "# HTTP server" not in editor.yaml()
    assert yaml.safe_load(editor.yaml()) == yaml.safe_load(text)


def test_download_gives_a_file_that_loads_as_the_model(editor, browser, tmp_path):
    editor.type("server.port", "9090")
    editor.choose_variant("database.backend", "MySQL")
    target = Path(browser.downloads) / "config.yaml"
    if target.exists():
        target.unlink()
    editor.driver.find_element(By.ID, "btn-download-yaml").click()
    editor.wait(lambda d: target.exists() and target.stat().st_size > 0, "the download")
    loaded = AppConfig.model_validate_yaml(str(target))
    assert loaded.server.port == 9090
    assert loaded.database.backend.kind == "MysqlBackend"
    assert target.read_text(encoding="utf-8").startswith("# Configuration of the demo service.")


def test_lists_maps_and_null_values_are_editable(editor):
    editor.click("add-workers")
    new = editor.data()["workers"][2]
    assert new == {"name": "", "queue": "default", "concurrency": 2, "schedule": None}
    assert "should match pattern" in editor.error_at("workers.2.name")
    editor.type("workers.2.name", "indexer")
    editor.click("up-workers.2")
    assert [w["name"] for w in editor.data()["workers"]] == ["mailer", "indexer", "reports"]
    editor.click("del-workers.0")
    assert [w["name"] for w in editor.data()["workers"]] == ["indexer", "reports"]

    editor.click("add-server.cors_origins")
    editor.type("server.cors_origins.1", "https://shop.example.com")
    assert editor.data()["server"]["cors_origins"] == ["https://example.com", "https://shop.example.com"]

    editor.click("add-features.experiments")
    key = editor.driver.find_element(By.ID, "k-features.experiments.key")
    key.send_keys("\b\b\bcheckout-v3\t")
    editor.wait_idle()
    assert editor.data()["features"]["experiments"] == {"search-v2": True, "checkout-v3": False}

    editor.click("n-server.tls")
    assert editor.data()["server"]["tls"] == {"cert_file": "/etc/demo/tls/cert.pem", "key_file": "/etc/demo/tls/key.pem"}
    assert editor.control("server.tls.cert_file").get_attribute("value") == "/etc/demo/tls/cert.pem"
    editor.click("n-features.rate_limit_per_minute")
    assert editor.data()["features"]["rate_limit_per_minute"] is None
    assert not editor.control("features.rate_limit_per_minute").is_enabled()
    assert editor.driver.find_element(By.ID, "validity").text == "\u2713 Valid"
    text = editor.yaml()
    assert "rate_limit_per_minute: null" in text and "checkout-v3: false" in text


def test_examples_json_files_and_the_data_dictionary(editor, tmp_path):
    editor.click("btn-example-random")
    editor.wait(lambda d: editor.control("name").get_attribute("value") != "demo", "a random example")
    editor.driver.find_element(By.ID, "status-action").click()  # undo
    editor.wait_idle()
    assert editor.control("name").get_attribute("value") == "demo"

    existing = tmp_path / "existing.json"
    existing.write_text(json.dumps({"name": "from-file", "server": {"port": 7000},
                                    "database": {"backend": {"kind": "PostgresBackend"}},
                                    "cache": {"max_entries": 5}}))
    chooser = editor.driver.find_element(By.ID, "file-json")
    editor.js("arguments[0].hidden = false", chooser)
    chooser.send_keys(str(existing))
    editor.wait(lambda d: editor.control("name").get_attribute("value") == "from-file", "the opened file")
    editor.wait_idle()
    # defaults of the keys the file leaves out are filled in
    assert editor.control("server.host").get_attribute("value") == "127.0.0.1"
    assert editor.data()["database"]["backend"]["sslmode"] == "prefer"

    editor.tab("json")
    area = editor.driver.find_element(By.ID, "json-text")
    area.clear()
    area.send_keys("{not json")
    editor.driver.find_element(By.ID, "btn-json-apply").click()
    assert "not valid JSON" in editor.driver.find_element(By.ID, "json-note").text
    assert editor.control("name").get_attribute("value") == "from-file"

    editor.tab("dict")
    editor.click("btn-data-dict-current")
    table = editor.driver.find_element(By.ID, "data-dict")
    editor.wait(lambda d: "from-file" in table.text, "the data dictionary")
    assert "PostgreSQL" in table.text


def test_server_failures_are_reported_and_edits_kept(editor):
    editor.js("""window.__fetch = window.fetch;
                 window.fetch = () => Promise.reject(new TypeError('Failed to fetch'));""")
    editor.type("server.host", "0.0.0.0")
    banner = editor.driver.find_element(By.ID, "banner")
    assert banner.is_displayed()
    assert "cannot be reached" in banner.text and "edits are kept" in banner.text
    assert editor.driver.find_element(By.ID, "validity").text == "Not checked"

    editor.js("""window.fetch = (url, init) => String(url).startsWith('validate/')
                     ? Promise.resolve(new Response('Internal Server Error', {status: 500}))
                     : window.__fetch(url, init);""")
    editor.click("btn-validate")
    assert "answered 500" in banner.text
    editor.js("window.fetch = window.__fetch")
    editor.click("btn-retry")
    assert not banner.is_displayed()
    assert editor.data()["server"]["host"] == "0.0.0.0"
    assert "host: 0.0.0.0" in editor.yaml()


def test_text_from_the_schema_and_data_is_shown_as_text(server, make_editor):
    editor = make_editor(server.url("/nested/hostile/"))
    assert editor.js("return window.__pwned") is None
    assert editor.driver.find_element(By.ID, "app-title").text == f"Hostile {SCRIPT}"
    assert editor.driver.find_element(By.ID, "app-description").text == f"Doc {IMG}"
    inner = editor.wrapper("inner")
    assert inner.find_element(By.CSS_SELECTOR, "legend .title").text == f"Inner {IMG}"
    assert "Inner doc <script>window.__pwned=4</script>" in inner.text
    assert f"Note {SCRIPT}" in inner.text and f"Field doc {IMG}" in inner.text
    assert editor.control("inner.note").get_attribute("value") == SVG
    options = [o.text for o in editor.driver.find_elements(By.CSS_SELECTOR, 'select[data-variant-of="choice"] option')]
    assert options == [f"Alpha {SVG}", f"Beta {IMG}"]
    assert [o.text for o in editor.control("mode").find_elements(By.TAG_NAME, "option")] == ["plain", "<b>bold</b>"]
    assert editor.driver.find_element(By.ID, f"k-labels.{_enc(IMG)}").get_attribute("value") == IMG
    assert editor.driver.find_elements(By.CSS_SELECTOR, "#form img, #form script, #form svg, #form b") == []
    editor.choose_variant("choice", f"Beta {IMG}")
    time.sleep(0.2)
    assert editor.js("return window.__pwned") is None


def test_other_field_types_render_and_edit(server, make_editor):
    editor = make_editor(server.url("/kinds/"))
    assert editor.driver.find_element(By.ID, "validity").text == "\u2713 Valid"
    assert editor.control("text").tag_name == "textarea"
    assert editor.control("when").get_attribute("value") == "2024-01-02"
    editor.type("pair.1", "two")
    editor.type("either", "7")
    editor.type("anything", '{"k": [true, null]}')
    editor.type("matrix.1.0", "4")
    editor.click("add-tags")
    editor.type("tags.1", "y")
    if editor.data()["maybe_list"] is None:  # a None default gets a random example value
        editor.click("n-maybe_list")
    editor.click("add-maybe_list")
    editor.type(f"maybe_list.{len(editor.data()['maybe_list']) - 1}", "9")
    editor.choose_variant("opt_either", "Point")
    editor.type("opt_either.y", "6")
    editor.type("points.origin.x", "-3")
    editor.type("ratio", "0.3")
    assert "multiple of 0.25" in editor.error_at("ratio")
    editor.type("ratio", "0.75")
    data = editor.data()
    assert data["pair"] == [1, "two"] and data["either"] == 7 and data["anything"] == {"k": [True, None]}
    assert data["matrix"] == [[1, 2], [4]] and data["tags"] == ["x", "y"] and data["maybe_list"][-1] == 9
    assert data["opt_either"] == {"x": 0, "y": 6} and data["points"] == {"origin": {"x": -3, "y": 0}}
    assert editor.driver.find_element(By.ID, "validity").text == "\u2713 Valid"
    assert yaml.safe_load(editor.yaml())["opt_either"] == {"x": 0, "y": 6}
    assert editor.console_errors() == []


def _enc(text):
    return "".join(c if c.isalnum() or c in "_.-" else f"_{ord(c):x}_" for c in text)


def test_screenshot(editor, browser):
    out = REPO / "build"
    out.mkdir(exist_ok=True)
    height = editor.js("return document.documentElement.scrollHeight")
    browser.set_window_size(1400, min(height + 120, 3600))
    try:
        browser.save_screenshot(str(out / "editor-screenshot.png"))
        browser.set_window_size(390, 1600)
        browser.save_screenshot(str(out / "editor-screenshot-phone.png"))
        browser.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        browser.set_window_size(1400, 1000)
        browser.save_screenshot(str(out / "editor-screenshot-dark.png"))
    finally:
        browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        browser.set_window_size(1400, 1000)
    assert (out / "editor-screenshot.png").stat().st_size > 10000
