"""Benchmark runner: times morvane's workloads against baselines measured in the same run.

    python benchmarks/run.py            full run, writes benchmarks/results.md
    python benchmarks/run.py --quick    short smoke run, writes nothing unless --output is given

Every workload checks its output against the naive path before it is timed, so a
wrong result is reported as wrong and never timed. See README.md for what is measured.
"""
import argparse
import copy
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
import threading
import time
from dataclasses import dataclass, field
from importlib import metadata
from pathlib import Path
from typing import Callable, Dict, List, Optional

import yaml
from pydantic import ValidationError

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
# Subprocesses (uvicorn, the import timings) run elsewhere: give them the same package path.
if os.environ.get("PYTHONPATH"):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        str(Path(entry).resolve()) for entry in os.environ["PYTHONPATH"].split(os.pathsep) if entry)

from models import Config, FleetConfig  # noqa: E402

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
    nodes: int = 0
    shape: str = ""
    unit: str = ""  # "bytes" for memory rows; a rate's unit for throughput rows (default req/s)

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
    if ours.seconds == 0 or other.seconds == 0:
        return ""
    factor = other.seconds / ours.seconds
    if factor >= 1:
        return f"ours {factor:.3g}x faster"
    return f"ours {1 / factor:.3g}x slower"


def fmt_value(entry: Entry, throughput: bool, unit: str = "") -> str:
    if entry.seconds is None:
        return entry.status
    if unit == "bytes":
        return f"{entry.seconds / 1e6:.3g} MB"
    return f"{entry.seconds:,.0f} {unit or 'req/s'}" if throughput else fmt_time(entry.seconds)


def row_ratio(row: Row, other: Entry) -> str:
    if row.unit == "bytes":
        if not row.ours.seconds or not other.seconds:
            return ""
        return f"ours {row.ours.seconds / other.seconds:.3g}x of {other.name}"
    return fmt_ratio(row.ours, other, row.throughput)


def describe(row: Row) -> str:
    """One line: ours first, then each baseline with its 'ours vs X'."""
    parts = [f"{row.ours.name} {fmt_value(row.ours, row.throughput, row.unit)}"]
    for other in row.baselines:
        text = f"{other.name} {fmt_value(other, row.throughput, row.unit)}"
        ratio = row_ratio(row, other)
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


def bench_dump(config: Config, timing: Timing, comment: bool, slow_baselines: bool = True) -> Row:
    """The dump of `config`; without `slow_baselines` (the largest sizes) only the floor is timed."""
    instance = config.instance
    naive_values = config.json_data

    def check_plain(text):
        naive_text = naive_dump(instance)
        assert text == naive_text, first_difference(text, naive_text)

    def check_commented(text):
        assert isinstance(text, str), f"returned {type(text).__name__}"
        assert text.startswith(config.header), "header comment missing"
        assert all(mark in text for mark in config.comment_marks), "node comments missing"
        assert safe_load_fast(text) == naive_values, "commented text does not load back to the plain values"

    if comment:
        ours = run_entry("ours", lambda: instance.model_dump_yaml(comment=True), check_commented)
    else:
        ours = run_entry("ours", lambda: instance.model_dump_yaml(), check_plain)
    row = Row("commented dump" if comment else "plain dump", size_label(config), ours,
              nodes=config.nodes, shape=config.shape)
    if slow_baselines:
        row.baselines.append(run_entry("naive", lambda: naive_dump(instance)))
    if not slow_baselines or config.shape != "sections":
        pass  # the peer is timed on the benchmark's own shape, below the largest size
    elif have_peer():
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


def safe_load_fast(text: str):
    """yaml.safe_load(text), through libyaml's reader when PyYAML has it: the same values, sooner."""
    if getattr(yaml, "__with_libyaml__", False):
        return yaml.load(text, Loader=yaml.CSafeLoader)
    return yaml.safe_load(text)


def first_difference(text: str, expected: str) -> str:
    for number, (got, want) in enumerate(zip(text.splitlines(), expected.splitlines()), 1):
        if got != want:
            return f"plain text differs from yaml.safe_dump at line {number}: {got!r} != {want!r}"
    return f"plain text differs from yaml.safe_dump in length ({len(text)} != {len(expected)} chars)"


