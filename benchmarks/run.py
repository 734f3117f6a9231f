"""Benchmark runner: times morvane's workloads against baselines measured in the same run.

    python benchmarks/run.py            full run, writes benchmarks/results.md
    python benchmarks/run.py --quick    short smoke run, writes nothing unless --output is given

Every workload checks its output against the naive path before it is timed, so a
wrong result is reported as wrong and never timed. See README.md for what is measured.
"""
import argparse
import datetime
import gc
import io
import json
import math
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from importlib import metadata
from pathlib import Path
from typing import Callable, List, Optional

import yaml
from pydantic import ValidationError

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
# Subprocesses (uvicorn, the import timings) run elsewhere: give them the same package path.
if os.environ.get("PYTHONPATH"):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        str(Path(entry).resolve()) for entry in os.environ["PYTHONPATH"].split(os.pathsep) if entry)

from models import Config  # noqa: E402

NAIVE_DUMP_ARGS = dict(indent=2, sort_keys=False, allow_unicode=True, default_flow_style=False)


# ---------------------------------------------------------------------------- timing


@dataclass
class Timing:
    """How long to measure. The variants of one row are sampled in turns (rounds), so that a
    burst of load on the machine hits them alike; each variant gets at least `min_samples`
    samples and `min_time` seconds in all."""

    min_time: float
    min_samples: int
    slow_samples: int  # samples in all of a call that takes more than a second
    rounds: int
    http_seconds: int  # per round and endpoint
    import_runs: int


FULL = Timing(min_time=0.3, min_samples=9, slow_samples=3, rounds=3, http_seconds=2, import_runs=15)
QUICK = Timing(min_time=0.02, min_samples=3, slow_samples=1, rounds=1, http_seconds=1, import_runs=3)


@dataclass
class Pending:
    """A checked variant waiting to be timed: `first` is its checked call, which was the warm-up."""

    fn: Callable[[], object]
    first: float
    samples: List[float] = field(default_factory=list)


def sample_round(pending: Pending, timing: Timing) -> None:
    """Takes one round's share of the samples of one variant."""
    if pending.first > 1.0:
        wanted = 1 if pending.first > 10.0 else timing.slow_samples
        for _ in range(min(math.ceil(wanted / timing.rounds), wanted - len(pending.samples))):
            start = time.perf_counter()
            pending.fn()
            pending.samples.append(time.perf_counter() - start)
        return
    # Batch fast calls so that one sample lasts at least ~2 ms and timer overhead vanishes.
    number = max(1, int(0.002 / max(pending.first, 1e-9)))
    share, taken, began = math.ceil(timing.min_samples / timing.rounds), 0, time.perf_counter()
    while taken < share or time.perf_counter() - began < timing.min_time / timing.rounds:
        start = time.perf_counter()
        for _ in range(number):
            pending.fn()
        pending.samples.append((time.perf_counter() - start) / number)
        taken += 1
        if taken >= 2000:
            break


# ---------------------------------------------------------------------------- results


@dataclass
class Entry:
    """One timed variant of a workload: ours or a baseline."""

    name: str
    seconds: Optional[float] = None  # per call; for HTTP: requests per second
    status: str = ""  # empty when timed; else why not
    note: str = ""
    pending: Optional[Pending] = field(default=None, repr=False)


@dataclass
class Row:
    workload: str
    size: str
    ours: Entry
    baselines: List[Entry] = field(default_factory=list)
    per_node: Optional[float] = None
    throughput: bool = False  # HTTP rows hold requests per second, higher is better
    own_import: Optional[float] = None  # import row: `import morvane` with its dependencies already loaded

    def baseline(self, name: str) -> Optional[Entry]:
        return next((b for b in self.baselines if b.name == name), None)

    def measure(self, timing: Timing) -> "Row":
        """Times every checked variant of the row, in turns; the median of its samples."""
        pending = [e for e in [self.ours] + self.baselines if e.pending is not None]
        for _ in range(timing.rounds):
            for entry in pending:
                sample_round(entry.pending, timing)
        for entry in pending:
            entry.seconds = statistics.median(entry.pending.samples)
            entry.pending = None
        return self


def fmt_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds * 1e6:.3g} µs"


