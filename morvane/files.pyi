from pathlib import Path
from typing import Any, Dict, List, Optional, Type, Union

from pydantic import BaseModel

def check_yaml_file(
    model: Type[BaseModel],
    yaml_path: Union[Path, str],
    *,
    encoding: Optional[str] = None,
    strict: Optional[bool] = None,
    context: Optional[Dict[str, Any]] = None,
    max_problems: Optional[int] = None,
) -> List[Dict[str, Any]]: ...
