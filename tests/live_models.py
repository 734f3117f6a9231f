"""Models of the live-configuration tests (imported by the console script too)."""
from typing import Annotated

from pydantic import ConfigDict, SecretStr

import morvane
from morvane import ConfigNode
from morvane.layers import RestartRequired

# Importing a submodule binds it on the package, whose namespace other tests check.
vars(morvane).pop("layers", None)


class Server(ConfigNode):
    model_config = ConfigDict(extra="forbid")
    host: str = "localhost"
    port: int = 8000
    workers: Annotated[int, RestartRequired()] = 1


class Service(ConfigNode):
    model_config = ConfigDict(extra="forbid")
    server: Server = Server()
    password: SecretStr = SecretStr("")
    timeout: int = 30
