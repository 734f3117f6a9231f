"""`morvane watch`, run as the installed console script on real files."""
import os
import queue
import shutil
import signal
import subprocess
import sysconfig
import threading
from pathlib import Path

import pytest

import morvane

pytest.importorskip("watchfiles")

SCRIPT = Path(sysconfig.get_path("scripts")) / "morvane"
BUILD = Path(morvane.__file__).resolve().parent.parent
MODELS = Path(__file__).resolve().parent / "live_models.py"


class Watching:
    """The command running in the background, its output read line by line."""

    def __init__(self, folder, *args):
        environment = {**os.environ, "PYTHONPATH": str(BUILD)}
        self.process = subprocess.Popen([str(SCRIPT), "watch", "live_models:Service", *args], cwd=folder,
                                        env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line.rstrip("\n")) for line in self.process.stdout],
                         daemon=True).start()

    def next_lines(self, count):
        return [self.lines.get(timeout=30) for _ in range(count)]

    def stop(self, signum):
        self.process.send_signal(signum)
        self.process.wait(timeout=30)
        rest = []
        while True:
            try:
                rest.append(self.lines.get(timeout=5))
            except queue.Empty:
                return rest
            if rest[-1].startswith("stopped"):
                return rest


def replace(path, text):
    temporary = f"{path}.tmp"
    Path(temporary).write_text(text)
    os.replace(temporary, path)


@pytest.fixture
def folder(tmp_path):
    if not SCRIPT.exists():
        pytest.fail(f"{SCRIPT} is missing: `make test` installs the package before running the tests")
    shutil.copy(MODELS, tmp_path / "live_models.py")
    (tmp_path / "config.yaml").write_text("server:\n  port: 8080\n")
    secrets = tmp_path / "secrets"
    secrets.mkdir()
    (secrets / "password").write_text("hunter2")
    return tmp_path


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_watch_prints_changes_problems_and_restarts_then_stops(folder, signum):
    watching = Watching(folder, "config.yaml", "--secrets-dir", "secrets")
    try:
        assert watching.next_lines(1) == ["v1 loaded config.yaml; watching (Ctrl-C stops)"]
        replace(folder / "config.yaml", "server:\n  port: 9000\n  workers: 4\n")
        assert sorted(watching.next_lines(2)) == [
            "restart required: server.workers: 1 -> 4 (config.yaml:3:12)",
            "v2 server.port: 8080 -> 9000 (config.yaml:2:9)",
        ]
        replace(folder / "config.yaml", "server:\n  port: nine\n")
        assert watching.next_lines(2) == [
            "rejected: 1 problem, the configuration in effect stays",
            "  config.yaml:2:9: server.port: Input should be a valid integer, unable to parse string as an integer",
        ]
        replace(folder / "secrets" / "password", "hunter3")
        assert watching.next_lines(2)[0] == "rejected: 1 problem, the configuration in effect stays"
        replace(folder / "config.yaml", "server:\n  port: 9000\n  workers: 4\n")
        assert watching.next_lines(1) == ['v3 password: "**********" -> "**********" (secret password)']
    finally:
        rest = watching.stop(signum)
    assert watching.process.returncode == 0
    assert rest[-1] == "stopped at v3"
    assert "hunter" not in " ".join(rest) + watching.process.stderr.read()


def test_watch_refuses_a_first_load_that_fails(folder):
    (folder / "config.yaml").write_text("server:\n  port: nine\n")
    result = subprocess.run([str(SCRIPT), "watch", "live_models:Service", "config.yaml"], cwd=folder,
                            env={**os.environ, "PYTHONPATH": str(BUILD)}, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "config.yaml:2:9: server.port: Input should be a valid integer" in result.stderr