def fmt_ratio(ours: Entry, other: Entry, throughput: bool) -> str:
    """'ours vs X' as a plain phrase."""
    if ours.seconds is None or other.seconds is None:
        return ""
    if throughput:
        return f"ours {ours.seconds / other.seconds:.3g}x of {other.name}"
    factor = other.seconds / ours.seconds
    if factor >= 1:
        return f"ours {factor:.3g}x faster"
    return f"ours {1 / factor:.3g}x slower"


def fmt_value(entry: Entry, throughput: bool) -> str:
    if entry.seconds is None:
        return entry.status
    return f"{entry.seconds:,.0f} req/s" if throughput else fmt_time(entry.seconds)


def describe(row: Row) -> str:
    """One line: ours first, then each baseline with its 'ours vs X'."""
    parts = [f"ours {fmt_value(row.ours, row.throughput)}"]
    for other in row.baselines:
        text = f"{other.name} {fmt_value(other, row.throughput)}"
        ratio = fmt_ratio(row.ours, other, row.throughput)
        if ratio:
            text += f" ({ratio})"
        parts.append(text)
    return "; ".join(parts)


# ---------------------------------------------------------------------------- running variants


def run_entry(name: str, fn: Callable[[], object],
              check: Optional[Callable[[object], Optional[str]]] = None, note: str = "") -> Entry:
    """Check one call of `fn`, to be timed by Row.measure. A check raises AssertionError for a
    wrong result, or returns a remark that goes into the entry's note."""
    try:
        start = time.perf_counter()
        result = fn()
        first = time.perf_counter() - start
        remark = check(result) if check is not None else None
        note = "; ".join(filter(None, [note, remark]))
    except NotImplementedError:
        return Entry(name, status="not built yet", note=note)
    except AssertionError as error:
        return Entry(name, status=f"WRONG OUTPUT: {error}", note=note)
    except Exception as error:  # noqa: BLE001 - report, keep the other workloads going
        return Entry(name, status=f"error: {type(error).__name__}: {error}"[:200], note=note)
    return Entry(name, note=note, pending=Pending(fn, first))


def naive_dump(instance) -> str:
    return yaml.safe_dump(json.loads(instance.model_dump_json()), **NAIVE_DUMP_ARGS)


def peer_dump_commented(instance):
    """The peer's commented dump, or its nearest variant that works on these models, and a note
    when it had to fall back."""
    import pydantic_yaml

    try:
        pydantic_yaml.to_yaml_str(instance, add_comments=True)
    except TypeError:  # an older release without add_comments
        return (lambda: pydantic_yaml.to_yaml_str(instance)), "peer has no add_comments: timed its plain dump"
    except Exception as error:  # noqa: BLE001 - fall back, noted in the table
        note = (f"peer `add_comments=True` raises {type(error).__name__} ({error}) on these models "
                "(a ConfigLeaf, i.e. a RootModel of a scalar, with a docstring); timed `add_comments='fields-only'`, "
                "the same ruamel round trip without model docstrings")
        return (lambda: pydantic_yaml.to_yaml_str(instance, add_comments="fields-only")), note
    return (lambda: pydantic_yaml.to_yaml_str(instance, add_comments=True)), ""


def peer_fidelity(values) -> Callable[[str], str]:
    """A check that remarks when the peer's text reads back (with PyYAML, as the naive path would)
    to other values."""
    def check(text: str) -> str:
        if yaml.safe_load(text) == values:
            return ""
        return ("peer's text reads back with yaml.safe_load to other values: it writes YAML 1.2, so strings "
                "such as yes, no or 1:20 stay unquoted and 1e-07 has no dot, which a YAML 1.1 reader (PyYAML) "
                "takes for booleans, numbers and strings")

    return check


def have_peer() -> bool:
    try:
        import pydantic_yaml  # noqa: F401
    except ImportError:
        return False
    return True


# ---------------------------------------------------------------------------- workloads


