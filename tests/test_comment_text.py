"""convert_text_to_comment against its definition in terms of str methods, and the comments that a
dump works out natively against the ones the Python-level methods give."""
import sys

import pytest
import yaml
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from pydantic import ConfigDict

from morvane import ConfigLeaf, ConfigNode
from morvane.utils import convert_text_to_comment
from test_yaml_dump import text_algorithm


def by_str_methods(comment_text, indent, indent_level=0):
    stripped = comment_text.strip()
    if not stripped:
        return ""
    prefix = " " * (max(0, indent_level) * indent)
    return "\n".join(prefix + "# " + line.strip() for line in stripped.split("\n"))


def outcome(call):
    try:
        return "value", call()
    except Exception as error:  # noqa: BLE001 - the comparison is the point
        return "raises", type(error)


WHITE_SPACE = [ch for ch in map(chr, range(sys.maxunicode + 1)) if ch.isspace()]
TEXT = st.one_of(
    st.text(),
    st.text(alphabet=st.sampled_from(WHITE_SPACE + list("ab#\r\n") + ["é", "中", "😀", "\u200b", "\ufeff"])),
)
SETTINGS = settings(max_examples=500, deadline=None, suppress_health_check=list(HealthCheck))


@SETTINGS
@given(TEXT, st.integers(min_value=-3, max_value=12), st.integers(min_value=-3, max_value=6))
@example(" \u3000Title\u2029\n\x1c Body \x85\r\n\n\u00a0last\u2028 ", 2, 1)
@example("x", 2, -2)
@example("a\u1680b", 0, 0)
def test_same_as_str_methods(text, indent, level):
    assert convert_text_to_comment(text, indent, level) == by_str_methods(text, indent, level)
    assert convert_text_to_comment(comment_text=text, indent=indent) == by_str_methods(text, indent)


class Shouting(str):
    def strip(self, *args):
        return super().strip(*args).upper()


@pytest.mark.parametrize("args", [
    ("  x  ", True, 3), ("x", 2, True), ("x", 2.0, 1), ("x", 2, 1.0), ("x", "2", 1), ("x", None, 1), ("   ", None, 1),
    ("x", 2, 10 ** 30), ("x", 10 ** 30, 2), ("x", -(10 ** 30), 2), ("x", 3, 10 ** 7), (Shouting(" a\nb "), 2, 1),
    (5, 2, 1), (None, 2, 0),
], ids=repr)
def test_other_argument_types_as_the_interpreter_treats_them(args):
    assert outcome(lambda: convert_text_to_comment(*args)) == outcome(lambda: by_str_methods(*args))


# ---- the comments of a dump --------------------------------------------------------------------

class Plain(ConfigNode):
    v: int = 1


def node_class(name, doc, title):
    namespace = {"__module__": __name__, "__qualname__": name, "__doc__": doc, "__annotations__": {"v": int}, "v": 1}
    if title is not ...:
        namespace["model_config"] = ConfigDict(title=title)
    return type(ConfigNode)(name, (ConfigNode,), namespace)


@pytest.mark.parametrize("doc", [None, "", "  ", "One line.", "\u3000 Spaced \u2003 out\t\n\n  lines \r\n  end\x0b "],
                         ids=repr)
@pytest.mark.parametrize("title", [..., None, "", "  ", "Title", " \u2003Title\n"], ids=repr)
def test_native_comment_is_get_comment(doc, title):
    child = node_class("Child", doc, title)
    holder = type(ConfigNode)("Holder", (ConfigNode,), {"__module__": __name__, "__annotations__": {"child": child},
                                                        "child": child()})
    for indent in (2, 4):
        assert holder().model_dump_yaml(comment=True, indent=indent) == text_algorithm(holder(), indent)
    if child.get_comment():
        assert convert_text_to_comment(child.get_comment(), 2) in holder().model_dump_yaml(comment=True)


def test_title_that_is_no_str_fails_as_get_comment_does():
    child = node_class("Child", "Doc.", 5)
    holder = type(ConfigNode)("Holder", (ConfigNode,), {"__module__": __name__, "__annotations__": {"child": child},
                                                        "child": child()})
    with pytest.raises(TypeError) as native:
        holder().model_dump_yaml(comment=True)
    with pytest.raises(TypeError) as python_level:
        child.get_comment()
    assert str(native.value) == str(python_level.value)


class Leaf(ConfigLeaf):
    """\u2003Leaf documentation,\u2028with a separator."""

    root: str = "x"


class WithLeaf(ConfigNode):
    leaf: Leaf = Leaf()


def test_unicode_white_space_in_comments_stays_out_of_the_values():
    text = WithLeaf().model_dump_yaml(comment=True, indent=3)
    assert yaml.safe_load(text) == {"leaf": "x"}
    assert text == "# Leaf\n# Leaf documentation,\n# with a separator.\nleaf: x"
