"""A set of realistic settings files that use YAML's anchors and merge keys, for the benchmarks.

Each file is about 90 lines: a service's settings with one anchored mapping of defaults that two
environments merge (`<<: *defaults`) and partly override, as compose files and CI workflows do.
The same data is also written with every merge spelled out, so that the cost of the anchors and
merge keys themselves can be measured.

    python benchmarks/anchor_set.py OUTDIR [COUNT]    writes COUNT (2,000) files of each kind and
                                                      the JSON schema of their model to OUTDIR
"""
import json
import random
import sys
from pathlib import Path
from typing import Dict, List, Literal

from morvane import ConfigNode

SEED = 20261215
FILE_COUNT = 2000
MODEL = "anchor_set:ServiceSettings"  # for `morvane check`, with this folder on the path


class Pool(ConfigNode):
    min: int
    max: int
    idle_timeout_s: int


class Environment(ConfigNode):
    """One deployment of the service; what it leaves out comes from the defaults it merges."""

    host: str
    port: int
    replicas: int
    timeout_s: int
    retries: int
    log_level: Literal["debug", "info", "warning", "error"]
    tls: bool
    pool: Pool
    labels: Dict[str, str]
    features: List[str]


class Database(ConfigNode):
    url: str
    user: str
    pool: Pool
    migrations: bool


class Endpoint(ConfigNode):
    path: str
    method: Literal["GET", "POST", "PUT", "DELETE"]
    auth: bool
    rate_limit: int


class ServiceSettings(ConfigNode):
    """Settings of one service."""

    name: str
    owner: str
    version: str
    defaults: Dict[str, object]
    environments: Dict[str, Environment]
    database: Database
    endpoints: List[Endpoint]
    cache: Dict[str, int]
    schedules: Dict[str, str]


def defaults_lines(rng: random.Random) -> List[str]:
    return [
        f"timeout_s: {rng.choice([10, 30, 60])}",
        f"retries: {rng.randint(1, 5)}",
        f"log_level: {rng.choice(['info', 'warning'])}",
        "tls: true",
        "pool:",
        f"  min: {rng.randint(1, 4)}",
        f"  max: {rng.randint(10, 50)}",
        f"  idle_timeout_s: {rng.choice([60, 300])}",
        "labels:",
        f"  team: {rng.choice(['platform', 'payments', 'search', 'growth'])}",
        f"  tier: {rng.choice(['backend', 'edge', 'batch'])}",
        "  managed-by: morvane",
        "features:",
        "  - metrics",
        "  - tracing",
        f"  - {rng.choice(['canary', 'blue-green', 'rolling'])}",
    ]


def environment_lines(rng: random.Random, index: int, name: str) -> List[str]:
    return [
        f"host: {name}-{index:04d}.internal.example.com",
        f"port: {8000 + index % 1000}",
        f"replicas: {rng.randint(1, 12)}",
        f"log_level: {'debug' if name == 'staging' else 'warning'}",
    ]


def settings_texts(index: int) -> tuple:
    """The file with the anchor and merge keys, and the same data with the merges written out."""
    rng = random.Random(SEED * 10007 + index)
    defaults = defaults_lines(rng)
    head = [
        f"# Settings of service {index:04d}.",
        f"name: service-{index:04d}",
        f"owner: team-{rng.randint(1, 40)}@example.com",
        f"version: \"{rng.randint(1, 9)}.{rng.randint(0, 20)}.{rng.randint(0, 99)}\"",
        "",
        "# Shared by every environment below.",
        "defaults: &defaults",
        *("  " + line for line in defaults),
        "",
        "environments:",
    ]
    anchored, expanded = list(head), ["defaults:" if line == "defaults: &defaults" else line for line in head]
    for name in ("staging", "production"):
        own = environment_lines(rng, index, name)
        own_keys = {line.split(":")[0] for line in own}
        anchored += [f"  {name}:", "    <<: *defaults", *("    " + line for line in own)]
        # Merged entries come first, in the defaults' order, each overridden by the environment's own.
        merged, overrides = [], {line.split(":")[0]: line for line in own}
        for line in defaults:
            key = None if line.startswith(" ") else line.split(":")[0]
            merged.append(overrides.pop(key) if key in own_keys else line)
        expanded += [f"  {name}:", *("    " + line for line in merged + list(overrides.values()))]
    tail = [
        "",
        "database:",
        f"  url: postgresql://db-{index % 17}.internal:5432/service_{index:04d}",
        f"  user: svc_{index:04d}",
        "  pool:",
        f"    min: {rng.randint(1, 4)}",
        f"    max: {rng.randint(10, 40)}",
        "    idle_timeout_s: 120",
        f"  migrations: {rng.choice(['true', 'false'])}",
        "",
        "endpoints:",
    ]
    for path in ("/health", "/v1/items", "/v1/items/{id}", "/v1/orders", "/v1/orders/{id}", "/v1/search", "/v1/export",
                 "/v1/import"):
        tail += [f"  - path: {path}", f"    method: {rng.choice(['GET', 'POST', 'PUT', 'DELETE'])}",
                 f"    auth: {'false' if path == '/health' else 'true'}", f"    rate_limit: {rng.choice([100, 500, 1000])}"]
    tail += ["", "cache:", f"  ttl_s: {rng.choice([30, 60, 300])}", f"  max_entries: {rng.randint(1000, 100000)}",
             f"  shards: {rng.randint(1, 16)}", "", "schedules:",
             f"  backup: \"{rng.randint(0, 59)} {rng.randint(0, 23)} * * *\"",
             f"  report: \"0 {rng.randint(0, 23)} * * 1\"", "  cleanup: \"*/15 * * * *\""]
    return "\n".join(anchored + tail) + "\n", "\n".join(expanded + tail) + "\n"


def write_set(directory: Path, count: int = FILE_COUNT) -> tuple:
    """Writes `count` files of each kind under `directory` (anchored/, expanded/) and the model's
    JSON schema; returns the two lists of paths and the schema's path."""
    anchored_dir, expanded_dir = directory / "anchored", directory / "expanded"
    anchored_dir.mkdir(parents=True, exist_ok=True)
    expanded_dir.mkdir(parents=True, exist_ok=True)
    anchored, expanded = [], []
    for index in range(count):
        anchored_text, expanded_text = settings_texts(index)
        anchored.append(anchored_dir / f"service-{index:04d}.yaml")
        expanded.append(expanded_dir / f"service-{index:04d}.yaml")
        anchored[-1].write_text(anchored_text, encoding="utf-8")
        expanded[-1].write_text(expanded_text, encoding="utf-8")
    schema = directory / "service-settings.schema.json"
    schema.write_text(json.dumps(ServiceSettings.model_json_schema()), encoding="utf-8")
    return anchored, expanded, schema


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    paths = write_set(Path(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) == 3 else FILE_COUNT)
    print(f"wrote {len(paths[0])} files with anchors, {len(paths[1])} written out, and {paths[2]}")