def bench_dump(config: Config, timing: Timing, comment: bool) -> Row:
    instance = config.instance
    naive_text = naive_dump(instance)
    naive_values = yaml.safe_load(naive_text)

    def check_plain(text):
        assert text == naive_text, first_difference(text, naive_text)

    def check_commented(text):
        assert isinstance(text, str), f"returned {type(text).__name__}"
        assert text.startswith("# Benchmark application configuration"), "header comment missing"
        assert "# Section" in text and "# Port" in text, "node comments missing"
        assert yaml.safe_load(text) == naive_values, "commented text does not load back to the plain values"

    if comment:
        ours = run_entry("ours", lambda: instance.model_dump_yaml(comment=True), check_commented)
    else:
        ours = run_entry("ours", lambda: instance.model_dump_yaml(), check_plain)
    row = Row("commented dump" if comment else "plain dump", size_label(config), ours)
    row.baselines.append(run_entry("naive", lambda: naive_dump(instance)))
    if have_peer():
        import pydantic_yaml

        if comment:
            peer, note = peer_dump_commented(instance)
        else:
            peer, note = (lambda: pydantic_yaml.to_yaml_str(instance)), ""
        row.baselines.append(run_entry("peer", peer, peer_fidelity(naive_values), note=note))
    else:
        row.baselines.append(Entry("peer", status="pydantic-yaml not installed"))
    row.baselines.append(run_entry("floor", instance.model_dump_json))
    row.measure(timing)
    if ours.seconds is not None:
        row.per_node = ours.seconds / config.nodes
    return row


def first_difference(text: str, expected: str) -> str:
    for number, (got, want) in enumerate(zip(text.splitlines(), expected.splitlines()), 1):
        if got != want:
            return f"plain text differs from yaml.safe_dump at line {number}: {got!r} != {want!r}"
    return f"plain text differs from yaml.safe_dump in length ({len(text)} != {len(expected)} chars)"


def bench_load(config: Config, timing: Timing, workdir: Path) -> Row:
    model = config.model
    yaml_path = workdir / f"config_{config.width}.yaml"
    yaml_path.write_text(naive_dump(config.instance), encoding="utf-8")
    json_text = config.instance.model_dump_json()

    def naive():
        with open(yaml_path, encoding="utf-8") as file:
            return model.model_validate(yaml.safe_load(file))

    expected = naive()

    def check(instance):
        assert type(instance) is model, f"returned {type(instance).__name__}"
        assert instance == expected, "loaded instance differs from model_validate(yaml.safe_load(file))"

    row = Row("loading", size_label(config), run_entry("ours", lambda: model.model_validate_yaml(yaml_path), check))
    row.baselines.append(run_entry("naive", naive))
    if getattr(yaml, "__with_libyaml__", False):
        def libyaml():
            with open(yaml_path, encoding="utf-8") as file:
                return model.model_validate(yaml.load(file, Loader=yaml.CSafeLoader))

        row.baselines.append(run_entry("naive+libyaml", libyaml))
    if have_peer():
        import pydantic_yaml

        row.baselines.append(run_entry("peer", lambda: pydantic_yaml.parse_yaml_file_as(model, yaml_path)))
    row.baselines.append(run_entry("floor", lambda: model.model_validate_json(json_text)))
    return row.measure(timing)


def bench_setup_check(config: Config, timing: Timing, workdir: Path) -> Row:
    """The check that PyYAML's safe setup is its own, run before every native dump and load, against
    the plain dump and the load that it guards. It is reached through the test probe module."""
    try:
        from _yaml_loader_probe import pyyaml_setup_is_pristine
    except ImportError:
        ours = Entry("ours", status="needs the test probes (a build with -DMORVANE_TEST_PROBES=ON)")
    else:
        def check(pristine):
            assert pristine is True, "PyYAML's setup is not taken for its own: the native paths are off"
        ours = run_entry("ours", pyyaml_setup_is_pristine, check)
    instance, model = config.instance, config.model
    yaml_path = workdir / f"config_check_{config.width}.yaml"
    yaml_path.write_text(naive_dump(instance), encoding="utf-8")
    row = Row("PyYAML setup check", size_label(config), ours)
    row.baselines.append(run_entry("plain dump", lambda: instance.model_dump_yaml()))
    row.baselines.append(run_entry("loading", lambda: model.model_validate_yaml(yaml_path)))
    return row.measure(timing)


def bench_validate(config: Config, timing: Timing) -> Row:
    model, bad = config.model, config.bad_data

    def floor():
        try:
            model.model_validate(bad)
        except ValidationError as error:
            return error.errors()
        return []

    expected = [(error["type"], error["loc"]) for error in floor()]

    def check(result):
        assert result.result is False, "invalid data reported as valid"
        got = [(error["type"], error["loc"]) for error in result.detail]
        assert got == expected, "error records differ from ValidationError.errors()"

    row = Row("get_validate_result (invalid)",
              f"{size_label(config)}, {len(expected)} error{'s' if len(expected) != 1 else ''}",
              run_entry("ours", lambda: model.get_validate_result(bad), check))
    row.baselines.append(run_entry("floor", floor))
    return row.measure(timing)


