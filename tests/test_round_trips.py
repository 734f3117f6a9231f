"""Round trips: an instance dumped as YAML (plain or commented, by field name or by alias) and read
back with model_validate_yaml is equal to the original, for generated models and generated data,
with every string that pydantic's JSON mode can carry."""
import json
import tempfile
from pathlib import Path
from typing import Dict, List, Literal, Optional, Union

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pydantic import ConfigDict, Field, create_model

from morvane import ConfigLeaf, ConfigNode, set_title
from reliability_models import App, OddKeys, Tree

ROUND_TRIP = settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))
WORK_DIR = Path(tempfile.mkdtemp(prefix="morvane-round-trips-"))

# Strings that YAML reads as something else, breaks, folds or trims unless the emitter takes care.
AWKWARD = [
    "", " ", "  leading", "trailing  ", " both ", "\t", " \t ", "a\tb", "\n", "\r", "\r\n", "a\rb", "a\r\nb", "\na",
    "a\n", "a\n\nb", "a\n \nb", "a \n b", "\u0085", "a\u0085b", "a\u2028b", "a\u2029b", "\ufeff", "\ufeffx", "x\ufeff",
    "\ufffe", "\uffff", "\x00", "\x07", "\x1b[31mred\x1b[0m", "\x7f", "\x80", "\x9f", "\xa0", "é", "中文", "\U0001F600",
    "\U0010FFFF", "a\U0001F600\nb", "yes", "No", "on", "OFF", "y", "n", "null", "Null", "~", "true", "False", "1:20",
    "0x1F", "0o17", "017", "1_000", "1e3", "1.5", "-.inf", ".NaN", "2001-12-14", "2001-12-14t21:59:43.10-05:00",
    "<<", "=", "!tag", "&anchor", "*alias", "? key", "- item", "-", "--- ", "...", "#", "a #b", "a#b", "a: b", "a:b",
    ":", "%YAML 1.1", "@", "`", "|", ">", "'", '"', "'quoted'", '"quoted"', "\\", "\\n", "{a: 1}", "[1, 2]", ",", "x" * 300,
    "word " * 60, "a  b", "a" + " " * 100 + "b", "{", "}", "[", "]",
]
TEXT = st.one_of(st.sampled_from(AWKWARD), st.text(max_size=40), st.lists(st.sampled_from(AWKWARD), max_size=4).map(
    "".join))
FLOATS = st.floats(allow_nan=False, allow_infinity=False)  # JSON has no form for the non-finite ones
INTS = st.one_of(st.integers(-2 ** 63, 2 ** 63), st.integers(-10 ** 40, 10 ** 40))


def loaded_back(instance, comment, by_alias, name):
    path = WORK_DIR / f"{name}.yaml"
    text = instance.model_dump_yaml(comment=comment, by_alias=by_alias)
    path.write_text(text, encoding="utf-8")
    assert yaml.safe_load(text) == json.loads(instance.model_dump_json(by_alias=by_alias))
    return type(instance).model_validate_yaml(path)


def assert_round_trips(instance):
    for comment in (False, True):
        for by_alias in (False, True):
            assert loaded_back(instance, comment, by_alias, type(instance).__name__) == instance, (comment, by_alias)


# ---- generated data for fixed models -------------------------------------------------------

class Level(ConfigLeaf):
    """A leaf holding text."""

    root: str


class Inner(ConfigNode):
    """Nested values.
    With a second line."""

    text: str
    number: float
    level: Level


@set_title("Variant A")
class VariantA(ConfigNode):
    kind: Literal["a"] = "a"
    text: str


class VariantB(ConfigNode):
    kind: Literal["b"] = "b"
    items: List[str]


class Everything(ConfigNode):
    """Every kind of value the JSON mode writes."""

    model_config = ConfigDict(populate_by_name=True)

    text: str = Field(alias="text: aliased")
    optional: Optional[str] = Field(alias="#optional")
    count: int = Field(alias="- count")
    ratio: float
    flag: bool
    items: List[str]
    mapping: Dict[str, str] = Field(alias="?mapping")
    inner: Inner
    variant: Union[VariantA, VariantB] = Field(discriminator="kind")
    plain_union: Union[int, str]


