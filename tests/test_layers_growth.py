"""Merging, locating and explaining grow linearly with the size of the layers.

The one timing test of the layers: the size is doubled three times and the time for eight times
the data is compared with the time for the data, each the best of several runs taken in turns. A
linear step takes about twice as long for each doubling (somewhat more as larger dicts miss the
caches more, and more again on a busy machine); a quadratic one four times, 64 in all, which stands
out from any noise. Three doublings rather than one keep a burst of load during one measurement
from deciding the result.
"""
import gc
import time
from typing import Annotated, Dict, List

import pytest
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
        with pytest.raises(LayeredValidationError) as caught:
            load(Values, *paths)
        assert len(caught.value.problems) == n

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


@pytest.mark.parametrize("workload", [two_files, overrides, merge_by_key, explain, explain_overrides, origins,
                                      located_problems])
def test_eight_times_the_data_takes_about_eight_times_the_time(tmp_path, workload):
    small, large = best_times(workload(tmp_path, SIZE), workload(tmp_path, GROWTH * SIZE))
    assert large / small < MOST, f"{workload.__name__}: {small:.4f}s for {SIZE}, {large:.4f}s for {GROWTH * SIZE}"