def bench_mock(config: Config, timing: Timing) -> List[Row]:
    from polyfactory.factories.pydantic_factory import ModelFactory

    model = config.model
    factory = type("_BenchFactory", (ModelFactory,), {"__model__": model})

    def check(instance):
        assert type(instance) is model, f"returned {type(instance).__name__}"

    floor = run_entry("floor", factory.build, check)
    rows = []
    for name in ("mock", "mock_with_default"):
        method = getattr(model, name)
        row = Row(f"{name}()", f"{size_label(config)} model", run_entry("ours", method, check))
        row.baselines.append(floor)
        rows.append(row.measure(timing))
    return rows


# ---------------------------------------------------------------------------- HTTP


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Server:
    """uvicorn serving http_app for one model width, in a subprocess."""

    def __init__(self, width: int):
        self.port = free_port()
        env = dict(os.environ, BENCH_WIDTH=str(width))
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(BENCH_DIR), env.get("PYTHONPATH", "")]))
        self.process = subprocess.Popen(
            [sys.executable, "-m", "uvicorn", "http_app:app", "--host", "127.0.0.1", "--port", str(self.port),
             "--log-level", "warning", "--no-access-log"],
            cwd=BENCH_DIR, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"uvicorn exited: {self.process.stderr.read().decode()[-2000:]}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("uvicorn did not start within 30 s")

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def wrk_rate(url: str, body_path: Path, seconds: float, connections: int) -> float:
    script = body_path.with_suffix(".lua")
    script.write_text(
        'wrk.method = "POST"\n'
        'wrk.headers["Content-Type"] = "application/json"\n'
        f"local file = assert(io.open({json.dumps(str(body_path))}, \"rb\"))\n"
        "wrk.body = file:read(\"*a\")\n"
        "file:close()\n")
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{max(1, round(seconds))}s", "-s", str(script), url],
                         capture_output=True, text=True, check=True).stdout
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise AssertionError(f"{bad.group(1)} responses were not 2xx")
    errors = re.search(r"Socket errors: (.*)", out)
    if errors and re.search(r"(read|write|timeout) [1-9]", errors.group(1)):
        raise AssertionError(f"socket errors: {errors.group(1)}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def httpx_rate(url: str, body: bytes, seconds: float, connections: int) -> float:
    import asyncio

    import httpx

    async def main():
        done = 0
        deadline = time.perf_counter() + seconds
        limits = httpx.Limits(max_connections=connections, max_keepalive_connections=connections)
        async with httpx.AsyncClient(limits=limits, timeout=30) as client:
            async def worker():
                nonlocal done
                while time.perf_counter() < deadline:
                    response = await client.post(url, content=body, headers={"Content-Type": "application/json"})
                    if response.status_code != 200:
                        raise AssertionError(f"status {response.status_code}")
                    done += 1

            start = time.perf_counter()
            await asyncio.gather(*(worker() for _ in range(connections)))
            return done / (time.perf_counter() - start)

    return asyncio.run(main())


def bench_http(config: Config, timing: Timing, workdir: Path) -> List[Row]:
    import httpx

    body = json.dumps(config.json_data).encode()
    body_path = workdir / f"body_{config.width}.json"
    body_path.write_bytes(body)
    connections = 16
    use_wrk = shutil.which("wrk") is not None

    def rate(url: str, seconds: int) -> float:
        if use_wrk:
            return wrk_rate(url, body_path, seconds, connections)
        return httpx_rate(url, body, seconds, connections)

    expected_yaml = None
    try:
        expected_yaml = config.instance.model_dump_yaml(comment=True)
    except Exception:  # noqa: BLE001 - the endpoint check below reports it
        pass

    def check(path: str, response: "httpx.Response"):
        assert response.status_code == 200, f"status {response.status_code}: {response.text[:200]}"
        answer = response.json()
        if path == "/cfg/yaml/":
            assert answer["data"] == config.json_data, "data differs from model_dump()"
            assert expected_yaml is not None and answer["yaml"] == expected_yaml, \
                "yaml differs from model_dump_yaml(comment=True)"
        elif path == "/cfg/validate/":
            assert answer == {"result": True, "detail": []}, f"unexpected answer {str(answer)[:200]}"
        else:
            assert answer == config.json_data, "bare answer differs from model_dump()"

    def checked(server: Server, name: str, path: str) -> Entry:
        try:
            check(path, httpx.post(server.url(path), content=body, headers={"Content-Type": "application/json"},
                                   timeout=60))
            rate(server.url(path), 1)  # warm-up
            return Entry(name, note=path)
        except AssertionError as error:
            status = f"WRONG OUTPUT: {error}"
            if expected_yaml is None and path == "/cfg/yaml/":
                status = "not built yet (model_dump_yaml)"
            return Entry(name, status=status)
        except Exception as error:  # noqa: BLE001
            return Entry(name, status=f"error: {type(error).__name__}: {error}"[:200])

    server = Server(config.width)
    try:
        entries = [checked(server, "bare", "/bare/"), checked(server, "ours", "/cfg/yaml/"),
                   checked(server, "ours", "/cfg/validate/")]
        ready = [e for e in entries if not e.status]
        rates = {id(e): [] for e in ready}
        for _ in range(timing.rounds):  # in turns, so that a burst of load hits every endpoint alike
            for entry in ready:
                try:
                    rates[id(entry)].append(rate(server.url(entry.note), timing.http_seconds))
                except Exception as error:  # noqa: BLE001
                    entry.status = f"error: {type(error).__name__}: {error}"[:200]
        for entry in ready:
            entry.note = ""
            if not entry.status:
                entry.seconds = statistics.median(rates[id(entry)])
    finally:
        server.stop()
    bare, yaml_entry, validate_entry = entries
    size = f"{size_label(config)}, {len(body) // 1024} KiB body"
    return [Row("POST yaml/", size, yaml_entry, [bare], throughput=True),
            Row("POST validate/", size, validate_entry, [bare], throughput=True)]


# ---------------------------------------------------------------------------- import time

IMPORT_OURS = "import time; t = time.perf_counter(); import morvane; print(time.perf_counter() - t)"
LIST_MODULES = ("import sys, json; before = set(sys.modules); import morvane; "
                "print(json.dumps([n for n in sys.modules if n not in before and n.split('.')[0] != 'morvane']))")
NAMED_DEPS = ["pydantic", "yaml", "polyfactory", "fastapi", "loguru", "rich", "noneprompt"]


def import_deps_code(names: List[str], then_morvane: bool = False) -> str:
    """Code that imports `names` and prints the seconds taken, or with `then_morvane` the
    seconds that `import morvane` takes after them."""
    code = ("import time, importlib; names = " + json.dumps(names) + "\nt = time.perf_counter()\n"
            "for name in names:\n"
            "    try:\n        importlib.import_module(name)\n    except Exception:\n        pass\n")
    if then_morvane:
        code += "t = time.perf_counter()\nimport morvane\n"
    return code + "print(time.perf_counter() - t)\n"


def run_python(code: str, *options: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, *options, "-c", code], capture_output=True, text=True, check=True)


