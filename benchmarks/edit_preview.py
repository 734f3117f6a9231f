"""Cost of a `morvane edit` preview of a long list, against reading the file with PyYAML.

    PYTHONPATH=build/dev/pkg .venv/bin/python benchmarks/edit_preview.py [--items 50000] [--samples 5]

Writes a file with one list of N short text items (a comment on top), and times, in turns: the
editor's preview (POST edit/preview/, one item changed, through the app in process) and
`yaml.load(text, Loader=yaml.SafeLoader)` (PyYAML in pure Python) of the same file. Prints the
medians and their ratio ("preview vs safe_load"); the target is 2x or less.
"""
import argparse
import importlib
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import List

import yaml


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=50000)
    parser.add_argument("--samples", type=int, default=5)
    args = parser.parse_args()
    edit = importlib.import_module("morvane.edit")
    from fastapi.testclient import TestClient
    from morvane import ConfigNode

    class Inventory(ConfigNode):
        hosts: List[str] = []

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "inventory.yaml"
        text = "# every host we run\nhosts:\n" + "".join(f"  - host-{i:06d}.example\n" for i in range(args.items))
        path.write_text(text, encoding="utf-8")
        app, token = edit.create_app(Inventory, path, port=8000)
        client = TestClient(app, base_url="http://127.0.0.1:8000", headers={"X-Morvane-Token": token})
        loaded = client.get("/edit/file/").json()
        data = json.loads(json.dumps(loaded["data"]))
        data["hosts"][args.items // 2] = "changed.example"
        payload = {"data": data, "base": loaded["data"], "version": loaded["version"]}

        def preview():
            answer = client.post("/edit/preview/", json=payload)
            assert answer.status_code == 200 and "+  - changed.example" in answer.json()["diff"], answer.text[:300]

        def safe_load():
            yaml.load(text, Loader=yaml.SafeLoader)

        times = {"preview": [], "safe_load": []}
        preview()
        for _ in range(args.samples):
            for name, run in (("preview", preview), ("safe_load", safe_load)):
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"{args.items} items: preview {medians['preview']:.3f} s, safe_load {medians['safe_load']:.3f} s, "
          f"preview vs safe_load {medians['preview'] / medians['safe_load']:.2f}x")


if __name__ == "__main__":
    main()
