"""Generated configuration models and data of a chosen size for the benchmarks.

A configuration is a root node holding `width` copies of one subtree: a `Section`
with two `SubSection`s, each holding one `Detail`. Every section has plain fields
(unicode and long strings, ints, floats, bools), a leaf node, a discriminated union
of two backend nodes and a list of item nodes. One subtree is about 100 YAML nodes
(every mapping, list and scalar value counts as one node), so a width of 1, 10 and
100 gives configurations of about 100, 1,000 and 10,000 nodes with the same shape.

A second shape, `FleetConfig`, is an inventory: a few commented sections at the top and long
lists of small host entries (tags, services, labels), so that most of its nodes sit in lists,
which carry no comments.
"""
import copy
import json
import random
from typing import Dict, List, Literal, Optional, Union

from pydantic import ConfigDict, Field

from morvane import ConfigLeaf, ConfigNode

SEED = 20240611


class Port(ConfigLeaf):
    """TCP port on which the section listens."""

    root: int


class Owner(ConfigLeaf):
    """负责人的名字（可选）。

    Written to audit logs."""

    model_config = ConfigDict(title="Owner / 负责人")
    root: str


class DiskBackend(ConfigNode):
    """Files on a local disk."""

    model_config = ConfigDict(title="Disk storage")
    kind: Literal["disk"]
    path: str
    quota_gb: float


class ObjectBackend(ConfigNode):
    """An S3-compatible object store.

    Credentials come from the environment, never from this file."""

    kind: Literal["s3"]
    bucket: str
    region: str
    secure: bool


class Item(ConfigNode):
    """One entry of a list; list entries carry no comment of their own."""

    id: int
    label: str
    weight: float


class SectionBase(ConfigNode):
    """Fields that every section shares."""

    name: str
    enabled: bool
    ratio: float
    count: int
    note: str
    port: Port
    owner: Owner
    backend: Union[DiskBackend, ObjectBackend] = Field(discriminator="kind")
    items: List[Item]


class Detail(SectionBase):
    """Innermost section: tuning knobs.

    Each value here overrides the one of its parent section."""

    model_config = ConfigDict(title="Detail settings")


class SubSection(SectionBase):
    """A part of a section with its own detail settings."""

    detail: Detail


class Section(SectionBase):
    """A top-level section of the application: 服务配置。"""

    model_config = ConfigDict(title="Section")
    primary: SubSection
    secondary: SubSection


def make_root_model(width: int) -> type:
    """A root model class with `width` section fields, named after its width."""
    annotations = {"version": str, "debug": bool}
    annotations.update({f"section_{i}": Section for i in range(width)})
    namespace = {
        "__module__": __name__,
        "__qualname__": f"AppConfig{width}",
        "__doc__": f"Benchmark application configuration ({width} sections).\n\n"
                   "Generated for measuring; every value is synthetic.",
        "__annotations__": annotations,
    }
    return type(ConfigNode)(f"AppConfig{width}", (ConfigNode,), namespace)


_WORDS = ["alpha", "beta", "gamma", "delta", "服务器", "节点", "naïve", "café", "Ωmega", "data", "εξοχή"]
_ODD_STRINGS = [
    "value with # hash", "key: value", "'single' and \"double\" quotes", "yes", "no", "1:20",
    "0x1F", "~", "null", " leading and trailing ", "tab\tinside", "emoji 🚀 rocket",
    "2024-01-01", "- dash", "[not a list]", "{not: a map}", "@at", "%percent", "",
]


def _text(rng: random.Random) -> str:
    choice = rng.random()
    if choice < 0.5:
        return "-".join(rng.choice(_WORDS) for _ in range(rng.randint(1, 3)))
    if choice < 0.75:
        return rng.choice(_ODD_STRINGS)
    if choice < 0.9:  # long enough for the emitter to fold it
        return " ".join(rng.choice(_WORDS) for _ in range(rng.randint(15, 30)))
    if choice < 0.95:
        return "第一行说明\nsecond line of the note\n  indented third line"
    return "长" * rng.randint(60, 120)


def _float(rng: random.Random) -> float:
    return rng.choice([rng.uniform(-1000, 1000), rng.random(), 1e-7, 3.0, 1.5e20, -0.0, 42.125])


def _backend(rng: random.Random) -> dict:
    if rng.random() < 0.5:
        return {"kind": "disk", "path": f"/var/lib/{rng.choice(_WORDS)}/{rng.randint(0, 999)}",
                "quota_gb": _float(rng)}
    return {"kind": "s3", "bucket": _text(rng), "region": rng.choice(["eu-west-1", "us-east-2", "cn-north-1"]),
            "secure": rng.random() < 0.5}


def _section_fields(rng: random.Random) -> dict:
    return {
        "name": _text(rng),
        "enabled": rng.random() < 0.5,
        "ratio": _float(rng),
        "count": rng.choice([0, 1, 7, 65535, 2 ** 40, -3, rng.randint(-10 ** 6, 10 ** 6)]),
        "note": _text(rng),
        "port": rng.randint(1, 65535),
        "owner": _text(rng),
        "backend": _backend(rng),
        "items": [{"id": i, "label": _text(rng), "weight": _float(rng)} for i in range(rng.randint(1, 3))],
    }


def _section_data(rng: random.Random) -> dict:
    data = _section_fields(rng)
    for key in ("primary", "secondary"):
        sub = _section_fields(rng)
        sub["detail"] = _section_fields(rng)
        data[key] = sub
    return data


