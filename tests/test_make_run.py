"""`make run` with its port taken stops before building and says how to choose another port."""
import os
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_make_run_on_a_taken_port_says_how_to_choose_another():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        # Not the jobserver of a `make test` that runs these tests.
        env = {key: value for key, value in os.environ.items() if key not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
        result = subprocess.run(["make", "--no-print-directory", "run", "HOST=127.0.0.1", f"PORT={port}"], cwd=REPO,
                                env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode != 0
    assert f"cannot listen on 127.0.0.1:{port}" in result.stderr
    assert f"Choose another port: make run PORT={port + 1}" in result.stderr
    assert "Building" not in result.stdout + result.stderr
