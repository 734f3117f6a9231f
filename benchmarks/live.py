"""Live configuration figures: how fast a change is applied, whether readers ever see a torn
snapshot, whether invalid updates are all rejected at the right line, and the cost of waiting.

    PYTHONPATH=build/install-.venv/pkg .venv/bin/python benchmarks/live.py            prints the figures
    PYTHONPATH=build/install-.venv/pkg .venv/bin/python benchmarks/live.py --write    and puts them in results.md

1. From a file's rename to the new `live.version` (seen by an on_change callback, which runs right
   after the new configuration is published): p50 and p99 over 200 changes, default debounce.
2. 8 reader threads read `live.current` in a loop during 2,000 accepted swaps; a snapshot is
   inconsistent when its model's value and the origin (line) of that value disagree.
3. 200 invalid updates: each must be rejected with its problem at the right line while the last
   good configuration is served.
4. CPU of the whole process (every thread, the watcher's native one too) while nothing changes.
"""
import argparse
import datetime
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from pydantic import BaseModel

from morvane.layers import watch

BENCH_DIR = Path(__file__).resolve().parent
BEGIN, END = "<!-- live configuration: begin -->", "<!-- live configuration: end -->"


class Service(BaseModel):
    name: str = "service"
    value: int = 0
    port: int = 8000
    hosts: list = []
    limits: dict = {}
    timeout: float = 30.0
    debug: bool = False


def text(value, good=True):
    """A config whose `value` stands on line 1 + value % 7: its origin tells which text it came from."""
    padding = "".join(f"# line {i}\n" for i in range(value % 7))
    shown = value if good else f"not-a-number-{value}"
    return (f"{padding}value: {shown}\nname: svc-{value}\nport: 8080\nhosts: [a, b, c]\n"
            f"limits: {{cpu: 2, memory: 512}}\ntimeout: 2.5\n")


def replace(path, content):
    temporary = path.with_suffix(".tmp")
    temporary.write_text(content)
    os.replace(temporary, path)


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(q / 100 * (len(ordered) - 1))))]


def latency(folder, changes):
    path = folder / "latency.yaml"
    path.write_text(text(0))
    samples = []
    with watch(Service, path) as live:
        seen = threading.Event()
        applied = {}
        live.on_change(lambda change: (applied.__setitem__(change.version, time.perf_counter()), seen.set()))
        for i in range(1, changes + 1):
            seen.clear()
            replace(path, text(i))
            started = time.perf_counter()
            if not seen.wait(10):
                raise SystemExit(f"change {i} was not applied")
            samples.append((applied[live.version] - started) * 1000)
            time.sleep(0.06)  # the next change comes after the debounce, as a separate update
    return samples


def consistency(folder, swaps, readers):
    path = folder / "swaps.yaml"
    path.write_text(text(0))
    stop = threading.Event()
    counts = [[0, 0] for _ in range(readers)]  # reads, inconsistent

    with watch(Service, path, debounce=0.01) as live:
        def read(slot):
            while not stop.is_set():
                snapshot = live.current
                value = snapshot.model.value
                origin = snapshot.origin("value")
                if origin.line != 1 + value % 7 or snapshot.model.name != f"svc-{value}":
                    counts[slot][1] += 1
                counts[slot][0] += 1
                time.sleep(0)  # a reader that lets the other threads run, as a service's handlers do

        threads = [threading.Thread(target=read, args=(slot,)) for slot in range(readers)]
        for thread in threads:
            thread.start()
        seen = threading.Event()
        live.on_change(lambda change: seen.set())
        started = time.perf_counter()
        for i in range(1, swaps + 1):
            seen.clear()
            replace(path, text(i))
            if not seen.wait(10):
                raise SystemExit(f"swap {i} was not applied")
        elapsed = time.perf_counter() - started
        stop.set()
        for thread in threads:
            thread.join()
        version = live.version
    return version - 1, sum(c[0] for c in counts), sum(c[1] for c in counts), elapsed


def rejections(folder, updates):
    path = folder / "invalid.yaml"
    path.write_text(text(1))
    rejected = right_line = served_good = 0
    with watch(Service, path, debounce=0.01) as live:
        seen = threading.Event()
        live.on_reject(lambda problems: seen.set())
        for i in range(updates):
            seen.clear()
            replace(path, text(i, good=False))
            if not seen.wait(10):
                continue
            rejected += 1
            (problem,) = live.problems
            right_line += problem["line"] == 1 + i % 7 and problem["loc"] == ("value",)
            served_good += live.current.model.value == 1 and live.version == 1
    return rejected, right_line, served_good


def idle_cpu(folder, seconds):
    path = folder / "idle.yaml"
    path.write_text(text(0))
    with watch(Service, path):
        time.sleep(0.5)
        cpu, wall = time.process_time(), time.perf_counter()
        time.sleep(seconds)
        return (time.process_time() - cpu) / (time.perf_counter() - wall) * 100


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--changes", type=int, default=200)
    parser.add_argument("--swaps", type=int, default=2000)
    parser.add_argument("--invalid", type=int, default=200)
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of idle CPU measurement")
    parser.add_argument("--write", action="store_true", help="put the figures in benchmarks/results.md")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        samples = latency(folder, args.changes)
        swaps, reads, inconsistent, elapsed = consistency(folder, args.swaps, 8)
        rejected, right_line, served_good = rejections(folder, args.invalid)
        cpu = idle_cpu(folder, args.idle)
    p50, p99 = percentile(samples, 50), percentile(samples, 99)
    rows = [
        ("rename to new version, default debounce (0.05 s)",
         f"p50 {p50:.1f} ms, p99 {p99:.1f} ms, max {max(samples):.1f} ms over {len(samples)} changes",
         "met" if p99 < 100 else "MISSED", "p99 under 100 ms"),
        ("8 reader threads during accepted swaps",
         f"{inconsistent} inconsistent of {reads:,} snapshots read during {swaps:,} swaps "
         f"({swaps / elapsed:.0f} swaps/s, debounce 0.01 s)", "met" if inconsistent == 0 else "MISSED",
         "0 inconsistent snapshots"),
        ("invalid updates",
         f"{rejected} of {args.invalid} rejected, {right_line} at the right line, last good configuration served "
         f"after {served_good}", "met" if rejected == right_line == served_good == args.invalid else "MISSED",
         "100% rejected at the right line"),
        ("CPU while nothing changes", f"{cpu:.2f}% of one core over {args.idle:.0f} s",
         "met" if cpu < 1 else "MISSED", "under 1% of one core"),
    ]
    lines = [
        BEGIN,
        "## live configuration",
        "",
        f"Written by `benchmarks/live.py` on {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC "
        f"(Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, load average "
        f"{'/'.join(f'{x:.1f}' for x in os.getloadavg())}).",
        "",
        "| Figure | Measured | Verdict | Target |",
        "|---|---|---|---|",
        *[f"| {name} | {measured} | {verdict} | {target} |" for name, measured, verdict, target in rows],
        END,
    ]
    section = "\n".join(lines) + "\n"
    print(section)
    if args.write:
        results = BENCH_DIR / "results.md"
        current = results.read_text(encoding="utf-8") if results.exists() else ""
        if BEGIN in current and END in current:
            current = current[:current.index(BEGIN)] + section + current[current.index(END) + len(END) + 1:]
        else:
            current = current.rstrip("\n") + "\n\n" + section
        results.write_text(current, encoding="utf-8")


if __name__ == "__main__":
    main()