def make_data(width: int, seed: int = SEED) -> dict:
    """JSON-shaped valid data for the root model of `width` sections."""
    rng = random.Random(seed + width)
    data = {"version": "1.0.0", "debug": False}
    for i in range(width):
        data[f"section_{i}"] = _section_data(rng)
    return data


_WRONG_VALUES = {"enabled": "maybe", "ratio": "fast", "count": "many", "port": -1.5, "name": 123,
                 "backend": {"kind": "tape"}, "items": {"not": "a list"}}


def make_bad_data(data: dict, seed: int = SEED) -> dict:
    """A copy of `data` with about one section in four broken: wrong types, a missing
    field, a bad union tag."""
    rng = random.Random(seed)
    bad = copy.deepcopy(data)
    sections = [value for key, value in bad.items() if key.startswith("section_")]
    for section in sections:
        for part in (section, section["primary"], section["secondary"]["detail"]):
            if rng.random() < 0.25:
                key = rng.choice(sorted(_WRONG_VALUES))
                part[key] = copy.deepcopy(_WRONG_VALUES[key])
            if rng.random() < 0.05:
                del part["note"]
    sections[0]["enabled"] = "maybe"  # at least one error whatever the seed
    return bad


def count_nodes(value) -> int:
    """Number of YAML value nodes: every mapping, list and scalar."""
    if isinstance(value, dict):
        return 1 + sum(count_nodes(v) for v in value.values())
    if isinstance(value, list):
        return 1 + sum(count_nodes(v) for v in value)
    return 1


class Config:
    """One benchmark configuration: model class, instance and its data."""

    shape = "sections"
    header = "# Benchmark application configuration"
    comment_marks = ("# Section", "# Port")

    def __init__(self, width: int):
        self.width = width
        self.model = make_root_model(width)
        self.data = make_data(width)
        self.instance = self.model.model_validate(self.data)
        self.json_data = json.loads(self.instance.model_dump_json())
        self.nodes = count_nodes(self.json_data)
        self.bad_data = make_bad_data(self.data)


# ---------------------------------------------------------------------------- the fleet shape


class Service(ConfigNode):
    """A service that a host runs."""

    name: str
    port: int
    protocol: Literal["tcp", "udp"]
    public: bool


class Host(ConfigNode):
    """One machine of the fleet."""

    hostname: str
    address: str
    rack: int
    cpu_cores: int
    memory_gb: float
    retired: Optional[str] = None
    tags: List[str]
    services: List[Service]
    labels: Dict[str, str]


class Thresholds(ConfigNode):
    """Alert thresholds, in percent of capacity."""

    model_config = ConfigDict(title="Thresholds")
    cpu: float
    memory: float
    disk: float


class Alerting(ConfigNode):
    """Where alerts go and when they fire."""

    channel: str
    escalate_after_minutes: int
    thresholds: Thresholds


class HostDefaults(ConfigNode):
    """Values a host takes unless it sets its own.

    Applied when the inventory is loaded."""

    model_config = ConfigDict(title="Host defaults")
    ssh_port: Port
    owner: Owner
    tags: List[str]


FLEET_NODES_PER_HOST = 24  # on average, by _host


class Fleet(ConfigNode):
    """Fleet inventory: every host of the estate.

    Generated for measuring; every value is synthetic."""

    name: str
    defaults: HostDefaults
    alerting: Alerting
    hosts: List[Host]


def _host(rng: random.Random, index: int) -> dict:
    services = [{"name": rng.choice(["ssh", "http", "dns", "ntp", "metrics", "db"]),
                 "port": rng.randint(1, 65535), "protocol": rng.choice(["tcp", "udp"]),
                 "public": rng.random() < 0.3} for _ in range(rng.randint(1, 3))]
    return {
        "hostname": f"node-{index:05d}.{rng.choice(['fra', 'ams', 'sha'])}.example",
        "address": f"10.{rng.randint(0, 255)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}",
        "rack": rng.randint(1, 40),
        "cpu_cores": rng.choice([4, 8, 16, 32, 64]),
        "memory_gb": rng.choice([15.5, 31.25, 64.0, 128.0, _float(rng)]),
        "retired": rng.choice([None, None, None, "2024-03-01", _text(rng)]),
        "tags": [rng.choice(_WORDS + _ODD_STRINGS) for _ in range(rng.randint(0, 4))],
        "services": services,
        "labels": {f"k{j}": _text(rng) for j in range(rng.randint(0, 3))},
    }


def make_fleet_data(hosts: int, seed: int = SEED) -> dict:
    rng = random.Random(seed * 7 + hosts)
    return {
        "name": "fleet-" + _text(rng),
        "defaults": {"ssh_port": 22, "owner": _text(rng), "tags": ["managed", "yes", "1:20"]},
        "alerting": {"channel": "#ops alerts", "escalate_after_minutes": 15,
                     "thresholds": {"cpu": 90.0, "memory": 85.5, "disk": 1e-7}},
        "hosts": [_host(rng, i) for i in range(hosts)],
    }


class FleetConfig:
    """A fleet of about `nodes` nodes, with the attributes of Config that the dump and load
    workloads use."""

    shape = "fleet"
    header = "# Fleet inventory"
    comment_marks = ("# Host defaults", "# Thresholds", "# Port")

    def __init__(self, nodes: int):
        self.width = max(1, round(nodes / FLEET_NODES_PER_HOST))
        self.model = Fleet
        self.data = make_fleet_data(self.width)
        self.instance = Fleet.model_validate(self.data)
        self.json_data = json.loads(self.instance.model_dump_json())
        self.nodes = count_nodes(self.json_data)