def inner():
    return st.builds(Inner, text=TEXT, number=FLOATS, level=TEXT.map(Level))


EVERYTHING = st.builds(
    Everything, text=TEXT, optional=st.none() | TEXT, count=INTS, ratio=FLOATS, flag=st.booleans(),
    items=st.lists(TEXT, max_size=4), mapping=st.dictionaries(TEXT, TEXT, max_size=4), inner=inner(),
    variant=st.one_of(st.builds(VariantA, text=TEXT), st.builds(VariantB, items=st.lists(TEXT, max_size=3))),
    plain_union=st.one_of(INTS, TEXT),
)


@ROUND_TRIP
@given(EVERYTHING)
def test_generated_values_come_back_unchanged(instance):
    assert_round_trips(instance)


@ROUND_TRIP
@given(st.builds(OddKeys, colon=TEXT, hash_=TEXT, dash=TEXT, question=TEXT, quoted=TEXT, anchor=TEXT, star=INTS,
                 bang=st.booleans(), at=st.none() | TEXT, pipe=st.lists(TEXT, max_size=3)))
def test_keys_that_yaml_reads_as_syntax_come_back(instance):
    assert_round_trips(instance)


@settings(max_examples=30, deadline=None, suppress_health_check=list(HealthCheck))
@given(st.lists(TEXT, min_size=1, max_size=40))
def test_deep_recursive_model_comes_back(labels):
    data = None
    for label in labels:
        data = {"label": label, "child": data}
    assert_round_trips(Tree.model_validate(data))


@settings(max_examples=30, deadline=None, suppress_health_check=list(HealthCheck))
@given(st.integers(0, 10 ** 6))
def test_random_examples_come_back(seed):
    for cls in (App, Everything, OddKeys):
        assert_round_trips(cls.mock())


def test_awkward_strings_one_by_one():
    for index, text in enumerate(AWKWARD):
        instance = Inner(text=text, number=0.1, level=Level(text))
        assert loaded_back(instance, True, False, f"awkward{index}") == instance, repr(text)


# ---- generated models ----------------------------------------------------------------------

FIELD_NAMES = st.from_regex(r"f_[a-z0-9_]{0,10}", fullmatch=True)
SCALAR_KINDS = {
    "str": (str, TEXT), "int": (int, INTS), "float": (float, FLOATS), "bool": (bool, st.booleans()),
    "optional text": (Optional[str], st.none() | TEXT), "list": (List[str], st.lists(TEXT, max_size=3)),
    "mapping": (Dict[str, int], st.dictionaries(TEXT, INTS, max_size=3)),
}


@st.composite
def generated_models(draw, depth=0):
    """A model class made with create_model (fields, aliases, documentation and title drawn) and
    the data for one instance of it."""
    names = draw(st.lists(FIELD_NAMES, min_size=1, max_size=5, unique=True))
    fields, data, keys = {}, {}, set(names)
    for name in names:
        kinds = list(SCALAR_KINDS) + (["node", "leaf"] if depth < 3 else [])
        kind = draw(st.sampled_from(kinds))
        alias = draw(st.none() | TEXT.filter(lambda text: text not in keys and not text.startswith("f_")))
        keys.add(alias)
        info = Field(alias=alias) if alias else Field()
        if kind == "node":
            child, data[name] = draw(generated_models(depth + 1))
            fields[name] = (child, info)
        elif kind == "leaf":
            fields[name] = (Level, info)
            data[name] = draw(TEXT)
        else:
            annotation, values = SCALAR_KINDS[kind]
            fields[name] = (annotation, info)
            data[name] = draw(values)
        if alias:
            data[alias] = data.pop(name)
    model = create_model(f"Generated{depth}", __base__=ConfigNode, __module__=__name__,
                         __config__=ConfigDict(populate_by_name=True), __doc__=draw(st.none() | TEXT), **fields)
    title = draw(st.none() | TEXT)
    if title is not None:
        model = set_title(title)(model)
    return model, data


@settings(max_examples=80, deadline=None, suppress_health_check=list(HealthCheck))
@given(generated_models())
def test_generated_models_come_back(model_and_data):
    model, data = model_and_data
    assert_round_trips(model.model_validate(data))