def bench_import(timing: Timing) -> Row:
    try:
        closure = json.loads(run_python(LIST_MODULES).stdout)
    except subprocess.CalledProcessError as error:
        return Row("import morvane", "fresh process", Entry("ours", status=f"error: {error.stderr[-200:]}"))
    variants = {"ours": IMPORT_OURS, "deps alone": import_deps_code(closure),
                "named deps": import_deps_code(NAMED_DEPS), "own": import_deps_code(closure, then_morvane=True)}
    times = {name: [] for name in variants}
    for _ in range(timing.import_runs + 1):  # interleaved, the first round discarded as warm-up of the disk cache
        for name, code in variants.items():
            times[name].append(float(run_python(code).stdout))
    median = {name: statistics.median(values[1:]) for name, values in times.items()}
    row = Row("import morvane", "fresh process", Entry(
        "ours", median["ours"], note=f"`import morvane` after every module it loads is already imported "
                                     f"(its own cost): {fmt_time(median['own'])}"), own_import=median["own"])
    row.baselines.append(Entry("deps alone", median["deps alone"],
                               note=f"the {len(closure)} non-morvane modules that `import morvane` loads, imported by name"))
    row.baselines.append(Entry("named deps", median["named deps"], note=", ".join(NAMED_DEPS)))
    return row


# ---------------------------------------------------------------------------- report


def size_label(config: Config) -> str:
    return f"{config.nodes:,} nodes"


