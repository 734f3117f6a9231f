"""Stand-in for the package's router while it is being built: the same routes, in plain pydantic."""
import json
import re

import yaml
from fastapi import APIRouter, Body
from fastapi.responses import HTMLResponse
from pydantic import BaseModel, ValidationError

PAGE = __import__("pathlib").Path(__file__).resolve().parents[2] / "morvane" / "static" / "index.html"


def _title(model) -> str:
    return model.model_config.get("title") or type(model).__name__ if isinstance(model, BaseModel) else ""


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


def standin_router(model_cls, prefix=""):
    router = APIRouter(prefix=prefix.rstrip("/"))

    @router.get("/schema/")
    def get_schema(by_alias: bool = False):
        return model_cls.model_json_schema(by_alias=by_alias)

    @router.get("/mock/")
    def mock(default: bool = True):
        return json.loads((model_cls.mock_with_default() if default else model_cls.mock()).model_dump_json())

    @router.post("/yaml/")
    def to_yaml(data: model_cls = Body(...), comment: bool = True, indent: int = 2, by_alias: bool = False):
        return {"data": data.model_dump(), "yaml": dump_yaml(data, comment, indent)}

    @router.post("/validate/")
    def validate(data: dict = Body(...)):
        try:
            model_cls.model_validate(data)
        except ValidationError as error:
            return {"result": False, "detail": json.loads(error.json())}
        return {"result": True, "detail": []}

    @router.get("/data-dict/")
    def get_data_dict():
        return model_cls.mock().get_data_dict()

    @router.post("/data-dict/")
    def post_data_dict(data: model_cls = Body(...)) -> dict:
        return data.get_data_dict()

    @router.get("/")
    def page():
        return HTMLResponse(PAGE.read_text(encoding="utf-8"))

    return router
