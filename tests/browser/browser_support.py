"""What the browser tests share: a server thread, the page driver and the router under test."""
import socket
import threading
import time

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT_SECONDS = 15


class ServerThread:
    """Serves an ASGI app on a free local port until the context ends."""

    def __init__(self, app):
        import uvicorn

        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [self.socket]}, daemon=True)

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        self.thread.start()
        deadline = time.monotonic() + WAIT_SECONDS
        while not self.server.started:
            if time.monotonic() > deadline or not self.thread.is_alive():
                raise RuntimeError("the test server did not start")
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.server.should_exit = True
        self.thread.join(WAIT_SECONDS)
        self.socket.close()


class Editor:
    """The editor page as the tests use it, addressed by the fields' data paths."""

    def __init__(self, driver, url):
        self.driver = driver
        self.url = url

    def open(self):
        self.driver.get(self.url)
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#form .fields"), "the form to render")
        self.wait_idle()
        return self

    def wait(self, condition, what, timeout=WAIT_SECONDS):
        # A condition may read an element that the page replaces while it renders: asked again, it
        # finds the new one.
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05,
                             ignored_exceptions=(StaleElementReferenceException,)).until(condition, f"waiting for {what}")

    def wait_idle(self):
        self.wait(lambda d: d.execute_script("return document.body.dataset.sync === 'idle' && document.body.dataset.requests === '0'"),
                  "the server round trips")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def control(self, path):
        return self.driver.find_element(By.CSS_SELECTOR, f'[data-path="{path}"]')

    def controls(self, path):
        return self.driver.find_elements(By.CSS_SELECTOR, f'[data-path="{path}"]')

    def wrapper(self, path):
        return self.driver.find_element(By.CSS_SELECTOR, f'[data-field="{path}"]')

    def type(self, path, text):
        element = self.control(path)
        element.send_keys(Keys.CONTROL, "a")
        element.send_keys(Keys.DELETE)
        element.send_keys(text)
        self.wait_idle()

    def choose(self, element, visible_text):
        Select(element).select_by_visible_text(visible_text)
        self.wait_idle()

    def choose_variant(self, path, visible_text):
        self.choose(self.driver.find_element(By.CSS_SELECTOR, f'select[data-variant-of="{path}"]'), visible_text)

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()
        self.wait_idle()

    def data(self):
        return self.js("return window.morvaneEditor.getData()")

    def error_at(self, path):
        wrapper = self.wrapper(path)
        if "has-error" not in wrapper.get_attribute("class").split():
            return None
        return wrapper.find_element(By.CSS_SELECTOR, ":scope > .error, :scope > legend ~ .error").text

    def tab(self, name):
        self.driver.find_element(By.ID, f"tab-{name}").click()

    def yaml(self):
        self.tab("yaml")
        return self.driver.find_element(By.ID, "yaml-preview").text

    def console_errors(self):
        return [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]