def versions() -> List[str]:
    lines = []
    for dist in ("pydantic", "pydantic-core", "PyYAML", "polyfactory", "fastapi", "starlette", "uvicorn",
                 "pydantic-yaml", "ruamel.yaml", "httpx"):
        try:
            lines.append(f"{dist} {metadata.version(dist)}")
        except metadata.PackageNotFoundError:
            lines.append(f"{dist} not installed")
    import morvane

    try:
        ours = f"morvane {metadata.version('morvane')}"
    except metadata.PackageNotFoundError:
        ours = "morvane (not installed)"
    lines.append(f"{ours} from {Path(morvane.__file__).parent}")
    return lines


def load_average() -> str:
    return "/".join(f"{value:.1f}" for value in os.getloadavg()) if hasattr(os, "getloadavg") else "unknown"


LOAD_AT_START = load_average()


def machine() -> List[str]:
    cpu = platform.processor() or "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    load = f"load average {load_average()} now, {LOAD_AT_START} at the start"
    lines = [f"CPU: {cpu}, {os.cpu_count()} cores ({usable} usable); {load} (other work on the machine skews figures)",
             f"OS: {platform.platform()}",
             f"Python {platform.python_version()} ({platform.python_implementation()}) at {sys.executable}"]
    if shutil.which("wrk"):
        first = subprocess.run(["wrk", "--version"], capture_output=True, text=True).stdout.splitlines()
        lines.append(f"HTTP load: {first[0] if first else 'wrk'}, 2 threads, 16 connections")
    else:
        lines.append("HTTP load: asyncio + httpx client, 16 connections (wrk not installed)")
    try:
        commit = subprocess.run(["git", "-C", str(BENCH_DIR), "describe", "--always", "--dirty"],
                                capture_output=True, text=True).stdout.strip()
        if commit:
            lines.append(f"Source: commit {commit}")
    except OSError:
        pass
    return lines


def scaling_lines(rows: List[Row]) -> List[str]:
    """Time per node of each dump at every size, and the largest size's over the smallest's."""
    lines = []
    for workload in ("commented dump", "plain dump"):
        group = [r for r in rows if r.workload == workload and r.per_node]
        if len(group) < 2:
            continue
        steps = "; ".join(f"{r.size}: {fmt_time(r.per_node)}" for r in group)
        lines.append(f"{workload} per node: {steps}; "
                     f"{group[-1].size} / {group[0].size} = {group[-1].per_node / group[0].per_node:.2f}x")
    return lines


@dataclass
class Target:
    text: str
    verdict: str  # "met", "MISSED" or "not measured"
    detail: str


