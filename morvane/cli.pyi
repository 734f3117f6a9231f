import random as random
from dataclasses import dataclass as dataclass, field
from typing import List as List

from loguru import logger as logger
from noneprompt import CheckboxPrompt as CheckboxPrompt, Choice as Choice, ListPrompt as ListPrompt
from rich.console import Console as Console
from rich.markdown import Markdown as Markdown
from rich.text import Text as Text

def print_md(md: str) -> None: ...
@dataclass
class UserSelect:
    options: List[str]
    title: str = ""
    desc: str = ""
    required: bool = True
    choices: List[Choice[int]] = field(init=False, repr=False, compare=False)
    def __post_init__(self) -> None: ...
    def single_select(self) -> int: ...
    def multiple_select(self) -> List[int]: ...