def bench_load(config: Config, timing: Timing, workdir: Path, slow_baselines: bool = True) -> Row:
    """Loading `config`'s YAML file; without `slow_baselines` (the largest sizes) only the floor is timed."""
    model = config.model
    yaml_path = workdir / f"config_{config.shape}_{config.width}.yaml"
    # The largest file is written by our plain dump, which the dump rows check against the naive text.
    text = naive_dump(config.instance) if slow_baselines else config.instance.model_dump_yaml()
    yaml_path.write_text(text, encoding="utf-8")
    json_text = config.instance.model_dump_json()

    def naive():
        with open(yaml_path, encoding="utf-8") as file:
            return model.model_validate(yaml.safe_load(file))

    with open(yaml_path, encoding="utf-8") as file:
        expected = model.model_validate(safe_load_fast(file.read()))

    def check(instance):
        assert type(instance) is model, f"returned {type(instance).__name__}"
        assert instance == expected, "loaded instance differs from model_validate(yaml.safe_load(file))"

    row = Row("loading", size_label(config), run_entry("ours", lambda: model.model_validate_yaml(yaml_path), check),
              nodes=config.nodes, shape=config.shape)
    if slow_baselines:
        row.baselines.append(run_entry("naive", naive))
    if slow_baselines and config.shape == "sections" and getattr(yaml, "__with_libyaml__", False):
        def libyaml():
            with open(yaml_path, encoding="utf-8") as file:
                return model.model_validate(yaml.load(file, Loader=yaml.CSafeLoader))

        row.baselines.append(run_entry("naive+libyaml", libyaml))
    if slow_baselines and config.shape == "sections" and have_peer():
        import pydantic_yaml

        row.baselines.append(run_entry("peer", lambda: pydantic_yaml.parse_yaml_file_as(model, yaml_path)))
    row.baselines.append(run_entry("floor", lambda: model.model_validate_json(json_text)))
    row.measure(timing)
    if row.ours.seconds is not None:
        row.per_node = row.ours.seconds / config.nodes
    return row


def deep_merge(lower, upper):
    """The merged data that layers give when no field asks for a list rule."""
    if isinstance(lower, dict) and isinstance(upper, dict):
        merged = dict(lower)
        for key, value in upper.items():
            merged[key] = deep_merge(lower[key], value) if key in lower else value
        return merged
    return upper


def int_leaves(data, path=()):
    """Paths through mappings to int values whose keys a variable name can spell."""
    if isinstance(data, dict):
        for key, value in data.items():
            if isinstance(key, str) and re.fullmatch(r"[a-z][a-z0-9_]*", key) and "__" not in key:
                yield from int_leaves(value, path + (key,))
    elif isinstance(data, int) and not isinstance(data, bool):
        yield path


def set_path(data, path, value):
    for key in path[:-1]:
        data = data[key]
    data[path[-1]] = value


