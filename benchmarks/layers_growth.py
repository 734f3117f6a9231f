"""Merging, locating and explaining grow linearly with the size of the layers.

    python benchmarks/layers_growth.py     # prints each workload's growth; exits 1 if one looks quadratic

The size is doubled three times and the time for eight times the data is compared with the time
for the data, each the best of several runs taken in turns. A
linear step takes about twice as long for each doubling (somewhat more as larger dicts miss the
caches more, and more again on a busy machine); a quadratic one four times, 64 in all, which stands
out from any noise. Three doublings rather than one keep a burst of load during one measurement
from deciding the result.
"""
import gc
import sys
import tempfile
import time
from pathlib import Path
from typing import Annotated, Dict, List

from pydantic import BaseModel

from morvane.layers import LayeredValidationError, MergeByKey, load

SIZE = 2000
GROWTH = 8
RUNS = 7
# Linear is 8, quadratic 64: at most about 2.7x for each doubling, slack for caches and noise.
MOST = 20.0


class Values(BaseModel):
    values: Dict[str, int] = {}


class Item(BaseModel):
    name: str
    port: int = 0


class Items(BaseModel):
    items: Annotated[List[Item], MergeByKey("name")] = []


def mapping_files(tmp_path, n, second="2"):
    paths = []
    for name, value in (("base", "1"), ("top", second)):
        path = tmp_path / f"{name}{n}.yaml"
        path.write_text("values:\n" + "".join(f"  k{i}: {value}\n" for i in range(n)))
        paths.append(str(path))
    return paths


def item_files(tmp_path, n):
    paths = []
    for name, port in (("base", 1), ("top", 2)):
        path = tmp_path / f"items-{name}{n}.yaml"
        path.write_text("items:\n" + "".join(f"  - name: n{i}\n    port: {port}\n" for i in range(n)))
        paths.append(str(path))
    return paths


def two_files(tmp_path, n):
    paths = mapping_files(tmp_path, n)
    return lambda: load(Values, *paths)


def overrides(tmp_path, n):
    texts = [f"values.k{i}={i}" for i in range(n)]
    return lambda: load(Values, overrides=texts)


def merge_by_key(tmp_path, n):
    paths = item_files(tmp_path, n)
    return lambda: load(Items, *paths)


def explain(tmp_path, n):
    result = load(Values, *mapping_files(tmp_path, n))
    return result.explain


def explain_overrides(tmp_path, n):
    result = load(Values, overrides=[f"values.k{i}={i}" for i in range(n)])
    return lambda: result.explain(format="json")


def origins(tmp_path, n):
    result = load(Values, *mapping_files(tmp_path, n))
    return lambda: [result.origin(("values", f"k{i}")) for i in range(n)]


def located_problems(tmp_path, n):
    paths = mapping_files(tmp_path, n, second="x")

    def run():
        try:
            load(Values, *paths)
        except LayeredValidationError as error:
            assert len(error.problems) == n
        else:
            raise AssertionError("the load should have failed")

    return run


def best_times(*calls):
    """The best time of each call, its runs taken in turns."""
    for call in calls:
        call()  # warm-up: caches of the model's shape, imports
    best = [float("inf")] * len(calls)
    # The collector's full passes, whose timing depends on everything else the process holds, are
    # left out: what is measured is the loader's own work.
    gc.collect()
    gc.disable()
    try:
        for _ in range(RUNS):
            for i, call in enumerate(calls):
                start = time.perf_counter()
                call()
                best[i] = min(best[i], time.perf_counter() - start)
    finally:
        gc.enable()
    return best


WORKLOADS = [two_files, overrides, merge_by_key, explain, explain_overrides, origins, located_problems]


def main():
    quadratic = []
    print(f"{'workload':<20} {SIZE:>8,} {GROWTH * SIZE:>8,}   growth (linear about {GROWTH}, quadratic {GROWTH ** 2})")
    with tempfile.TemporaryDirectory() as folder:
        for workload in WORKLOADS:
            small, large = best_times(workload(Path(folder), SIZE), workload(Path(folder), GROWTH * SIZE))
            print(f"{workload.__name__:<20} {small * 1000:>6.1f}ms {large * 1000:>6.1f}ms   {large / small:.1f}x")
            if large / small >= MOST:
                quadratic.append(workload.__name__)
    if quadratic:
        print("grows faster than linearly:", ", ".join(quadratic))
    return 1 if quadratic else 0


if __name__ == "__main__":
    sys.exit(main())
