"""The demo application outside the browser: its example file and its routes."""
from fastapi.testclient import TestClient

from demo_app import AppConfig, create_app, write_example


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
