"""Runs ConfigNode.mock_cli on a two-level model with two union fields and prints the
member class chosen for each union as `CHOSEN <json>`."""
import json
from typing import Union

from morvane import ConfigNode, set_doc, set_title


@set_title("Plain number")
class Number(ConfigNode):
    n: int


@set_title("Plain text")
class Words(ConfigNode):
    s: str


@set_title("Middle section")
@set_doc("Pick how the middle holds its value.")
class Middle(ConfigNode):
    value: Union[Number, Words]


@set_title("")
class Flat(ConfigNode):
    flag: bool


@set_title("Root section")
@set_doc("The whole configuration.")
class Root(ConfigNode):
    first: Union[Middle, Flat]
    second: Union[Number, Words]


result = Root.mock_cli()
chosen = {"first": type(result.first).__name__, "second": type(result.second).__name__}
if isinstance(result.first, Middle):
    chosen["first.value"] = type(result.first.value).__name__
print("CHOSEN " + json.dumps(chosen, sort_keys=True), flush=True)
