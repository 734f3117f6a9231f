import os

import fastapi
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Type, TypeVar, Union

from pydantic import BaseModel, ValidationError

_M = TypeVar("_M", bound=BaseModel)

class Origin:
    kind: str
    name: str
    line: Optional[int]
    column: Optional[int]
    def __init__(self, kind: str, name: str, line: Optional[int] = None, column: Optional[int] = None) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class Append:
    def __init__(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class MergeByKey:
    key: str
    def __init__(self, key: str) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class LoadResult:
    @property
    def model(self) -> Any: ...
    @property
    def unused(self) -> List[str]: ...
    def origin(self, path: Union[str, Tuple[Union[str, int], ...]]) -> Origin: ...
    def history(self, path: Union[str, Tuple[Union[str, int], ...]]) -> List[Tuple[Origin, Any]]: ...
    def explain(self, *, key: Optional[str] = None, format: str = "yaml") -> str: ...

class RestartRequired:
    def __init__(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class ChangedValue:
    path: str
    old: Any
    new: Any
    origin: Optional[Origin]
    def __init__(self) -> None: ...

class Change:
    version: int
    result: LoadResult
    diff: List[ChangedValue]
    def __init__(self) -> None: ...

class Live:
    def __init__(self) -> None: ...
    @property
    def current(self) -> LoadResult: ...
    @property
    def version(self) -> int: ...
    @property
    def problems(self) -> List[Dict[str, Any]]: ...
    @property
    def pending_restart(self) -> List[ChangedValue]: ...
    def on_change(self, callback: Callable[[Change], Any]) -> Callable[[Change], Any]: ...
    def subscribe(
        self, path: Union[str, Tuple[Union[str, int], ...]], callback: Callable[[Change], Any]
    ) -> Callable[[Change], Any]: ...
    def on_reject(self, callback: Callable[[List[Dict[str, Any]]], Any]) -> Callable[[List[Dict[str, Any]]], Any]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Live: ...
    def __exit__(self, *exc_info: object) -> None: ...

class LayeredValidationError(ValidationError):
    problems: List[Dict[str, Any]]

_Paths = Union[str, os.PathLike, Sequence[Union[str, os.PathLike]]]

def load(
    model: Type[BaseModel],
    *files: Union[str, os.PathLike],
    env_prefix: Optional[str] = None,
    env_nested_delimiter: Optional[str] = "__",
    env_file: Optional[_Paths] = None,
    secrets_dir: Optional[_Paths] = None,
    overrides: Iterable[str] = (),
    environ: Optional[Mapping[str, str]] = None,
    case_sensitive: bool = False,
    env_ignore_empty: bool = False,
    sources: Sequence[Any] = (),
    pyproject_toml_table_header: Optional[Union[str, Tuple[str, ...]]] = None,
    env_parse_none_str: Optional[str] = None,
    secret_file_max_size: int = 16777216,
) -> LoadResult: ...

def watch(
    model: Type[BaseModel],
    *files: Union[str, os.PathLike],
    env_prefix: Optional[str] = None,
    env_nested_delimiter: Optional[str] = "__",
    env_file: Optional[_Paths] = None,
    secrets_dir: Optional[_Paths] = None,
    overrides: Iterable[str] = (),
    environ: Optional[Mapping[str, str]] = None,
    case_sensitive: bool = False,
    env_ignore_empty: bool = False,
    sources: Sequence[Any] = (),
    pyproject_toml_table_header: Optional[Union[str, Tuple[str, ...]]] = None,
    env_parse_none_str: Optional[str] = None,
    secret_file_max_size: int = 16777216,
    debounce: float = 0.05,
) -> Live: ...

def live_router(live: Live, prefix: str = "") -> fastapi.APIRouter: ...
