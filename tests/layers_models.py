"""Models shared by the layered-configuration tests (imported by the console script too)."""
from typing import Annotated, Dict, List

from pydantic import BaseModel, ConfigDict, Field, SecretStr

import morvane
from morvane import ConfigNode
from morvane.layers import Append, MergeByKey

# Importing a submodule binds it on the package, whose namespace other tests check.
vars(morvane).pop("layers", None)


class Server(ConfigNode):
    model_config = ConfigDict(extra="forbid")
    host: str = "localhost"
    port: int = 8000
    password: SecretStr = SecretStr("")


class Worker(ConfigNode):
    name: str
    port: int = 80


class Settings(ConfigNode):
    model_config = ConfigDict(extra="forbid")
    server: Server = Server()
    workers: Annotated[List[Worker], MergeByKey("name")] = []
    tags: Annotated[List[str], Append()] = []
    plain: List[int] = []
    limits: Dict[str, int] = {}
    timeout: int = 30
    log_level: str = Field("info", alias="logLevel")


class Loose(BaseModel):
    timeout: int = 30


class DeclaredDatabase(ConfigNode):
    model_config = ConfigDict(extra="forbid")
    host: str = "localhost"
    port: int = 5432
    password: SecretStr = SecretStr("")


class Declared(ConfigNode):
    """Declares its layers once: loaded with no arguments, checked with no files."""
    model_config = ConfigDict(extra="forbid", files=["declared.toml"], env_prefix="DECL_", env_file=".env",
                              secrets_dir="secrets")
    name: str = "app"
    database: DeclaredDatabase = DeclaredDatabase()