def bench_layers(config: Config, timing: Timing, workdir: Path) -> List[Row]:
    """Layered loading: one file alone, and three files, 20 variables and 5 overrides, each against
    model_validate_yaml of one file that holds the same data."""
    from morvane.layers import load

    model = config.model
    rows = []
    base = copy.deepcopy(config.json_data)
    base_path = workdir / f"layers_base_{config.width}.yaml"
    base_path.write_text(naive_dump(config.instance), encoding="utf-8")

    def check_against(expected):
        def check(result):
            assert result.model == expected, "layered result differs from model_validate of the merged data"
        return check

    one = Row("layered load, one file", size_label(config),
              run_entry("ours", lambda: load(model, base_path), check_against(config.instance)),
              [run_entry("model_validate_yaml", lambda: model.model_validate_yaml(base_path))], nodes=config.nodes)
    rows.append(one.measure(timing))

    leaves = list(int_leaves(base))
    step = max(1, len(leaves) // 45)
    picked = leaves[::step][:45]
    # Two overlay files as deployments write them: a few sections' values changed, 10 in each.
    layers = []
    for number, paths in ((2, picked[25:35]), (3, picked[35:45])):
        layer = {}
        for path in paths:
            target = layer
            for key in path[:-1]:
                target = target.setdefault(key, {})
            target[path[-1]] = number * 1000 + len(path)
        layer_path = workdir / f"layers_{number}_{config.width}.yaml"
        layer_path.write_text(yaml.safe_dump(layer, sort_keys=False, allow_unicode=True), encoding="utf-8")
        layers.append((layer_path, layer))
    merged = base
    for _, layer in layers:
        merged = deep_merge(merged, layer)
    merged = copy.deepcopy(merged)
    environ, overrides = {}, []
    for index, path in enumerate(picked[:25]):
        if index < 20:
            environ["APP_" + "__".join(key.upper() for key in path)] = str(7000 + index)
        else:
            overrides.append(".".join(path) + f"={9000 + index}")
        set_path(merged, path, 7000 + index if index < 20 else 9000 + index)
    merged_path = workdir / f"layers_merged_{config.width}.yaml"
    merged_path.write_text(yaml.safe_dump(merged, sort_keys=False, allow_unicode=True), encoding="utf-8")
    expected = model.model_validate(merged)
    files = [base_path] + [path for path, _ in layers]

    def layered():
        return load(model, *files, env_prefix="APP_", environ=environ, overrides=overrides)

    three = Row("layered load, 3 files + 20 vars + 5 sets", size_label(config) + ", overlays of 10 values",
                run_entry("ours", layered, check_against(expected)),
                [run_entry("model_validate_yaml", lambda: model.model_validate_yaml(merged_path))], nodes=config.nodes)
    rows.append(three.measure(timing))
    rows.append(bench_layers_vs_settings(config, timing, files, environ, overrides, expected))
    return rows


def nested(paths_and_values):
    """Dotted override texts as the nested mapping of keyword arguments that pydantic-settings takes."""
    data = {}
    for text in paths_and_values:
        path, value = text.split("=", 1)
        target = data
        keys = path.split(".")
        for key in keys[:-1]:
            target = target.setdefault(key, {})
        target[keys[-1]] = int(value)
    return data


def bench_layers_vs_settings(config: Config, timing: Timing, files, environ, overrides, expected) -> Row:
    """The same layers read by pydantic-settings: the YAML files deep-merged, the variables from the
    environment with the same prefix and delimiter, the overrides as keyword arguments."""
    from morvane.layers import load

    workload = "layered load vs pydantic-settings"
    size = size_label(config) + ", 3 files + 20 vars + 5 sets"

    def layered():
        return load(config.model, *files, env_prefix="APP_", overrides=overrides)

    def check(result):
        assert result.model == expected, "layered result differs from model_validate of the merged data"

    # Both read the same variables from the process environment for as long as the row is checked and measured.
    saved = {name: os.environ.get(name) for name in environ}
    os.environ.update(environ)
    try:
        row = Row(workload, size, run_entry("ours", layered, check), nodes=config.nodes)
        try:
            import pydantic
            from pydantic_settings import BaseSettings, SettingsConfigDict, YamlConfigSettingsSource
        except ImportError:
            row.baselines.append(Entry("pydantic-settings", status="not installed"))
            return row.measure(timing)

        class Layered(BaseSettings):
            model_config = SettingsConfigDict(env_prefix="APP_", env_nested_delimiter="__")

            @classmethod
            def settings_customise_sources(cls, settings_cls, init_settings, env_settings, dotenv_settings,
                                           file_secret_settings):
                # Highest first: keyword arguments, the environment, then the files deep-merged in order.
                return (init_settings, env_settings,
                        YamlConfigSettingsSource(settings_cls, yaml_file=[str(f) for f in files], deep_merge=True))

        fields = {name: (info.annotation, info) for name, info in config.model.model_fields.items()}
        settings_class = pydantic.create_model("LayeredSettings", __base__=Layered, **fields)
        keywords = nested(overrides)

        def settings_check(instance):
            assert instance.model_dump() == expected.model_dump(), "pydantic-settings gave other values"

        row.baselines.append(run_entry("pydantic-settings", lambda: settings_class(**keywords), settings_check))
        return row.measure(timing)
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def bench_merge_growth(timing: Timing, workdir: Path, quick: bool) -> List[Row]:
    """How the merge grows: the same mapping of N keys in two files, and N dict-key overrides, at N and
    4N keys; the floor is model_validate of the merged data, which grows linearly."""
    from pydantic import BaseModel

    from morvane.layers import load

    class Values(BaseModel):
        values: Dict[str, int] = {}

    rows = []
    for keys in (2500, 10000) if quick else (10000, 40000):
        paths = []
        for name, value in (("lower", 1), ("upper", 2)):
            path = workdir / f"growth_{name}_{keys}.yaml"
            path.write_text("values:\n" + "".join(f"  k{i}: {value}\n" for i in range(keys)), encoding="utf-8")
            paths.append(path)
        expected = Values(values={f"k{i}": 2 for i in range(keys)})

        def check(result, expected=expected):
            assert result.model == expected, "merged values differ"

        rows.append(Row("layered merge growth, two files", f"{keys:,} keys",
                        run_entry("ours", lambda paths=paths: load(Values, *paths), check),
                        [run_entry("floor", lambda data=expected.model_dump(): Values.model_validate(data))],
                        nodes=keys).measure(timing))
        rows[-1].per_node = rows[-1].ours.seconds / keys if rows[-1].ours.seconds else None
        texts = [f"values.k{i}={i}" for i in range(keys)]
        expected_overrides = Values(values={f"k{i}": i for i in range(keys)})

        def check_overrides(result, expected=expected_overrides):
            assert result.model == expected, "overridden values differ"

        rows.append(Row("layered merge growth, dict-key overrides", f"{keys:,} keys",
                        run_entry("ours", lambda texts=texts: load(Values, overrides=texts), check_overrides),
                        [run_entry("floor", lambda data=expected_overrides.model_dump(): Values.model_validate(data))],
                        nodes=keys).measure(timing))
        rows[-1].per_node = rows[-1].ours.seconds / keys if rows[-1].ours.seconds else None
    return rows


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


def bench_anchors(timing: Timing, workdir: Path, quick: bool) -> List[Row]:
    """The set of settings files with one anchor and two merge keys each (anchor_set.py): loading
    them against the same files with the merges written out, and `morvane check` over the whole set
    against check-jsonschema over the same files, each a command run from the start."""
    import anchor_set

    anchored, expanded, schema = anchor_set.write_set(workdir / "anchor-set", 200 if quick else anchor_set.FILE_COUNT)
    model, batch = anchor_set.ServiceSettings, 100
    expected = [model.model_validate(yaml.safe_load(path.read_text(encoding="utf-8"))) for path in anchored[:batch]]

    def load(paths):
        return [model.model_validate_yaml(path) for path in paths[:batch]]

    def check_load(instances):
        assert instances == expected, "loaded instances differ from model_validate(yaml.safe_load(file))"

    files = f"{batch} files of ~90 lines"
    row = Row("loading with anchors and merge keys", files, run_entry("ours", lambda: load(anchored), check_load))
    row.baselines.append(run_entry("aliases written out", lambda: load(expanded), check_load))
    rows = [row.measure(timing)]

    bin_dir = str(Path(sys.executable).parent)
    morvane = shutil.which("morvane", path=bin_dir)
    command = [morvane] if morvane else [sys.executable, "-c", "import sys; from morvane.command import main; sys.exit(main())"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(BENCH_DIR), os.environ.get("PYTHONPATH")])))
    paths = [str(path) for path in anchored]

    def run(*args):
        return subprocess.run(list(args), env=env, capture_output=True, text=True)

    def passed(done):
        assert done.returncode == 0, f"exit status {done.returncode}: {(done.stdout + done.stderr)[-300:]}"

    row = Row("check, anchors and merge keys", f"{len(paths):,} files of ~90 lines",
              run_entry("morvane check", lambda: run(*command, "check", anchor_set.MODEL, *paths), passed))
    validator = shutil.which("check-jsonschema", path=bin_dir) or shutil.which("check-jsonschema")
    if validator:
        row.baselines.append(run_entry("check-jsonschema",
                                       lambda: run(validator, "--schemafile", str(schema), *paths), passed))
    else:
        row.baselines.append(Entry("check-jsonschema", status="not installed (benchmarks/requirements.txt)"))
    rows.append(row.measure(timing))
    return rows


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


