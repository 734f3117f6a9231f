"""Models shared by the reliability tests: a leaf, a constrained node, a discriminated union, a
recursive node, a wide union, keys that YAML treats specially and documentation with control characters."""
from typing import Dict, List, Optional

from pydantic import ConfigDict, Field, create_model

from morvane import ConfigLeaf, ConfigNode, add_union_field, set_doc, set_title


class Port(ConfigLeaf):
    """TCP port to listen on."""

    root: int = Field(8080, ge=1, le=65535)


class Endpoint(ConfigNode):
    """Where the service listens."""

    host: str = "127.0.0.1"
    port: Port = Port(8080)

    def verify_constraints(self):
        if self.host == "forbidden":
            raise ValueError("host is forbidden")


class Limits(ConfigNode):
    """Lower and upper bound of the worker pool."""

    low: int = Field(0, ge=0)
    high: int = Field(10, le=1000)

    def verify_constraints(self):
        if self.low > self.high:
            raise ValueError("low must not exceed high")


class Disk(ConfigNode):
    """Files on a local disk."""

    path: str = "/var/data"


@set_title("Object store")
class Cloud(ConfigNode):
    bucket: str = "configs"
    region: Optional[str] = None


@set_doc("""
    Application settings.
    Everything the demo service reads at start.
""")
@add_union_field("storage", [Disk, Cloud], discriminator="kind", field_title="Storage", field_doc="Where data lives.")
class App(ConfigNode):
    name: str = "demo"
    endpoint: Endpoint = Endpoint()
    limits: Limits = Limits()
    tags: List[str] = []
    weights: Dict[str, float] = {}


APP_DATA = {
    "name": "svc",
    "endpoint": {"host": "0.0.0.0", "port": 81},
    "limits": {"low": 1, "high": 5},
    "tags": ["a", "b"],
    "weights": {"x": 0.5},
    "storage": {"kind": "Cloud", "bucket": "b", "region": "eu"},
}


class Tree(ConfigNode):
    """A node that may hold another node of its own kind."""

    label: str = "root"
    child: Optional["Tree"] = None


def nested_tree_data(depth):
    """{"label": "n0", "child": {"label": "n1", ...}} with `depth` levels."""
    data = {"label": f"n{depth - 1}"}
    for level in range(depth - 2, -1, -1):
        data = {"label": f"n{level}", "child": data}
    return data


WIDE_MEMBERS = [create_model(f"Member{index:02d}", __base__=ConfigNode, value=(int, index)) for index in range(50)]


@add_union_field("member", WIDE_MEMBERS, discriminator="kind")
class Wide(ConfigNode):
    """A union of fifty member models."""

    name: str = "wide"


YAML_SPECIAL_KEYS = ["key: with colon", "#hash", "- dash", "?q", '"quoted"', "&anchor", "*alias", "!tag", "@at", "|pipe"]


class OddKeys(ConfigNode):
    """Keys that YAML reads as syntax unless quoted."""

    model_config = ConfigDict(populate_by_name=True)

    colon: str = Field("a", alias="key: with colon")
    hash_: str = Field("b", alias="#hash")
    dash: str = Field("c", alias="- dash")
    question: str = Field("d", alias="?q")
    quoted: str = Field("e", alias='"quoted"')
    anchor: str = Field("f", alias="&anchor")
    star: int = Field(1, alias="*alias")
    bang: bool = Field(True, alias="!tag")
    at: Optional[str] = Field(None, alias="@at")
    pipe: List[str] = Field(["g"], alias="|pipe")


CONTROL_DOC = "Control\tcharacters: NUL \x00 BEL \x07 ESC \x1b DEL \x7f CR \r alone, NEL \x85, LS \u2028, PS \u2029, BOM \ufeff."


@set_doc(CONTROL_DOC)
class ControlDoc(ConfigNode):
    value: str = "v"


@set_title("Title with \x1b[31m escape \x00 and \u2028 break")
class ControlTitle(ConfigNode):
    value: int = 1


class ControlHolder(ConfigNode):
    """Holder \x0c with a form feed and \x85 NEL in its own documentation."""

    doc_child: ControlDoc = ControlDoc()
    title_child: ControlTitle = ControlTitle()
    note: str = "plain"
