from typing import Any

from pydantic.root_model import RootModel

from morvane.node import ConfigNode as ConfigNode

class ConfigLeaf(RootModel[Any], ConfigNode):
    def __init__(self, root: Any = ..., **data: Any) -> None: ...
