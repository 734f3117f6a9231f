import re
from typing import Callable, Iterable, Literal, Optional, Type, TypeVar
from typing import Union

from pydantic import Field, create_model

from .node import ConfigNode as ConfigNode
from .utils import remove_intent_of_text as remove_intent_of_text

_N = TypeVar("_N", bound=Type[ConfigNode])

def set_title(title: str) -> Callable[[_N], _N]: ...
def set_doc(doc: str) -> Callable[[_N], _N]: ...
def set_discriminator(discriminator: str) -> Callable[[Type[ConfigNode]], Type[ConfigNode]]: ...
def add_multi_type_field(
    field_name: str,
    types: Iterable[Type[ConfigNode]],
    discriminator: Optional[str] = None,
    field_title: str = "",
    field_doc: str = "",
) -> Callable[[Type[ConfigNode]], Type[ConfigNode]]: ...
def add_union_field(
    field_name: str,
    types: Iterable[Type[ConfigNode]],
    discriminator: Optional[str] = None,
    field_title: str = "",
    field_doc: str = "",
) -> Callable[[Type[ConfigNode]], Type[ConfigNode]]: ...
