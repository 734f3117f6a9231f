"""Concurrency: threads sharing classes and instances get the results a single thread gets, and a
uvicorn server under a mixed load from concurrent clients answers every request."""
import os
import random
import socket
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path
from typing import Dict, List

import httpx
import pytest

from morvane import ConfigNode
from morvane.utils import convert_text_to_comment
from reliability_models import APP_DATA, App, Cloud, Disk, OddKeys, Port, Tree, Wide, nested_tree_data

THREADS = 8
SECONDS = 3.0
TESTS_DIR = Path(__file__).parent

INVALID_DATA = {"name": 3, "endpoint": {"port": 0}, "limits": {"low": 9, "high": 2}, "storage": {"kind": "Tape"}}


class Plain(ConfigNode):
    n: int
    s: str
    b: bool


class Numbers(ConfigNode):
    """Long enough to be written without the GIL, with integers that need the interpreter's int."""

    values: List[int]
    labels: Dict[str, str]


class Leaf(ConfigNode):
    def edit_data_dict(self, data_dict):
        data_dict.setdefault("visited", []).append(type(self).__name__)


class Branch(Leaf):
    first: Leaf = Leaf()
    second: Leaf = Leaf()


class Census(Leaf):
    """Every node adds its class name to the shared data dictionary."""

    left: Branch = Branch()
    right: Branch = Branch()


def normalised_default_example():
    """The default-filled example without what stays random: the union member chosen, and the
    region of a cloud store (its default None is no real default)."""
    example = App.mock_with_default()
    storage = example.storage.model_dump(exclude={"region"})
    return example.model_dump(exclude={"storage"}), storage in ({"path": Disk().path, "kind": "Disk"},
                                                                {"bucket": Cloud().bucket, "kind": "Cloud"})


def round_trips(example):
    return type(example).model_validate(example.model_dump(by_alias=True)) == example


def operations(yaml_path):
    """Each operation returns a value that must be the same on every thread and every call."""
    instance, odd, wide = App.model_validate(APP_DATA), OddKeys(), Wide.model_validate(
        {"member": {"kind": "Member07", "value": 7}})
    tree = Tree.model_validate(nested_tree_data(30))
    numbers = Numbers(values=[i * 10 ** (i % 45) for i in range(2000)],
                      labels={f"k{i}": "naïve 服务 🚀" * (i % 4) for i in range(300)})
    return {
        "dump": lambda: instance.model_dump_yaml(),
        "dump commented": lambda: instance.model_dump_yaml(comment=True, indent=4),
        "dump aliases commented": lambda: odd.model_dump_yaml(comment=True, by_alias=True),
        "dump wide union": lambda: wide.model_dump_yaml(comment=True),
        "dump deep tree": lambda: tree.model_dump_yaml(comment=True),
        "dump long text": lambda: numbers.model_dump_yaml(),
        "load": lambda: App.model_validate_yaml(yaml_path),
        "validate valid": lambda: App.get_validate_result(APP_DATA).model_dump(),
        "validate invalid": lambda: App.get_validate_result(INVALID_DATA).model_dump_json(),
        "data dictionary": lambda: Census().get_data_dict(),
        "mock": lambda: round_trips(App.mock()) and round_trips(Wide.mock()) and round_trips(Port.mock()),
        "mock with default": normalised_default_example,
        "mock with blank": lambda: Plain.mock_with_blank().__dict__,
        "mock yaml": lambda: bool(App.model_dump_mock_yaml()),
        "comment text": lambda: convert_text_to_comment("  a\n  b  \n", 2, 3),
        "router": lambda: [route.path for route in App.get_api_router("/x").routes],
    }


