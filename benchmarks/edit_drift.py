"""Drift of `morvane edit` saves: lines changed outside the entries each save edits.

    PYTHONPATH=build/dev/pkg .venv/bin/python benchmarks/edit_drift.py [--runs 300] [--seed 1 --seed 2]

Runs the random edit scripts of the property test (tests/edit_drift.py) over its corpus of
commented files, with the given seeds, through the editor's HTTP API, and prints per seed and in
total: saves made, saves refused, lines changed outside the edited entries, and other problems
(data that reads back otherwise, comment lines lost). Run it against two builds to compare them.
"""
import argparse
import importlib
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import edit_drift  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=300, help="edit scripts per seed")
    parser.add_argument("--seed", type=int, action="append", help="seeds (default 1, 2, 3)")
    parser.add_argument("--show", type=int, default=0, help="print this many problems")
    args = parser.parse_args()
    importlib.import_module("morvane.edit")
    totals = [0, 0, 0, 0]
    for seed in args.seed or [1, 2, 3]:
        with tempfile.TemporaryDirectory() as tmp:
            saves, drift, problems = edit_drift.run_scripts(seed, args.runs, tmp)
        refused = sum(1 for p in problems if not p[2].startswith(("reads back", "lost comments")))
        other = len(problems) - refused
        print(f"seed {seed}: {saves} saves, {refused} refused, {drift} lines changed outside the edits, "
              f"{other} other problems")
        for problem in problems[:args.show]:
            print("   ", problem)
        for i, value in enumerate((saves, refused, drift, other)):
            totals[i] += value
    print(f"total: {totals[0]} saves, {totals[1]} refused, {totals[2]} lines changed outside the edits, "
          f"{totals[3]} other problems")


if __name__ == "__main__":
    main()