def bench_locate(unknown_keys: int, timing: Timing, workdir: Path) -> Row:
    """check_yaml_file on a file whose one mapping holds `unknown_keys` keys that the model forbids:
    every problem located, against validating the same data alone and loading plus validating."""
    from pydantic import ConfigDict

    from morvane import ConfigNode
    from morvane.files import check_yaml_file

    class Closed(ConfigNode):
        model_config = ConfigDict(extra="forbid")

    yaml_path = workdir / f"unknown_keys_{unknown_keys}.yaml"
    yaml_path.write_text("".join(f"key{i}: {i}\n" for i in range(unknown_keys)), encoding="utf-8")
    data = yaml.safe_load(yaml_path.read_text(encoding="utf-8"))

    def validate_alone():
        try:
            Closed.model_validate(data)
        except ValidationError as error:
            return error.errors()
        return []

    def load_and_validate():
        try:
            Closed.model_validate_yaml(yaml_path)
        except Exception as error:  # noqa: BLE001 - the loading error wraps the validation error
            return error
        return None

    def check(records):
        assert len(records) == unknown_keys, f"{len(records)} problems, expected {unknown_keys}"
        last = records[-1]
        assert (last["line"], last["column"]) == (unknown_keys, 1), f"last problem at {last['line']}:{last['column']}"

    row = Row("check_yaml_file (unknown keys)", f"{unknown_keys:,} problems",
              run_entry("ours", lambda: check_yaml_file(Closed, yaml_path), check))
    row.baselines.append(run_entry("validation alone", validate_alone))
    row.baselines.append(run_entry("load and validate", load_and_validate))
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


# ---------------------------------------------------------------------------- memory and threads

# Runs in a fresh interpreter: warms the call up on a small configuration of the same shape, then
# measures one call on the large one. RSS: the high-water mark (reset through clear_refs) over the
# resident size before the call; tracemalloc: the peak of traced blocks over those traced before.
MEMORY_CODE = r"""
import gc, json, sys, tempfile, tracemalloc
from pathlib import Path
import models
shape, small_arg, arg, op = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
make = models.FleetConfig if shape == "fleet" else models.Config
def prepare(config):
    config.path = Path(tempfile.mkdtemp()) / "config.yaml"
    config.path.write_text(config.instance.model_dump_yaml(), encoding="utf-8")
    config.json_text = config.instance.model_dump_json()
    return config
ops = {
    "commented dump": lambda c: c.instance.model_dump_yaml(comment=True),
    "model_dump_json": lambda c: c.instance.model_dump_json(),
    "load": lambda c: c.model.model_validate_yaml(c.path),
    "model_validate_json": lambda c: c.model.model_validate_json(c.json_text),
}
small, large = prepare(make(small_arg)), prepare(make(arg))
ops[op](small)
def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
gc.collect()
rss = None
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    result = ops[op](large)
    rss = status("VmHWM") - before
    del result
except OSError:
    pass
gc.collect()
tracemalloc.start()
base = tracemalloc.get_traced_memory()[0]
tracemalloc.reset_peak()
result = ops[op](large)
traced = tracemalloc.get_traced_memory()[1] - base
print(json.dumps({"rss": rss, "traced": traced}))
"""