@pytest.fixture
def fast_switching():
    """Switches threads as often as the interpreter allows, to interleave the native calls."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_sharing_classes_and_instances_get_single_threaded_results(tmp_path, fast_switching):
    yaml_path = tmp_path / "app.yaml"
    yaml_path.write_text(App.model_validate(APP_DATA).model_dump_yaml(comment=True), encoding="utf-8")
    table = operations(yaml_path)
    expected = {name: operation() for name, operation in table.items()}
    calls, mismatches = Counter(), []
    start = threading.Barrier(THREADS)

    def worker(seed):
        order = list(table)
        random.Random(seed).shuffle(order)
        start.wait()
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline:
            for name in order:
                try:
                    result = table[name]()
                except Exception as error:  # reported below with the operation's name
                    result = error
                calls[name] += 1
                if result != expected[name]:
                    mismatches.append((name, result))

    workers = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join(SECONDS + 60)
    assert not any(thread.is_alive() for thread in workers)
    print(f"\nthreads: {sum(calls.values())} calls, {dict(calls)}")
    assert mismatches == []
    assert all(calls[name] >= THREADS for name in table)


# ---- a uvicorn server under load ------------------------------------------------------------

SERVER = """
import sys, uvicorn
from fastapi import FastAPI
from reliability_models import App, Limits, Port
app = FastAPI()
app.include_router(App.get_api_router("/app"))
app.include_router(Limits.get_api_router("/limits"))
app.include_router(Port.get_api_router("/port", html="<p>port</p>"))
uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[1]), log_level="warning")
"""

REQUESTS = [
    ("GET", "/app/schema/", None), ("GET", "/app/schema/?by_alias=true", None), ("GET", "/app/mock/", None),
    ("GET", "/app/mock/?default=false", None), ("GET", "/app/yaml/", None), ("GET", "/app/yaml/?default=false", None),
    ("POST", "/app/yaml/", APP_DATA), ("POST", "/app/yaml/?comment=false&indent=4&by_alias=true", APP_DATA),
    ("POST", "/app/validate/", APP_DATA), ("POST", "/app/validate/", INVALID_DATA),
    ("GET", "/app/data-dict/", None), ("POST", "/app/data-dict/", APP_DATA), ("GET", "/app/", None),
    ("GET", "/limits/mock/?default=false", None), ("GET", "/limits/yaml/", None),
    ("POST", "/limits/validate/", {"low": 5, "high": 1}), ("POST", "/limits/data-dict/", {"low": 1}),
    ("GET", "/port/mock/", None), ("POST", "/port/validate/", {}), ("GET", "/port/", None),
]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def server():
    port = free_port()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    process = subprocess.Popen([sys.executable, "-c", SERVER, str(port)], cwd=TESTS_DIR, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    base_url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 60
        while True:
            assert process.poll() is None, process.stdout.read()
            try:
                if httpx.get(base_url + "/openapi.json", timeout=2).status_code == 200:
                    break
            except httpx.TransportError:
                pass
            assert time.monotonic() < deadline, "the server did not start"
            time.sleep(0.1)
        yield base_url, process
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def test_uvicorn_answers_a_mixed_load_from_concurrent_clients(server):
    base_url, process = server
    served, failures = Counter(), []
    start = threading.Barrier(THREADS)

    def client(seed):
        order = list(REQUESTS)
        random.Random(seed).shuffle(order)
        with httpx.Client(base_url=base_url, timeout=30) as http:
            start.wait()
            deadline = time.monotonic() + SECONDS
            while time.monotonic() < deadline:
                for method, path, body in order:
                    response = http.request(method, path, json=body)
                    served[response.status_code] += 1
                    if response.status_code != 200:
                        failures.append((method, path, response.status_code, response.text[:200]))

    clients = [threading.Thread(target=client, args=(seed,)) for seed in range(THREADS)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join(SECONDS + 120)
    assert not any(thread.is_alive() for thread in clients)
    print(f"\nuvicorn: {sum(served.values())} requests served by status {dict(served)}")
    assert failures == []
    assert served[200] >= len(REQUESTS)
    assert process.poll() is None