def evaluate(rows: List[Row]) -> List[Target]:
    def nodes_of(row: Row) -> int:
        return int(row.size.split()[0].replace(",", ""))

    def find(workload: str, nodes_approx: int) -> Optional[Row]:
        candidates = [r for r in rows if r.workload == workload and r.size.endswith("nodes")]
        if not candidates:
            return None
        return min(candidates, key=lambda r: abs(nodes_of(r) - nodes_approx))

    def timed(*entries: Optional[Entry]) -> bool:
        return all(e is not None and e.seconds is not None for e in entries)

    targets = []
    dump = find("commented dump", 1000)
    if dump and timed(dump.ours, dump.baseline("floor")):
        factor = dump.ours.seconds / dump.baseline("floor").seconds
        targets.append(Target("commented dump at 1,000 nodes within 2x of model_dump_json()",
                              "met" if factor <= 2 else "MISSED", f"{factor:.2f}x ({dump.size})"))
    else:
        targets.append(Target("commented dump at 1,000 nodes within 2x of model_dump_json()", "not measured", ""))

    dumps = [r for r in rows if r.workload == "commented dump" and timed(r.ours, r.baseline("peer"))]
    if dumps:
        slower = [r.size for r in dumps if r.ours.seconds >= r.baseline("peer").seconds]
        factors = ", ".join(f"{r.baseline('peer').seconds / r.ours.seconds:.0f}x at {r.size}" for r in dumps)
        targets.append(Target("commented dump faster than the peer", "MISSED" if slower else "met", factors))
    else:
        targets.append(Target("commented dump faster than the peer", "not measured", ""))

    loads = [r for r in rows if r.workload == "loading" and timed(r.ours, r.baseline("naive"))]
    if loads:
        factors = [(r.baseline("naive").seconds / r.ours.seconds, r.size) for r in loads]
        targets.append(Target("loading at least 10x faster than naive",
                              "met" if all(f >= 10 for f, _ in factors) else "MISSED",
                              ", ".join(f"{f:.1f}x at {s}" for f, s in factors)))
    else:
        targets.append(Target("loading at least 10x faster than naive", "not measured", ""))

    small, large = find("commented dump", 100), find("commented dump", 10000)
    if small and large and nodes_of(large) >= 5000 and small.per_node and large.per_node:
        factor = large.per_node / small.per_node
        targets.append(Target("commented dump per node, 10k/100, at most 1.5x", "met" if factor <= 1.5 else "MISSED",
                              f"{factor:.2f}x ({fmt_time(small.per_node)} vs {fmt_time(large.per_node)} per node)"))
    else:
        targets.append(Target("commented dump per node, 10k/100, at most 1.5x", "not measured", ""))

    https = [r for r in rows if r.workload == "POST yaml/" and timed(r.ours, r.baseline("bare"))]
    if https:
        factors = [(r.ours.seconds / r.baseline("bare").seconds, r.size) for r in https]
        targets.append(Target("POST yaml/ at least 0.8x the bare endpoint's req/s",
                              "met" if all(f >= 0.8 for f, _ in factors) else "MISSED",
                              ", ".join(f"{f:.3g}x at {s}" for f, s in factors)))
    else:
        targets.append(Target("POST yaml/ at least 0.8x the bare endpoint's req/s", "not measured", ""))

    check = find("PyYAML setup check", 1000)
    if check and timed(check.ours, check.baseline("plain dump"), check.baseline("loading")):
        shares = [(check.ours.seconds / check.baseline(name).seconds, name) for name in ("plain dump", "loading")]
        targets.append(Target("PyYAML setup check under 2% of a 1,000-node plain dump and load",
                              "met" if all(share < 0.02 for share, _ in shares) else "MISSED",
                              ", ".join(f"{share:.2%} of the {name}" for share, name in shares) + f" ({check.size})"))
    else:
        targets.append(Target("PyYAML setup check under 2% of a 1,000-node plain dump and load", "not measured", ""))

    imports = next((r for r in rows if r.workload == "import morvane"), None)
    if imports and imports.own_import is not None and timed(imports.ours, imports.baseline("deps alone")):
        extra = imports.ours.seconds - imports.baseline("deps alone").seconds
        targets.append(Target("import at most 10 ms over its dependencies alone",
                              "met" if imports.own_import <= 0.010 else "MISSED",
                              f"{imports.own_import * 1e3:.1f} ms with the dependencies preloaded "
                              f"(difference of cold medians: {extra * 1e3:+.1f} ms)"))
    else:
        targets.append(Target("import at most 10 ms over its dependencies alone", "not measured", ""))
    return targets


def markdown(rows: List[Row], targets: List[Target], notes: List[str], args, started: datetime.datetime) -> str:
    out = io.StringIO()
    out.write("# Benchmark results\n\n")
    out.write(f"Written by `benchmarks/run.py{' --quick' if args.quick else ''}` on "
              f"{started.strftime('%Y-%m-%d %H:%M')} UTC. Times are medians per call ({'quick' if args.quick else 'full'} "
              "run); HTTP figures are requests per second. Every ratio is ours vs that baseline.\n\n")
    out.write("## Machine and versions\n\n")
    for line in machine() + versions():
        out.write(f"- {line}\n")
    out.write("\n## Targets\n\n| Target | Verdict | Measured |\n|---|---|---|\n")
    for target in targets:
        out.write(f"| {target.text} | {target.verdict} | {target.detail} |\n")
    workloads = list(dict.fromkeys(r.workload for r in rows))
    for workload in workloads:
        group = [r for r in rows if r.workload == workload]
        names = list(dict.fromkeys(b.name for r in group for b in r.baselines))
        out.write(f"\n## {workload}\n\n")
        header = ["Size", "ours"] + [f"{n} (ours vs {n})" for n in names]
        if any(r.per_node for r in group):
            header.append("ours per node")
        out.write("| " + " | ".join(header) + " |\n|" + "---|" * len(header) + "\n")
        for row in group:
            cells = [row.size, fmt_value(row.ours, row.throughput)]
            for name in names:
                other = row.baseline(name)
                if other is None:
                    cells.append("")
                    continue
                ratio = fmt_ratio(row.ours, other, row.throughput)
                cells.append(fmt_value(other, row.throughput) + (f" ({ratio})" if ratio else ""))
            if any(r.per_node for r in group):
                cells.append(fmt_time(row.per_node) if row.per_node else "")
            out.write("| " + " | ".join(cells) + " |\n")
        for entry_note in dict.fromkeys(e.note for r in group for e in [r.ours] + r.baselines if e.note):
            out.write(f"\n{entry_note}.\n")
    out.write("\n## What the baselines are\n\n"
              "- naive: `yaml.safe_dump(json.loads(m.model_dump_json()), indent=2, sort_keys=False, allow_unicode=True, "
              "default_flow_style=False)`; for loading `Model.model_validate(yaml.safe_load(f))`.\n"
              "- naive+libyaml: the naive load with PyYAML's C loader (`yaml.CSafeLoader`), for reference.\n"
              "- peer: pydantic-yaml (`to_yaml_str(m, add_comments=True)`, `to_yaml_str(m)`, "
              "`parse_yaml_file_as(Model, path)`).\n"
              "- floor: `m.model_dump_json()`; for loading `Model.model_validate_json(text)` with the JSON text in memory; "
              "for validation `Model.model_validate(bad)` catching `ValidationError` and calling `errors()`; "
              "for mocks polyfactory's `build()` on a factory class made once.\n"
              "- bare: a FastAPI `def` endpoint taking the model as its body and returning `model_dump()`.\n"
              "- deps alone: a fresh interpreter importing, by name, every non-morvane module that `import morvane` "
              "loads; named deps: only " + ", ".join(NAMED_DEPS) + ".\n")
    scaling = scaling_lines(rows)
    if scaling:
        out.write("\n## Scaling\n\n")
        for line in scaling:
            out.write(f"- {line}\n")
    if notes:
        out.write("\n## Notes\n\n")
        for note in notes:
            out.write(f"- {note}\n")
    return out.getvalue()