def bench_memory(config_args, small_arg: int, shape: str) -> List[Row]:
    """Peak memory of the commented dump and of loading, each against its floor, one fresh
    interpreter per figure."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(BENCH_DIR), env.get("PYTHONPATH", "")]))

    def measure(op: str) -> dict:
        out = subprocess.run([sys.executable, "-c", MEMORY_CODE, shape, str(small_arg), str(config_args), op],
                             cwd=BENCH_DIR, env=env, capture_output=True, text=True)
        if out.returncode != 0:
            return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"}
        return json.loads(out.stdout)

    rows = []
    nodes = (FleetConfig(config_args) if shape == "fleet" else Config(config_args)).nodes
    size = f"{nodes:,} nodes" if shape == "sections" else f"{shape}, {nodes:,} nodes"
    for ours_op, floor_op, workload in (("commented dump", "model_dump_json", "peak memory, commented dump"),
                                        ("load", "model_validate_json", "peak memory, loading")):
        figures = {op: measure(op) for op in (ours_op, floor_op)}
        for key, label in (("traced", "tracemalloc"), ("rss", "RSS")):
            def entry(name, op):
                got = figures[op]
                if "error" in got:
                    return Entry(name, status=f"error: {got['error']}"[:200])
                if got[key] is None:
                    return Entry(name, status="unavailable")
                return Entry(name, float(got[key]))
            rows.append(Row(f"{workload} ({label})", size, entry("ours", ours_op), [entry(floor_op, floor_op)],
                            nodes=nodes, shape=shape, unit="bytes"))
    return rows


def bench_threads(config: Config, timing: Timing) -> List[Row]:
    """Dumps per second of eight threads dumping at once against one thread, for the commented
    dump and for its floor; each thread dumps its own instance of the same data."""
    seconds = 1.0 if timing is FULL else 0.3

    def rate(fn: Callable[[object], object], threads: int) -> float:
        instances = [config.model.model_validate(config.data) for _ in range(threads)]
        counts = [0] * threads
        barrier = threading.Barrier(threads + 1)
        deadline = [0.0]

        def worker(index):
            barrier.wait()
            done = 0
            while time.perf_counter() < deadline[0]:
                fn(instances[index])
                done += 1
            counts[index] = done

        workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
        for thread in workers:
            thread.start()
        deadline[0] = time.perf_counter() + seconds
        start = time.perf_counter()
        barrier.wait()
        for thread in workers:
            thread.join()
        return sum(counts) / (time.perf_counter() - start)

    variants = {"ours": lambda m: m.model_dump_yaml(comment=True), "floor": lambda m: m.model_dump_json()}
    rates = {(name, threads): [] for name in variants for threads in (1, 8)}
    for _ in range(timing.rounds):  # in turns, so that a burst of load hits every variant alike
        for (name, threads), samples in rates.items():
            samples.append(rate(variants[name], threads))
    rows = []
    for name, workload in (("ours", "8 threads dumping (commented)"), ("floor", "8 threads dumping (model_dump_json)")):
        eight = Entry("8 threads", statistics.median(rates[(name, 8)]))
        one = Entry("1 thread", statistics.median(rates[(name, 1)]))
        rows.append(Row(workload, size_label(config), eight, [one], throughput=True, unit="dumps/s",
                        nodes=config.nodes, shape=config.shape))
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
    if config.shape == "sections":
        return f"{config.nodes:,} nodes"
    return f"{config.shape}, {config.nodes:,} nodes"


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


def growth(rows: List[Row], workload: str, shape: str = "sections"):
    """Time per node of `workload` at its largest size over its smallest, for ours and the floor,
    or None where fewer than two sizes were timed."""
    group = sorted((r for r in rows if r.workload == workload and r.shape == shape and r.nodes
                    and r.ours.seconds is not None and r.baseline("floor") and r.baseline("floor").seconds),
                   key=lambda r: r.nodes)
    if len(group) < 2:
        return None
    small, large = group[0], group[-1]
    ours = (large.ours.seconds / large.nodes) / (small.ours.seconds / small.nodes)
    floor = (large.baseline("floor").seconds / large.nodes) / (small.baseline("floor").seconds / small.nodes)
    return small, large, ours, floor


def scaling_lines(rows: List[Row]) -> List[str]:
    """Time per node at every size, and how it grows from the smallest size to the largest, for
    ours and for the floor."""
    lines = []
    for workload in ("commented dump", "plain dump", "loading"):
        for shape in ("sections", "fleet"):
            group = [r for r in rows if r.workload == workload and r.shape == shape and r.per_node]
            found = growth(rows, workload, shape)
            if len(group) < 2 or not found:
                continue
            small, large, ours, floor = found
            steps = "; ".join(f"{r.size}: {fmt_time(r.per_node)}" for r in group)
            lines.append(f"{workload} per node ({shape}): {steps}; {large.nodes:,} over {small.nodes:,} nodes: "
                         f"ours {ours:.2f}x, floor {floor:.2f}x, ours/floor {ours / floor:.2f}")
    return lines


@dataclass
class Target:
    text: str
    verdict: str  # "met", "MISSED" or "not measured"
    detail: str


def evaluate(rows: List[Row]) -> List[Target]:
    def timed(*entries: Optional[Entry]) -> bool:
        return all(e is not None and e.seconds is not None for e in entries)

    def near(row: Row, nodes: int) -> bool:
        return nodes / 2 <= row.nodes <= nodes * 2

    targets = []

    def against_floor(text: str, workload: str, limit: float, sizes=(1000, 10000)):
        found = [r for r in rows if r.workload == workload and any(near(r, n) for n in sizes)
                 and timed(r.ours, r.baseline("floor"))]
        if not found:
            targets.append(Target(text, "not measured", ""))
            return
        factors = [(r.ours.seconds / r.baseline("floor").seconds, r.size) for r in found]
        targets.append(Target(text, "met" if all(f <= limit for f, _ in factors) else "MISSED",
                              ", ".join(f"{f:.2f}x at {size}" for f, size in factors)))

    against_floor("commented dump at most 1.5x model_dump_json(), ~1,000 and ~10,000 nodes, both shapes",
                  "commented dump", 1.5)
    against_floor("plain dump at most 1.25x model_dump_json(), ~1,000 and ~10,000 nodes, both shapes",
                  "plain dump", 1.25)
    against_floor("loading at most 2x model_validate_json() (1.5x the aim), ~1,000 and ~10,000 nodes, both shapes",
                  "loading", 2.0)
    # Small files, where the fixed cost of a call decides.
    against_floor("commented dump at most 2x model_dump_json() at ~100 nodes", "commented dump", 2.0, sizes=(100,))
    against_floor("loading at most 1.5x model_validate_json() at ~100 nodes", "loading", 1.5, sizes=(100,))

    https = [r for r in rows if r.workload == "POST yaml/" and timed(r.ours, r.baseline("bare"))]
    if https:
        factors = [(r.ours.seconds / r.baseline("bare").seconds, r.size) for r in https]
        targets.append(Target("POST yaml/ at least 0.9x the bare endpoint's req/s (at 107 nodes)",
                              "met" if factors[0][0] >= 0.9 else "MISSED",
                              ", ".join(f"{f:.3g}x at {s}" for f, s in factors)))
    else:
        targets.append(Target("POST yaml/ at least 0.9x the bare endpoint's req/s (at 107 nodes)", "not measured", ""))

    imports = next((r for r in rows if r.workload == "import morvane"), None)
    if imports and imports.own_import is not None and timed(imports.ours, imports.baseline("deps alone")):
        extra = imports.ours.seconds - imports.baseline("deps alone").seconds
        targets.append(Target("import at most 5 ms over its dependencies alone",
                              "met" if imports.own_import <= 0.005 else "MISSED",
                              f"{imports.own_import * 1e3:.1f} ms with the dependencies preloaded "
                              f"(difference of cold medians: {extra * 1e3:+.1f} ms)"))
    else:
        targets.append(Target("import at most 5 ms over its dependencies alone", "not measured", ""))

    for workload in ("commented dump", "loading"):
        text = f"{workload}: time per node grows from ~100 to ~100,000 nodes at most 1.1x as much as the floor's"
        found = growth(rows, workload)
        if not found or found[1].nodes < 50000:
            targets.append(Target(text, "not measured", ""))
            continue
        small, large, ours, floor = found
        targets.append(Target(text, "met" if ours <= 1.1 * floor else "MISSED",
                              f"ours {ours:.2f}x, floor {floor:.2f}x ({small.nodes:,} to {large.nodes:,} nodes): "
                              f"{ours / floor:.2f}"))

    memory = [r for r in rows if r.unit == "bytes" and timed(r.ours, *r.baselines) and r.baselines[0].seconds > 0]
    if memory:
        factors = [(r.ours.seconds / r.baselines[0].seconds, r.workload) for r in memory]
        targets.append(Target("peak memory at 10,000 nodes under 3x the floor's (commented dump, loading; "
                              "tracemalloc and RSS)", "met" if all(f < 3 for f, _ in factors) else "MISSED",
                              ", ".join(f"{f:.2f}x {w.replace('peak memory, ', '')}" for f, w in factors)))
    else:
        targets.append(Target("peak memory at 10,000 nodes under 3x the floor's", "not measured", ""))

    threads = [r for r in rows if r.workload.startswith("8 threads") and timed(r.ours, *r.baselines)]
    if threads:
        targets.append(Target("8 threads dumping at once against 1 thread (reported, no bound)", "reported",
                              ", ".join(f"{r.ours.seconds / r.baselines[0].seconds:.2f}x "
                                        f"{r.workload.replace('8 threads dumping ', '')}" for r in threads)))

    # Kept from the first round of performance work.
    dumps = [r for r in rows if r.workload == "commented dump" and timed(r.ours, r.baseline("peer"))]
    if dumps:
        slower = [r.size for r in dumps if r.ours.seconds >= r.baseline("peer").seconds]
        factors = ", ".join(f"{r.baseline('peer').seconds / r.ours.seconds:.0f}x at {r.size}" for r in dumps)
        targets.append(Target("commented dump faster than the peer", "MISSED" if slower else "met", factors))
    loads = [r for r in rows if r.workload == "loading" and timed(r.ours, r.baseline("naive"))]
    if loads:
        factors = [(r.baseline("naive").seconds / r.ours.seconds, r.size) for r in loads]
        targets.append(Target("loading at least 10x faster than naive",
                              "met" if all(f >= 10 for f, _ in factors) else "MISSED",
                              ", ".join(f"{f:.1f}x at {s}" for f, s in factors)))
    else:
        targets.append(Target("loading at least 10x faster than naive", "not measured", ""))

    for workload, limit in (("layered load, one file", 1.1), ("layered load, 3 files + 20 vars + 5 sets", 1.5)):
        text = f"{workload}: at most {limit}x model_validate_yaml of one file with the same data"
        found = [r for r in rows if r.workload == workload and timed(r.ours, r.baseline("model_validate_yaml"))]
        if not found:
            targets.append(Target(text, "not measured", ""))
            continue
        factors = [(r.ours.seconds / r.baseline("model_validate_yaml").seconds, r.size) for r in found]
        targets.append(Target(text, "met" if all(f <= limit for f, _ in factors) else "MISSED",
                              ", ".join(f"{f:.2f}x at {size}" for f, size in factors)))
    for workload in ("layered merge growth, two files", "layered merge growth, dict-key overrides"):
        # Linear merging: the time per key grows with 4x the keys about as the floor's does (caches
        # miss more in larger dicts for both); a quadratic step would make it 4x.
        text = f"{workload}: time per key grows from N to 4N keys at most 1.5x as much as the floor's"
        found = [r for r in rows if r.workload == workload and r.per_node and timed(r.baseline("floor"))]
        if len(found) < 2:
            targets.append(Target(text, "not measured", ""))
            continue
        ours = found[-1].per_node / found[0].per_node
        floor = (found[-1].baseline("floor").seconds / found[0].baseline("floor").seconds) * found[0].nodes / found[-1].nodes
        targets.append(Target(text, "met" if ours <= 1.5 * floor else "MISSED",
                              f"ours {ours:.2f}x per key, floor {floor:.2f}x, from {found[0].size} to {found[-1].size}"))
    settings = next((r for r in rows if r.workload == "layered load vs pydantic-settings"), None)
    if settings and timed(settings.ours, settings.baseline("pydantic-settings")):
        factor = settings.baseline("pydantic-settings").seconds / settings.ours.seconds
        targets.append(Target("layered load faster than pydantic-settings doing the same work", "met" if factor > 1
                              else "MISSED", f"{factor:.1f}x ({settings.size})"))
    anchors = next((r for r in rows if r.workload == "loading with anchors and merge keys"), None)
    text = "loading a file with anchors and merge keys within 1.2x of the same with the aliases written out"
    if anchors and timed(anchors.ours, anchors.baseline("aliases written out")):
        factor = anchors.ours.seconds / anchors.baseline("aliases written out").seconds
        targets.append(Target(text, "met" if factor <= 1.2 else "MISSED", f"{factor:.2f}x ({anchors.size})"))
    else:
        targets.append(Target(text, "not measured", ""))
    checks = next((r for r in rows if r.workload == "check, anchors and merge keys"), None)
    text = "morvane check over the anchor set at least 8x faster than check-jsonschema"
    if checks and timed(checks.ours, checks.baseline("check-jsonschema")):
        factor = checks.baseline("check-jsonschema").seconds / checks.ours.seconds
        targets.append(Target(text, "met" if factor >= 8 else "MISSED", f"{factor:.1f}x ({checks.size})"))
    else:
        targets.append(Target(text, "not measured", ""))

    check = next((r for r in rows if r.workload == "PyYAML setup check"), None)
    if check and timed(check.ours, check.baseline("plain dump"), check.baseline("loading")):
        shares = [(check.ours.seconds / check.baseline(name).seconds, name) for name in ("plain dump", "loading")]
        targets.append(Target("PyYAML setup check under 2% of a 1,000-node plain dump and load",
                              "met" if all(share < 0.02 for share, _ in shares) else "MISSED",
                              ", ".join(f"{share:.2%} of the {name}" for share, name in shares) + f" ({check.size})"))
    else:
        targets.append(Target("PyYAML setup check under 2% of a 1,000-node plain dump and load", "not measured", ""))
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
        header = ["Size", group[0].ours.name] + [f"{n} ({group[0].ours.name} vs {n})" for n in names]
        if any(r.per_node for r in group):
            header.append("ours per node")
        out.write("| " + " | ".join(header) + " |\n|" + "---|" * len(header) + "\n")
        for row in group:
            cells = [row.size, fmt_value(row.ours, row.throughput, row.unit)]
            for name in names:
                other = row.baseline(name)
                if other is None:
                    cells.append("")
                    continue
                ratio = row_ratio(row, other)
                cells.append(fmt_value(other, row.throughput, row.unit) + (f" ({ratio})" if ratio else ""))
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
                        choices=["dump", "load", "layers", "check", "validate", "mock", "http", "import", "memory",
                                 "threads", "locate", "anchors"],
                        help="run only these workloads (repeatable)")
    args = parser.parse_args()
    timing = QUICK if args.quick else FULL
    output = args.output or (None if args.quick or args.only else BENCH_DIR / "results.md")
    wanted = set(args.only) or {"dump", "load", "layers", "check", "validate", "mock", "http", "import", "memory",
                                "threads", "locate", "anchors"}
    started = datetime.datetime.now(datetime.timezone.utc)

    for line in machine() + versions():
        print(line)
    widths = [1, 10] if args.quick else [1, 10, 100]
    configs = [Config(width) for width in widths]
    # The second shape, and the largest size of the first (for how time per node grows), timed
    # against the floor only.
    fleets = [FleetConfig(nodes) for nodes in ([1000] if args.quick else [1000, 10000])]
    largest = Config(100 if args.quick else 1000) if wanted & {"dump", "load"} else None
    print("configs:", ", ".join(f"{c.width} sections = {c.nodes:,} nodes" for c in configs)
          + (f", {largest.width} sections = {largest.nodes:,} nodes" if largest else "")
          + ", " + ", ".join(f"fleet of {c.width} hosts = {c.nodes:,} nodes" for c in fleets))
    print()

    rows: List[Row] = []
    notes: List[str] = []

    def add(new_rows):
        for row in new_rows if isinstance(new_rows, list) else [new_rows]:
            rows.append(row)
            print(f"{row.workload:40} {row.size:28} {describe(row)}", flush=True)

    with tempfile.TemporaryDirectory(prefix="morvane-bench-") as tmp:
        workdir = Path(tmp)
        if "dump" in wanted:
            for comment in (True, False):
                for config in configs + fleets:
                    add(bench_dump(config, timing, comment))
            if largest:
                add(bench_dump(largest, timing, True, slow_baselines=False))
        if "load" in wanted:
            for config in configs + fleets:
                add(bench_load(config, timing, workdir))
            if largest:
                add(bench_load(largest, timing, workdir, slow_baselines=False))
        if "layers" in wanted:
            add(bench_layers(configs[1], timing, workdir))
            add(bench_merge_growth(timing, workdir, args.quick))
        if "check" in wanted:
            add(bench_setup_check(configs[1], timing, workdir))
        if "anchors" in wanted:
            add(bench_anchors(timing, workdir, args.quick))
        if "validate" in wanted:
            for config in configs:
                add(bench_validate(config, timing))
        if "locate" in wanted:
            for unknown_keys in [10000] if args.quick else [10000, 80000]:
                add(bench_locate(unknown_keys, timing, workdir))
        if "mock" in wanted:
            for config in configs[:1] if args.quick else configs[:2]:
                add(bench_mock(config, timing))
        if "http" in wanted:
            for config in configs[:1] if args.quick else configs[:2]:
                add(bench_http(config, timing, workdir))
        if "import" in wanted:
            add(bench_import(timing))
        if "memory" in wanted:
            add(bench_memory(1 if args.quick else 100, 1, "sections"))
            add(bench_memory(1000 if args.quick else 10000, 100, "fleet"))
        if "threads" in wanted:
            add(bench_threads(configs[1], timing))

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
        text = markdown(rows, targets, notes, args, started)
        # benchmarks/live.py writes its own section: a full run keeps it.
        kept = output.read_text(encoding="utf-8") if output.exists() else ""
        begin, end = "<!-- live configuration: begin -->", "<!-- live configuration: end -->"
        if begin in kept and end in kept:
            text = text.rstrip("\n") + "\n\n" + kept[kept.index(begin):kept.index(end) + len(end)] + "\n"
        output.write_text(text, encoding="utf-8")
        print(f"\nwrote {output}")
    wrong = [r for r in rows for e in [r.ours] + r.baselines if e.status.startswith(("WRONG", "error"))]
    return 1 if wrong else 0


if __name__ == "__main__":
    gc.enable()
    sys.exit(main())
