import re
from typing import Any

from pydantic import BaseModel, Field
from pydantic.json_schema import JsonSchemaValue

class ValidationResult(BaseModel):
    result: bool
    detail: list
    @classmethod
    def __get_pydantic_json_schema__(cls, *args: Any, **kwargs: Any) -> JsonSchemaValue: ...

def convert_text_to_comment(comment_text: str, indent: int, indent_level: int = 0) -> str: ...
def remove_intent_of_text(text: str) -> str: ...
def get_blank_repr_for_field(field_value: Any) -> Any: ...

class YamlResponse(BaseModel):
    data: Any
    yaml: str
