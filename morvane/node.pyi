import json
import re
from pathlib import Path
from typing import Any, List, Union

import fastapi
import yaml
from loguru import logger
from polyfactory.factories.pydantic_factory import ModelFactory
from pydantic import BaseModel, ValidationError, model_validator
from pydantic_core import PydanticUndefinedType
from typing_extensions import Self

import morvane as morvane
from morvane.cli import UserSelect as UserSelect
from morvane.utils import (
    ValidationResult as ValidationResult,
    YamlResponse as YamlResponse,
    convert_text_to_comment as convert_text_to_comment,
    get_blank_repr_for_field as get_blank_repr_for_field,
)

ui_html: str

class ConfigNode(BaseModel):
    @classmethod
    def get_title(cls) -> str: ...
    @classmethod
    def get_doc(cls) -> str: ...
    @classmethod
    def get_comment(cls) -> str: ...
    @property
    def doc(self) -> str: ...
    @property
    def title(self) -> str: ...
    @classmethod
    def model_validate_yaml(
        cls,
        yaml_path: Union[Path, str],
        *,
        encoding: str = "utf-8",
        strict: bool | None = None,
        context: dict[str, Any] | None = None,
    ) -> Self: ...
    @classmethod
    def mock(cls) -> Self: ...
    @classmethod
    def mock_with_default(cls) -> Self: ...
    @classmethod
    def mock_with_blank(cls) -> Self: ...
    @classmethod
    def mock_cli(cls) -> Self: ...
    def model_dump_yaml(
        self,
        *,
        comment: bool = False,
        indent: int = 2,
        include: List[str] | None = None,
        exclude: List[str] | None = None,
        by_alias: bool = False,
        exclude_unset: bool = False,
        exclude_defaults: bool = False,
        exclude_none: bool = False,
        round_trip: bool = False,
        warnings: bool = True,
    ) -> str: ...
    @classmethod
    def model_dump_mock_yaml(
        cls,
        *,
        comment: bool = True,
        indent: int = 2,
        by_alias: bool = False,
        exclude_unset: bool = False,
        exclude_defaults: bool = False,
        exclude_none: bool = False,
        round_trip: bool = False,
        warnings: bool = True,
    ) -> str: ...
    def _add_comment_in_yaml(self, yaml_text: str, intent: int, base_traces: List[str] | None = None) -> str: ...
    @classmethod
    def get_validate_result(cls, data: dict) -> ValidationResult: ...
    @classmethod
    def get_api_router(cls, prefix: str = "", html: str = "") -> fastapi.APIRouter: ...
    def verify_constraints(self) -> None: ...
    def _node_validator(self) -> Self: ...
    def edit_data_dict(self, data_dict: dict) -> None: ...
    def get_data_dict(self, init_data_dict: dict | None = None) -> dict: ...
