import random
from dataclasses import dataclass, field
from typing import List

from loguru import logger
from noneprompt import CheckboxPrompt, Choice, ListPrompt
from rich.console import Console
from rich.markdown import Markdown
from rich.text import Text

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
