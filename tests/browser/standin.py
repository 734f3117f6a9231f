"""Stand-in for the router's YAML routes while YAML dumping is being built: plain pydantic and PyYAML."""
import json
import re

import yaml
from fastapi import APIRouter, Body
from pydantic import BaseModel


def _comments(model: BaseModel, path=()):
    for name in type(model).model_fields:
        value = getattr(model, name)
        if isinstance(value, BaseModel):
            text = "\n".join(filter(None, [value.model_config.get("title") or type(value).__name__,
                                           (type(value).__doc__ or "").strip()]))
            yield path + (name,), text
            yield from _comments(value, path + (name,))


def dump_yaml(model: BaseModel, comment=True, indent=2) -> str:
    text = yaml.safe_dump(json.loads(model.model_dump_json()), indent=indent, sort_keys=False,
                          allow_unicode=True, default_flow_style=False)
    if not comment:
        return text
    notes = dict(_comments(model))
    out, stack = [], []
    for line in text.splitlines():
        match = re.match(r"^( *)([^\s#-][^:]*):", line)
        if match:
            depth = len(match.group(1)) // indent
            stack = stack[:depth] + [match.group(2)]
            note = notes.get(tuple(stack))
            if note:
                out.append("")
                out.extend(match.group(1) + "# " + part for part in note.splitlines())
        out.append(line)
    doc = (type(model).__doc__ or "").strip()
    header = ["# " + part for part in doc.splitlines()] + [""] if doc else []
    return "\n".join(header + out)


def standin_yaml_router(model_cls, prefix=""):
    """The two YAML routes; included before the model's own router, they answer in its place."""
    router = APIRouter(prefix=prefix.rstrip("/"))

    @router.get("/yaml/")
    def mock_yaml(default: bool = True):
        data = model_cls.mock_with_default() if default else model_cls.mock()
        return {"data": data.model_dump(), "yaml": dump_yaml(data, comment=False)}

    @router.post("/yaml/")
    def to_yaml(data: model_cls = Body(...), comment: bool = True, indent: int = 2, by_alias: bool = False):
        return {"data": data.model_dump(), "yaml": dump_yaml(data, comment, indent)}

    return router
