from . import cli as cli, decorators as decorators, leaf as leaf, node as node, utils as utils
from .cli import UserSelect as UserSelect, print_md as print_md
from .decorators import (
    add_multi_type_field as add_multi_type_field,
    add_union_field as add_union_field,
    set_discriminator as set_discriminator,
    set_doc as set_doc,
    set_title as set_title,
)
from .leaf import ConfigLeaf as ConfigLeaf
from .node import ConfigNode as ConfigNode

__version__: str
