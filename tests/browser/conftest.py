"""Fixtures of the browser tests: a uvicorn server in a thread and one headless Chromium per module.

Tests that take the `browser` fixture carry the `browser` mark (`-m "not browser"` leaves them
out). Without Chromium they skip, and the run says at its end that the editor page went untested;
with MORVANE_REQUIRE_BROWSER=1 (CI) they fail instead of skipping."""
import os
import shutil
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "examples"))

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:  # pragma: no cover - the test venvs have selenium
    webdriver = None

BROWSER_REQUIRED = os.environ.get("MORVANE_REQUIRE_BROWSER") == "1"
# Where `make test` finds the notice that it repeats after its last step.
NOTICE_FILE = os.environ.get("MORVANE_BROWSER_NOTICE")
INSTALL_HINT = ("install Chromium and its driver (Debian: sudo apt-get install chromium chromium-driver; "
                "other systems: any chromium or chromium-browser with a matching chromedriver on PATH)")
MISSING_REASON = "the editor page needs a browser"


def browser_missing():
    if webdriver is None:
        return "selenium is not installed"
    if not (CHROMIUM and CHROMEDRIVER):
        return "chromium and chromedriver are not installed"
    return None


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    for item in items:
        if "browser" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.browser)


def pytest_terminal_summary(terminalreporter):
    skipped = [report for report in terminalreporter.stats.get("skipped", [])
               if MISSING_REASON in str(report.longrepr)]
    if not skipped:
        return
    notice = (f"THE EDITOR PAGE WAS NOT TESTED: {len(skipped)} browser tests skipped because {browser_missing()}.\n"
              f"To test it, {INSTALL_HINT}, then run the tests again.")
    terminalreporter.section("editor not tested", yellow=True, bold=True)
    terminalreporter.line(notice, yellow=True, bold=True)
    if NOTICE_FILE:
        Path(NOTICE_FILE).write_text(notice + "\n", encoding="utf-8")


@pytest.fixture(scope="module")
def serve():
    """serve(app) starts `app` for the rest of the module and returns its ServerThread."""
    from browser_support import ServerThread

    servers = []

    def start(app):
        server = ServerThread(app).__enter__()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.__exit__(None, None, None)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    missing = browser_missing()
    if missing and BROWSER_REQUIRED:
        pytest.fail(f"{MISSING_REASON} and MORVANE_REQUIRE_BROWSER=1, but {missing}: {INSTALL_HINT}", pytrace=False)
    if missing:
        pytest.skip(f"{MISSING_REASON}: {missing}")
    downloads = tmp_path_factory.mktemp("downloads")
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1400,1000", "--lang=en-US"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    driver.downloads = downloads
    yield driver
    driver.quit()


@pytest.fixture
def make_editor(browser):
    from browser_support import Editor

    def make(url):
        return Editor(browser, url).open()
    return make
