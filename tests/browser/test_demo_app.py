"""The demo application outside the browser: its example file, its routes and its Ctrl-C."""
import signal
import socket
import subprocess
import sys
import time
import urllib.request

from fastapi.testclient import TestClient

import demo_app
from demo_app import AppConfig, create_app, write_example

DEMO = demo_app.__file__


def test_example_file_loads_back(tmp_path):
    path = write_example(tmp_path / "nested" / "config.yaml")
    text = path.read_text(encoding="utf-8")
    assert text.startswith("# Configuration of the demo service.")
    assert "# HTTP server" in text
    assert AppConfig.model_validate_yaml(str(path)).server.port == 8080


def test_app_serves_the_editor_under_its_prefix():
    client = TestClient(create_app("/settings"))
    response = client.get("/", follow_redirects=False)
    assert response.status_code == 307 and response.headers["location"] == "/settings/"
    page = client.get("/settings/")
    assert page.status_code == 200 and "configuration editor" in page.text
    assert client.get("/settings/schema/").json()["title"] == "Demo service"


def test_ctrl_c_stops_the_demo_cleanly(tmp_path):
    """`make run` execs the demo, so it ends without a make error only if the demo exits normally on SIGINT."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    example = tmp_path / "demo-config.yaml"
    demo = subprocess.Popen([sys.executable, str(DEMO), "--port", str(port), "--example", str(example)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/config/schema/", timeout=1).close()
                break
            except OSError:
                assert demo.poll() is None and time.monotonic() < deadline, "the demo did not start"
                time.sleep(0.1)
        demo.send_signal(signal.SIGINT)
        output, _ = demo.communicate(timeout=30)
    finally:
        demo.kill()
    assert demo.returncode == 0, output
    assert output.rstrip().endswith("Demo stopped.") and "Traceback" not in output, output
    assert AppConfig.model_validate_yaml(str(example)).server.port == 8080
