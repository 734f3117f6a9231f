from os import PathLike
from typing import Mapping, Optional, Tuple, Type, Union

from fastapi import FastAPI

from morvane.node import ConfigNode

def create_app(
    model: Type[ConfigNode],
    path: Union[str, PathLike[str]],
    *,
    backup: bool = False,
    host: str = "127.0.0.1",
    port: int = 0,
    overridden: Optional[Mapping[str, str]] = None,
) -> Tuple[FastAPI, str]: ...
def serve(
    model: Type[ConfigNode],
    path: Union[str, PathLike[str]],
    *,
    host: str = "127.0.0.1",
    port: int = 0,
    open_browser: bool = True,
    backup: bool = False,
    overridden: Optional[Mapping[str, str]] = None,
) -> None: ...
