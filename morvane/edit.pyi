from os import PathLike
from typing import Tuple, Type, Union

from fastapi import FastAPI

from morvane.node import ConfigNode

def create_app(
    model: Type[ConfigNode],
    path: Union[str, PathLike[str]],
    *,
    backup: bool = False,
    host: str = "127.0.0.1",
    port: int = 0,
) -> Tuple[FastAPI, str]: ...
def serve(
    model: Type[ConfigNode],
    path: Union[str, PathLike[str]],
    *,
    host: str = "127.0.0.1",
    port: int = 0,
    open_browser: bool = True,
    backup: bool = False,
) -> None: ...
