"""The native YAML emitter behind model_dump_yaml, against PyYAML's pure-Python safe dumper."""
import json

import pytest
import yaml
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from morvane import ConfigLeaf


class Data(ConfigLeaf):
    # Infinities and NaN reach the emitter as the JSON constants that json.loads reads back as floats.
    model_config = {"ser_json_inf_nan": "constants"}


def ours(data, indent=2):
    return Data(data).model_dump_yaml(indent=indent)


def pyyaml(data, indent=2):
    return yaml.dump(data, Dumper=yaml.SafeDumper, indent=indent, sort_keys=False, allow_unicode=True,
                     default_flow_style=False)


# ---- strategies ------------------------------------------------------------------------------

LOOK_ALIKES = [
    "yes", "No", "ON", "off", "y", "true", "False", "~", "null", "NULL", "", "=", "<<", "!", "&", "*",
    "1:20", "-1:20", "1:20:30.5", "190:20:30.15", "1:70", "0x1F", "0b101", "0o17", "017", "08", "+12_3", "-0",
    "1e3", "1.0e+3", "1.5e-07", "6.8523015e+5", ".5", "+.5", "1.", ".inf", "-.Inf", "+.INF", ".NaN", ".nan.",
    "2001-01-01", "2001-1-1", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2001-12-15 2:59:43.10",
    "2001-12-14 21:59:43.10 Z", "12:30", "1_000", "---", "...", "--- x", "... x", "- a", "-a", "? a", "?a",
    ": a", ":a", "a: b", "a:b", "a #b", "a#b", "#a", "'q'", '"d"', "%x", "@x", "`x", "|", "> x", "[a]", "{b}",
    "a, b", "a,b", " lead", "trail ", "  ", "\t", "a\tb", "a\nb", "a\n\nb", "\n", "a \nb", "a\n b", "\r\n", "\r",
    "é", "中文", "😀", "\x00\x07\x1b\x7f", "\ufeff", "\u2028", "a\u2029b", "\xa0", "x\xa0", "\U0010ffff",
    "\ue000\ufffd\ufffe", "\\", "a\\nb", "it's", "''", "x" * 130,
]

EMITTER_ALPHABET = list(" -:#'\"\\\n\r\t?,[]{}!&*|>%@`=<~.") + ["a", "b", "0", "1", "é", "中", "😀", "\u2028", "\xa0"]


def words_and_breaks():
    """Long texts with runs of spaces and line breaks, so that the emitter folds them."""
    pieces = st.one_of(st.text(alphabet="abcdefgh'", min_size=1, max_size=30),
                       st.sampled_from([" ", "  ", "\n", "\n\n", " \n", "\n ", "\u2028"]))
    return st.lists(pieces, max_size=40).map("".join)


def strings(exclude_next_line=True):
    chars = st.characters(blacklist_categories=("Cs",), blacklist_characters="\x85" if exclude_next_line else "")
    return st.one_of(
        st.sampled_from(LOOK_ALIKES),
        st.text(alphabet=st.sampled_from(EMITTER_ALPHABET), max_size=12),
        st.text(alphabet=chars, max_size=20),
        words_and_breaks(),
        st.text(alphabet="ab ", min_size=115, max_size=135),  # keys at the simple-key limit
    )


def json_values(text):
    scalars = st.one_of(st.none(), st.booleans(), st.integers(), st.integers(min_value=-10 ** 40, max_value=10 ** 40),
                        st.floats(allow_nan=False, allow_infinity=False), text)
    return st.recursive(scalars, lambda inner: st.one_of(st.lists(inner, max_size=5),
                                                         st.dictionaries(text, inner, max_size=5)), max_leaves=30)


INDENTS = [1, 2, 3, 4, 9, 10]
SETTINGS = settings(max_examples=400, deadline=None, suppress_health_check=list(HealthCheck))


# ---- same bytes as PyYAML --------------------------------------------------------------------

@SETTINGS
@given(json_values(strings()), st.sampled_from(INDENTS))
@example({"k": "x " * 60, "l": ["a" * 90 + " b"]}, 2)
@example({"a" * 122: 1, "b" * 123: {"c": [1, {"d": []}]}, "": {}, "x\ny": "z"}, 4)
def test_same_text_as_pyyaml(data, indent):
    data = json.loads(json.dumps(data))  # the form the dump hands over: what json.loads builds
    assert ours(data, indent) == pyyaml(data, indent)


@pytest.mark.parametrize("data", [
    pytest.param(value, id=repr(value)[:40]) for value in [
        *LOOK_ALIKES,
        None, True, False, 0, -7, 10 ** 40, -(10 ** 40), 0.0, -0.0, 1.5, 1e16, 1e15, 1e-5, 1e-4, 123456789.125,
        5e-324, 1.7976931348623157e308, float("inf"), float("-inf"), float("nan"),
        {}, [], [[]], [{}], {"a": {}}, {"a": []}, [[1, [2, [3]]]], [{"a": 1, "b": [1, 2]}, {"c": {"d": None}}],
        {"a": [{"b": [{"c": 1}]}]}, {"x" * 122: 1}, {"x" * 123: 1}, {"x" * 200: [1, 2]}, {"?": "?", "-": "-"},
        {"long": " ".join(["word"] * 40)}, {"long": "'" + " ".join(["it's"] * 30)},
        {"long": "\t" + " ".join(["tab"] * 30)}, {"long": "a" * 100 + " " + "b" * 100}, "中" * 120 + " 文" * 40,
    ]
])
def test_same_text_as_pyyaml_for_awkward_values(data):
    for indent in (None, 0, -1, 1, 2, 4, 10, 11):
        assert ours(data, indent) == pyyaml(data, indent), indent


def test_root_plain_scalar_ends_the_document():
    assert ours("foo") == "foo\n...\n"
    assert ours(1.5) == "1.5\n...\n"
    assert ours("yes") == "'yes'\n"


def test_non_integer_indent_in_range_is_refused():
    with pytest.raises(TypeError, match="indent must be an integer"):
        ours({"a": {"b": 1}}, indent=2.5)
    assert ours({"a": {"b": 1}}, indent=20.5) == pyyaml({"a": {"b": 1}}, indent=20.5)


# ---- where PyYAML's text would load back changed ---------------------------------------------

@pytest.mark.parametrize("text", ["a\x85b", "\x85", " a\x85 ", "a\n\x85b", "it's\x85", "x " * 45 + "\x85"])
def test_next_line_character_is_double_quoted(text):
    for data in (text, {"k": text}, {text: 1}, [text]):
        written = ours(data)
        assert yaml.safe_load(written) == data
        assert '"' in written and "\\N" in written
    assert yaml.safe_load(pyyaml({"k": "a\x85b"})) != {"k": "a\x85b"}  # why it departs from PyYAML


@SETTINGS
@given(json_values(strings(exclude_next_line=False) | st.text(alphabet="ab \n\x85\u2028'", max_size=100)),
       st.sampled_from(INDENTS))
def test_text_loads_back_to_the_data(data, indent):
    data = json.loads(json.dumps(data))
    assert yaml.safe_load(ours(data, indent)) == data
