"""Live configuration: real files in a temporary folder, followed while they change."""
import os
import shutil
import threading
import time

import pytest

from live_models import Service
from morvane.layers import LayeredValidationError, LoadResult, load, watch

pytest.importorskip("watchfiles")


def wait_for(condition, timeout=10.0):
    """Polls `condition` until it holds; the file watcher answers asynchronously."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError("condition not met in time")


def replace(path, text):
    """Writes `text` beside `path`, then renames it over `path` (as editors and Vault Agent do)."""
    temporary = f"{path}.tmp"
    with open(temporary, "w") as file:
        file.write(text)
    os.replace(temporary, path)


def live_threads():
    return [thread for thread in threading.enumerate() if thread.name == "morvane-live"]


def open_files_and_threads():
    """What the process holds: its file descriptors and its threads, native ones too."""
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


def released(before):
    """Nothing held beyond `before` (handles of an earlier test may still be closing then)."""
    return lambda: all(now <= then for now, then in zip(open_files_and_threads(), before))


@pytest.fixture
def config(tmp_path):
    path = tmp_path / "config.yaml"
    path.write_text("server:\n  port: 8080\n")
    return path


def test_first_load_is_load(config):
    with watch(Service, config) as live:
        assert live.version == 1 and isinstance(live.current, LoadResult)
        assert live.current.model == load(Service, config).model
        assert live.problems == [] and live.pending_restart == []
    config.write_text("server:\n  port: nope\n")
    with pytest.raises(LayeredValidationError) as failure:
        watch(Service, config)
    assert failure.value.problems[0]["origin"] == f"{config}:2:9"
    assert live_threads() == []


def test_accepted_change_is_published_whole(config):
    with watch(Service, config) as live:
        before = live.current
        changes = []
        live.on_change(changes.append)
        replace(config, "server:\n  host: example.org\n  port: 9000\n")
        wait_for(lambda: live.version == 2)
        # The old snapshot is as it was: model and origins agree.
        assert before.model.server.port == 8080 and before.origin("server.port").line == 2
        assert live.current is not before and live.current.model.server.port == 9000
        wait_for(lambda: changes)
        (change,) = changes
        assert change.version == 2 and change.result is live.current
        assert [str(entry) for entry in change.diff] == [
            f'server.host: "localhost" -> "example.org" ({config}:2:9)',
            f"server.port: 8080 -> 9000 ({config}:3:9)",
        ]
        entry = change.diff[1]
        assert (entry.path, entry.old, entry.new, entry.origin.line, entry.origin.column) == ("server.port", 8080, 9000, 3, 9)


def test_same_values_from_new_places_keep_the_version(config):
    with watch(Service, config) as live:
        changes = []
        live.on_change(changes.append)
        replace(config, "# the port moved down a line\nserver:\n  port: 8080\n")
        wait_for(lambda: live.current.origin("server.port").line == 3)
        assert live.version == 1 and changes == []


@pytest.mark.parametrize(
    "bad, origin, kind",
    [
        ("server:\n  port: nope\n", ":2:9", "int_parsing"),
        ("server:\n  port: [8080\n", ":3:1", "yaml_error"),
        ("server:\n  prot: 1\n", ":2:3", "extra_forbidden"),
    ],
)
def test_invalid_update_is_rejected_and_the_next_good_one_applied(config, bad, origin, kind):
    with watch(Service, config) as live:
        rejected = []
        live.on_reject(rejected.append)
        replace(config, bad)
        wait_for(lambda: rejected)
        assert live.version == 1 and live.current.model.server.port == 8080
        assert [(p["type"], p["origin"]) for p in live.problems] == [(kind, f"{config}{origin}")]
        assert rejected[0] == live.problems
        replace(config, "server:\n  port: 9000\n")
        wait_for(lambda: live.version == 2)
        assert live.current.model.server.port == 9000 and live.problems == []


def test_half_written_file_is_never_applied(config):
    with watch(Service, config) as live:
        seen = []
        live.on_change(lambda change: seen.append(change.result.model.server.port))
        rejected = []
        live.on_reject(rejected.append)
        with open(config, "w") as file:  # truncated, then written in two parts
            wait_for(lambda: rejected)
            # Empty, the file is not an empty layer (every value its default) but a text to come.
            assert live.problems[0]["type"] == "file_error" and live.problems[0]["origin"] == str(config)
            file.write("server:\n  port: [90")
            file.flush()
            wait_for(lambda: len(rejected) == 2)
            file.write("00]\n")
        wait_for(lambda: len(rejected) == 3)
        with open(config, "w") as file:
            file.write("server:\n  port: 9000\n")
        wait_for(lambda: live.version == 2)
        assert seen == [9000] and live.problems == []


def test_vanished_file_is_a_rejected_update(config):
    with watch(Service, config) as live:
        config.unlink()
        wait_for(lambda: live.problems)
        assert live.problems[0]["type"] == "file_error" and live.current.model.server.port == 8080
        config.write_text("server:\n  port: 9000\n")
        wait_for(lambda: live.version == 2)
        assert live.problems == []


def kubernetes_volume(folder, files, version):
    """A mounted ConfigMap or Secret as Kubernetes lays it out: each name a link into `..data`,
    itself a link to a timestamped folder; an update writes a new folder and swaps `..data`."""
    folder.mkdir(exist_ok=True)
    stamped = folder / f"..2026_12_15_{version:02d}"
    stamped.mkdir()
    for name, text in files.items():
        (stamped / name).write_text(text)
    link = folder / "..data_tmp"
    link.symlink_to(stamped.name)
    old = os.readlink(folder / "..data") if (folder / "..data").is_symlink() else None
    os.replace(link, folder / "..data")
    for name in files:
        if not (folder / name).is_symlink():
            (folder / name).symlink_to(f"..data/{name}")
    if old:
        shutil.rmtree(folder / old)


def test_kubernetes_configmap_and_secret_swaps(tmp_path):
    config_dir, secrets = tmp_path / "config", tmp_path / "secrets"
    kubernetes_volume(config_dir, {"config.yaml": "timeout: 5\n"}, 1)
    kubernetes_volume(secrets, {"password": "first"}, 1)
    with watch(Service, config_dir / "config.yaml", secrets_dir=secrets) as live:
        assert live.current.model.password.get_secret_value() == "first"
        changes = []
        live.on_change(changes.append)
        kubernetes_volume(secrets, {"password": "second"}, 2)
        wait_for(lambda: live.version == 2)
        assert live.current.model.password.get_secret_value() == "second"
        wait_for(lambda: changes)
        (entry,) = changes[0].diff
        # Every text of a change masks a secret.
        assert (entry.path, entry.old, entry.new, str(entry.origin)) == ("password", "**********", "**********", "secret password")
        assert "second" not in repr(changes[0].diff) and "first" not in str(entry)
        kubernetes_volume(config_dir, {"config.yaml": "timeout: 7\n"}, 2)
        wait_for(lambda: live.version == 3)
        assert live.current.model.timeout == 7
        assert str(live.current.origin("timeout")) == f"{config_dir / 'config.yaml'}:1:10"


def test_env_file_is_followed_and_environment_read_once(tmp_path, monkeypatch):
    env = tmp_path / ".env"
    env.write_text("APP_TIMEOUT=5\n")
    monkeypatch.setenv("APP_SERVER__HOST", "first.example")
    overrides = iter(["server.port=81"])  # read once, applied at every load
    with watch(Service, env_file=env, env_prefix="APP_", overrides=overrides) as live:
        monkeypatch.setenv("APP_SERVER__HOST", "second.example")
        env.write_text("APP_TIMEOUT=6\n")
        wait_for(lambda: live.version == 2)
        model = live.current.model
        assert (model.timeout, model.server.host, model.server.port) == (6, "first.example", 81)
        assert str(live.current.origin("timeout")) == f"{env}:1"


def test_restart_required_change_waits(config):
    with watch(Service, config) as live:
        replace(config, "server:\n  port: 9000\n  workers: 4\n")
        wait_for(lambda: live.version == 2)
        assert live.current.model.server.port == 9000 and live.current.model.server.workers == 1
        (waiting,) = live.pending_restart
        assert (waiting.path, waiting.old, waiting.new, str(waiting.origin)) == ("server.workers", 1, 4, f"{config}:3:12")
        # Only the waiting field changes: nothing is applied, the wait is kept.
        replace(config, "server:\n  port: 9000\n  workers: 8\n")
        wait_for(lambda: live.pending_restart and live.pending_restart[0].new == 8)
        assert live.version == 2
        replace(config, "server:\n  port: 9000\n")
        wait_for(lambda: live.pending_restart == [])
        assert live.version == 2


def test_subscribe_sees_only_its_values(config):
    with watch(Service, config) as live:
        server, timeout = [], []
        live.subscribe("server", server.append)
        live.subscribe(("timeout",), timeout.append)
        with pytest.raises(KeyError):
            live.subscribe("sever.port", print)
        replace(config, "server:\n  port: 8080\ntimeout: 9\n")
        wait_for(lambda: timeout)
        replace(config, "server:\n  port: 9000\ntimeout: 9\n")
        wait_for(lambda: server)
        assert [e.path for e in timeout[0].diff] == ["timeout"] and len(timeout) == 1
        assert [e.path for e in server[0].diff] == ["server.port"] and server[0].version == 3


def test_failing_callback_does_not_stop_following(config, monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    with watch(Service, config) as live:
        live.on_change(lambda change: 1 / 0)
        replace(config, "server:\n  port: 9000\n")
        wait_for(lambda: reported)
        assert reported[0].exc_type is ZeroDivisionError
        replace(config, "server:\n  port: 9001\n")
        wait_for(lambda: live.version == 3)


def test_close_leaves_no_thread_or_file(config):
    before = open_files_and_threads()
    for _ in range(3):
        live = watch(Service, config)
        assert len(live_threads()) == 1
        live.close()
        live.close()
        assert live_threads() == []
        # The file watcher's native thread ends (and closes its handles) just after close() returns.
        wait_for(released(before))
    with watch(Service, config) as live:
        live.on_change(lambda change: live.close())  # closing from a callback, on the watcher's thread
        replace(config, "server:\n  port: 9000\n")
        wait_for(lambda: live_threads() == [])
    wait_for(released(before))
    # After close, changes are no longer followed and the last configuration stays.
    replace(config, "server:\n  port: 9100\n")
    time.sleep(0.2)
    assert live.version == 2 and live.current.model.server.port == 9000


def test_router_serves_what_the_service_runs_with(config, tmp_path):
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    from morvane.layers import live_router

    secrets = tmp_path / "secrets"
    secrets.mkdir()
    (secrets / "password").write_text("hunter2")
    with watch(Service, config, secrets_dir=secrets) as live:
        app = FastAPI()
        app.include_router(live_router(live, "/config/live"))
        client = TestClient(app)
        replace(config, "server:\n  port: 9000\n  workers: 4\n")
        wait_for(lambda: live.version == 2)
        served = client.get("/config/live/").json()
        assert served["version"] == 2
        assert served["values"]["server.port"] == {
            "value": 9000, "origin": {"kind": "file", "name": str(config), "line": 2, "column": 9, "text": f"{config}:2:9"}}
        assert served["values"]["password"]["value"] == "**********"
        assert served["pending_restart"] == [
            {"path": "server.workers", "old": 1, "new": 4, "origin": f"{config}:3:12"}]
        replace(config, "server:\n  port: nine\n")
        wait_for(lambda: live.problems)
        served = client.get("/config/live/").json()
        assert served["version"] == 2 and served["problems"][0]["origin"] == f"{config}:2:9"
        text = client.get("/config/live/yaml/").text
        assert f"port: 9000  # {config}:2" in text and "hunter2" not in text + str(served)


def test_dropped_live_stops_following(config):
    import gc

    before = open_files_and_threads()
    live = watch(Service, config)
    assert len(live_threads()) == 1
    del live
    gc.collect()
    wait_for(lambda: live_threads() == [])
    wait_for(released(before))


def test_without_watchfiles_watch_says_what_to_install(config, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "watchfiles._rust_notify", None)
    with pytest.raises(ImportError, match=r"pip install 'morvane\[live\]'"):
        watch(Service, config)


def test_declared_layers_are_followed(tmp_path, monkeypatch):
    from pydantic import ConfigDict

    class Declared(Service):
        model_config = ConfigDict(extra="forbid", files=["config.yaml"], env_file=[".env", ".env.local"],
                                  env_prefix="APP_")

    monkeypatch.chdir(tmp_path)
    (tmp_path / "config.yaml").write_text("timeout: 5\n")
    (tmp_path / ".env").write_text("APP_SERVER__PORT=81\n")
    with watch(Declared, environ={}) as live:
        assert (live.current.model.timeout, live.current.model.server.port) == (5, 81)
        replace(tmp_path / "config.yaml", "timeout: 6\n")
        wait_for(lambda: live.version == 2)
        (tmp_path / ".env.local").write_text("APP_SERVER__PORT=82\n")  # a declared file that appears
        wait_for(lambda: live.version == 3)
        assert str(live.current.origin("server.port")) == ".env.local:1"


class StoreSource:
    """A source of one's own that can follow its changes: read() gives its values, watch(notify)
    calls notify() after each change, as a store's watch API does."""

    def __init__(self, timeout):
        self.timeout, self.notify, self.closed = timeout, None, False

    def read(self, model):
        from morvane.layers import Origin

        return [("timeout", self.timeout, Origin("store", "app/timeout"))]

    def watch(self, notify):
        self.notify = notify
        return self

    def close(self):
        self.closed = True

    def change(self, timeout):
        self.timeout = timeout
        threading.Thread(target=self.notify).start()  # from the store's own thread


def test_a_source_that_follows_its_changes(config):
    store = StoreSource(5)
    live = watch(Service, config, sources=iter([store]))
    changes = []
    live.on_change(changes.append)
    store.change(7)
    wait_for(lambda: live.version == 2)
    wait_for(lambda: changes)
    assert [str(entry) for entry in changes[0].diff] == ["timeout: 5 -> 7 (store app/timeout)"]
    replace(config, "server:\n  port: 9000\n")  # the files are followed as well
    wait_for(lambda: live.version == 3)
    assert live.current.model.timeout == 7
    live.close()
    assert store.closed
