from pathlib import Path
from typing import Any, Dict, List, Optional, Type, Union

from pydantic import BaseModel

def check_yaml_file(
    model: Type[BaseModel],
    yaml_path: Union[Path, str],
    *,
    encoding: str = "utf-8",
    strict: Optional[bool] = None,
    context: Optional[Dict[str, Any]] = None,
) -> List[Dict[str, Any]]: ...