# ---------------------------------------------------------------------------- main


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run (two sizes, short measurements)")
    parser.add_argument("--output", type=Path, help="markdown file to write (default: results.md of a full run)")
    parser.add_argument("--only", action="append", default=[],
                        choices=["dump", "load", "check", "validate", "mock", "http", "import"],
                        help="run only these workloads (repeatable)")
    args = parser.parse_args()
    timing = QUICK if args.quick else FULL
    output = args.output or (None if args.quick or args.only else BENCH_DIR / "results.md")
    wanted = set(args.only) or {"dump", "load", "check", "validate", "mock", "http", "import"}
    started = datetime.datetime.now(datetime.timezone.utc)

    for line in machine() + versions():
        print(line)
    widths = [1, 10] if args.quick else [1, 10, 100]
    configs = [Config(width) for width in widths]
    print("configs:", ", ".join(f"{c.width} sections = {c.nodes:,} nodes" for c in configs))
    print()

    rows: List[Row] = []
    notes: List[str] = []

    def add(new_rows):
        for row in new_rows if isinstance(new_rows, list) else [new_rows]:
            rows.append(row)
            print(f"{row.workload:32} {row.size:28} {describe(row)}", flush=True)

    with tempfile.TemporaryDirectory(prefix="morvane-bench-") as tmp:
        workdir = Path(tmp)
        if "dump" in wanted:
            for comment in (True, False):
                for config in configs:
                    add(bench_dump(config, timing, comment))
        if "load" in wanted:
            for config in configs:
                add(bench_load(config, timing, workdir))
        if "check" in wanted:
            add(bench_setup_check(configs[1], timing, workdir))
        if "validate" in wanted:
            for config in configs:
                add(bench_validate(config, timing))
        if "mock" in wanted:
            for config in configs[:1] if args.quick else configs[:2]:
                add(bench_mock(config, timing))
        if "http" in wanted:
            for config in configs[:1] if args.quick else configs[:2]:
                add(bench_http(config, timing, workdir))
        if "import" in wanted:
            add(bench_import(timing))

    scaling = scaling_lines(rows)
    if scaling:
        print("\nScaling:")
    for line in scaling:
        print(f"  {line}")
    targets = evaluate(rows)
    print("\nTargets:")
    for target in targets:
        print(f"  {target.verdict:12} {target.text}: {target.detail}")
    for note in notes:
        print(f"note: {note}")
    if output:
        output.write_text(markdown(rows, targets, notes, args, started), encoding="utf-8")
        print(f"\nwrote {output}")
    wrong = [r for r in rows for e in [r.ours] + r.baselines if e.status.startswith(("WRONG", "error"))]
    return 1 if wrong else 0


if __name__ == "__main__":
    gc.enable()
    sys.exit(main())
