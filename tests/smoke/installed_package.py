"""Smoke test of an installed morvane, run with the Python of a fresh virtualenv that holds only
the package (from a wheel or an sdist), its dependencies and httpx:

    python tests/smoke/installed_package.py [--no-compiler]

It imports the package from that virtualenv, writes a commented dump to a file and loads it
back, and drives the router (schema, validation, commented YAML, the editor page) through
FastAPI's test client. With --no-compiler it first makes sure that no C or C++ compiler can be
found, so that a passing run shows the package works without one."""
import argparse
import shutil
import sys
import sysconfig
import tempfile
from pathlib import Path

COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++")


def check_no_compiler():
    configured = (sysconfig.get_config_var("CC") or "").split()[:1] + (sysconfig.get_config_var("CXX") or "").split()[:1]
    found = {name: shutil.which(name) for name in (*COMPILERS, *configured) if shutil.which(name)}
    assert not found, f"a compiler is on PATH: {found}"


def check_installed_copy():
    import morvane

    package = Path(morvane.__file__).resolve().parent
    site_packages = Path(sysconfig.get_paths()["platlib"]).resolve()
    assert package.parent == site_packages, f"morvane imported from {package}, not from {site_packages}"
    shipped = {path.name for path in package.iterdir()}
    assert {"py.typed", "__init__.pyi", "node.pyi", "static"} <= shipped, sorted(shipped)
    assert not [name for name in shipped if name.endswith(".py")], sorted(shipped)
    return package


def check_dump_and_load(App, directory):
    text = App().model_dump_yaml(comment=True)
    assert text.startswith("# Demo application.\n"), text
    assert "# Server\n# Where the service listens.\nserver:\n" in text, text
    path = Path(directory) / "app.yaml"
    path.write_text(text, encoding="utf-8")
    loaded = App.model_validate_yaml(str(path))
    assert loaded == App() and loaded.server.port == 8000


def check_router(App):
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    app = FastAPI()
    app.include_router(App.get_api_router("/config"))
    client = TestClient(app)
    assert client.get("/config/schema/").json()["title"] == "App"
    valid = client.post("/config/validate/", json={"server": {"port": 8080}}).json()
    invalid = client.post("/config/validate/", json={"server": {"port": "eighty"}}).json()
    assert valid["result"] is True and invalid["result"] is False, (valid, invalid)
    assert client.post("/config/yaml/", json={"name": "x"}).json()["yaml"].startswith("# Demo application.")
    page = client.get("/config/")
    assert page.status_code == 200 and "<html" in page.text.lower()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-compiler", action="store_true", help="fail if a C or C++ compiler is on PATH")
    args = parser.parse_args()
    if args.no_compiler:
        check_no_compiler()
    package = check_installed_copy()

    from morvane import ConfigNode, set_title

    @set_title("Server")
    class Server(ConfigNode):
        """Where the service listens."""
        host: str = "127.0.0.1"
        port: int = 8000

    class App(ConfigNode):
        """Demo application."""
        name: str = "demo"
        server: Server = Server()

    with tempfile.TemporaryDirectory() as directory:
        check_dump_and_load(App, directory)
    check_router(App)
    print(f"smoke test passed: morvane from {package} on Python {sys.version.split()[0]}"
          f"{', with no compiler on PATH' if args.no_compiler else ''}")


if __name__ == "__main__":
    main()
