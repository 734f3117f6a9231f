"""model_dump_yaml writes YAML straight from pydantic's JSON text: the same text, key lines and
continuation lines as emitting json.loads(text), for every text json.loads reads."""
import json
import sys
from typing import Any, Dict, List, Union

import pytest
import yaml
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from pydantic import ConfigDict, Field

from morvane import ConfigLeaf, ConfigNode
from test_yaml_emitter import LOOK_ALIKES, strings
from test_yaml_emitter import pyyaml as pyyaml_of_data

probe = pytest.importorskip("_yaml_emitter_probe", reason="built with -DMORVANE_TEST_PROBES=ON")

INDENTS = [None, 0, 1, 2, 3, 4, 9, 10, 11]
SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))


def outcome(call):
    """What a call gives: its value, or the type and message of what it raises."""
    try:
        return "value", call()
    except Exception as error:  # noqa: BLE001 - the comparison is the point
        return "raises", type(error), str(error)


def assert_same_as_json_loads(text, indent=2):
    """The transcoder against the emitter fed with json.loads(text): text, key lines, continuation lines."""
    assert outcome(lambda: probe.transcode(text, indent)) == outcome(lambda: probe.emit(json.loads(text), indent))


# ---- JSON-shaped data, written by json.dumps in its several forms ----------------------------

def json_values():
    scalars = st.one_of(st.none(), st.booleans(), st.integers(), st.integers(min_value=-10 ** 80, max_value=10 ** 80),
                        st.floats(), strings(exclude_next_line=False),
                        st.text(alphabet=st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF) | st.sampled_from("ab"),
                                max_size=4))
    return st.recursive(scalars, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                         st.dictionaries(strings(exclude_next_line=False), inner,
                                                                         max_size=4)), max_leaves=25)


DUMPS_FORMS = [dict(), dict(ensure_ascii=False), dict(indent=2), dict(ensure_ascii=False, separators=(",", ":")),
               dict(indent="\t\r\n ")]


@SETTINGS
@given(json_values(), st.sampled_from(DUMPS_FORMS), st.sampled_from(INDENTS))
@example({"k": "x " * 60, "l": ["a" * 90 + " b"], "m": [{}, [], {"n": [[]]}]}, {}, 2)
@example(["\ud800", "\udc00\ud800", "a\ud83d\ude00b", {"\ud800": 1}], {"ensure_ascii": False}, 4)
def test_json_dumps_text(data, form, indent):
    text = json.dumps(data, **form)
    assert probe.native_outcome(text) == "read"
    assert_same_as_json_loads(text, indent)


@SETTINGS
@given(json_values(), st.sampled_from([dict(ensure_ascii=False), dict(ensure_ascii=False, indent=2)]),
       st.sampled_from([2, 4]))
@example({"k": "é " * 50, "l": ["中" * 90 + " b", "a\n服\u2028x", "é'x", "\x85é", "\ufeffé", "#é", "é: x"]}, {"ensure_ascii": False}, 2)
@example({"k": "节点 naïve  εξοχή   " * 12, "l": ["x" * 70 + " 服务 " + "é" * 30 + "  y", "🚀 " * 60 + " "]},
         {"ensure_ascii": False}, 4)
def test_utf8_bytes_give_the_text_of_the_str(data, form, indent):
    """The serializer's UTF-8 route: strings beyond ASCII are analysed and copied as bytes."""
    text = json.dumps(data, **form)
    try:
        utf8 = text.encode("utf-8")
    except UnicodeEncodeError:  # lone surrogates: not UTF-8
        return
    assert outcome(lambda: probe.transcode(utf8, indent)) == outcome(lambda: probe.emit(json.loads(text), indent))


@pytest.mark.parametrize("word", ["ab", "é", "中", "🚀", "aé中🚀"])
@pytest.mark.parametrize("length", [1, 5, 15, 16, 17, 33])
def test_utf8_plain_text_folded_at_its_spaces(word, length):
    """Long plain values beyond ASCII are folded on their bytes: words of every length, so that the
    spaces fall at every place of a block of bytes and the words cross blocks."""
    words = [(word * length)[:n] for n in range(1, 40)] + [word * length]
    data = {"k": " ".join(words), "l": ["x " + "  ".join(words) + " ", (word * length + " ") * 12]}
    text = json.dumps(data, ensure_ascii=False)
    assert outcome(lambda: probe.transcode(text.encode(), 2)) == outcome(lambda: probe.emit(json.loads(text), 2))


# Runs of characters that the style analysis passes over many bytes at a time: plain ASCII, Latin-1
# (one byte a character in a str, two in UTF-8), CJK, and words between spaces.
QUIET_RUNS = ["abcdefghij" * 4, "\xe9" * 40, "\u4e2d" * 40, "ab c" * 10]
# What must stop such a run, alone or beside a space: indicators, quotes, breaks, characters only
# double quotes can hold, and characters beyond the quiet ones (U+0085 is written apart from PyYAML,
# see test_next_line_character_is_double_quoted).
MARKS = [":", ": ", " :", "#", " #", "\n", " \n", "\n ", "'", '"', ",", "?", "-", "\\", "\t", "\x07", "\x7f", "\xa0",
         "\u2028", " \u2029", "\ufeff", "\ue000", "\U0001f680", "\u0100", "\u0800", "\u3000"]


@pytest.mark.parametrize("run", QUIET_RUNS)
@pytest.mark.parametrize("mark", MARKS)
def test_a_mark_at_every_place_of_a_long_run_is_seen(run, mark):
    """The same text as PyYAML with the mark at each place of the run, as a value, a key and an item,
    on every route: the serializer's UTF-8 bytes, and strs of each width."""
    for at in range(len(run) + 1):
        text = run[:at] + mark + run[at:]
        data = {"k": text, text: [text, text.strip()]}
        expected = pyyaml_of_data(data)
        assert probe.transcode_text(json.dumps(data, ensure_ascii=False).encode(), 2) == expected, at
        assert probe.transcode_text(json.dumps(data, ensure_ascii=False), 2) == expected, at
        assert probe.emit(data, 2)[0] == expected, at


@pytest.mark.parametrize("bad", [b"\xc3", b"\xc0\xaf", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xe4\xb8", b"\xe4\xb8x",
                                 b"\xf4\x90\x80\x80", b"\xf0\x9f\x9a", b"\x80", b"\xff"])
def test_utf8_bytes_that_do_not_decode_raise_the_decoders_error(bad):
    data = b'{"k": ["ok", "caf\xc3\xa9 ' + bad + b' x"]}'
    with pytest.raises(UnicodeDecodeError) as expected:
        data.decode()
    assert outcome(lambda: probe.transcode(data, 2)) == ("raises", UnicodeDecodeError, str(expected.value))


# ---- JSON texts written piece by piece: escapes, numbers, constants, spacing, repeated keys -----

SPACE = st.sampled_from(["", "", " ", "\n", "\t", "\r\n  "])
HEX = "0123456789abcdefABCDEF"


@st.composite
def json_strings(draw, alphabet="ab é中😀\u2028\x85'#:-"):
    pieces = draw(st.lists(st.one_of(
        st.text(alphabet=alphabet, min_size=1, max_size=6),
        st.sampled_from(['\\"', "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041", "\\u00e9", "\\u2028",
                         "\\ud83d\\ude00", "\\uD83D\\uDE00", "\\ud800", "\\udc00", "\\ud800\\u0041", "\\ud800\\ud800",
                         "\\udc00\\ud800", "\\ud800\\udbff\\udfff", "\\u0000", "\\u001f", "\\u0085", "\\ufeff"]),
        st.text(alphabet=HEX, min_size=4, max_size=4).map(lambda digits: "\\u" + digits),
    ), max_size=6))
    return '"' + "".join(pieces) + '"'


def json_numbers():
    digits = st.text(alphabet="0123456789", min_size=1, max_size=25)
    integer = st.one_of(st.just("0"), st.tuples(st.sampled_from("123456789"), st.text(alphabet="0123456789", max_size=30))
                        .map("".join))
    fraction = st.one_of(st.just(""), digits.map(lambda d: "." + d))
    exponent = st.one_of(st.just(""), st.tuples(st.sampled_from("eE"), st.sampled_from(["", "+", "-"]),
                                                st.text(alphabet="0123456789", min_size=1, max_size=3)).map("".join))
    return st.one_of(
        st.tuples(st.sampled_from(["", "-"]), integer, fraction, exponent).map("".join),
        st.sampled_from(["-0", "-0.0", "0e0", "1E400", "-1e400", "1e-400", "5e-324", "2.2250738585072014e-308",
                         "1e16", "1e15", "9007199254740993", "0.1e1", "123456789012345678", "1234567890123456789",
                         "-9223372036854775809", "NaN", "Infinity", "-Infinity",
                         # around the decimals written without converting them: 15 significant digits, moderate exponents
                         "123456789012345.0", "1234567890123456.0", "0.000100000000000000", "100000000000000.000000001",
                         "9.99999999999999e290", "1e290", "1e291", "1e-290", "1e-291", "123456789012345e-305", "0.0001",
                         "0.00009999", "9999999999999999.0", "1.5e-7", "-0e-0"]),
    )


def json_texts():
    scalars = st.one_of(st.sampled_from(["null", "true", "false"]), json_numbers(), json_strings())
    keys = st.one_of(st.sampled_from(['"a"', '"b"', '"\\u0061"', '"1"', '""']), json_strings())

    def containers(inner):
        arrays = st.lists(st.tuples(SPACE, inner, SPACE).map("".join), max_size=4).map(lambda items: "[" + ",".join(items) + "]")
        members = st.tuples(SPACE, keys, SPACE, SPACE, inner, SPACE).map(lambda p: p[0] + p[1] + p[2] + ":" + "".join(p[3:]))
        objects = st.lists(members, max_size=5).map(lambda items: "{" + ",".join(items) + "}")
        return st.one_of(arrays, objects)

    return st.tuples(SPACE, st.recursive(scalars, containers, max_leaves=20), SPACE).map("".join)


@SETTINGS
@given(json_texts(), st.sampled_from([2, 4, 10]))
@example('{"a": 1, "b": [2], "a": {"c": 3}, "\\u0061": 4}', 2)
@example('[{"x": {"x": 1}, "y": 2, "x": 3}]', 2)
@example("[" + "9" * 400 + ", -" + "1" * 19 + ", -0, 1E400, -1e-400, NaN, -Infinity]", 2)
def test_json_text_written_by_hand(text, indent):
    assert_same_as_json_loads(text, indent)


def test_repeated_keys_keep_the_first_place_and_the_last_value():
    text = '{"a": 1, "b": {"a": 1, "c": 2}, "a": [3], "\\u0062": "last"}'
    assert probe.native_outcome(text) == "repeated_key"
    assert probe.transcode(text, 2)[0] == "a:\n- 3\nb: last\n"
    # Equal keys in different objects are no repeat.
    assert probe.native_outcome('{"a": {"a": {"a": 1}, "b": 1}, "b": {"a": 2}}') == "read"


# Objects that repeat the keys of one before them, in its order or not: the key expected next is
# matched where it stands, and must give way to a key that only starts or ends like it, an escaped
# spelling of it, a repeat of it, or a key of another kind of object.
@pytest.mark.parametrize("text", [
    '[{"ab": 1, "c": 2}, {"ab": 1, "c": 2}, {"abc": 1, "c": 2}, {"a": 1, "c": 2}, {"c": 1, "ab": 2}]',
    '[{"ab": 1}, {"a\\u0062": 2}, {"ab": 3}, {"\\u0061b": 4, "ab\\n": 5}]',
    '[{"a": 1, "b": 2}, {"a": 1, "a": 2}]',
    '[{"a": 1, "b": 2}, {"a": 1, "b": 2, "b": 3}]',
    '{"x": {"a": 1, "b": 2}, "y": {"a": {"b": 1}, "b": [{"a": 1}, {"b": 2}]}, "z": {"a": 1, "b": 2}}',
    '[{"": 1, "a": 2}, {"": 1, "a": 2}, {"a": 1, "": 2}]',
    '[{"é": 1, "naïve": 2}, {"é": 1, "naïve": 2}, {"é": 1, "naïv": 2}, {"e\\u0301": 3}]',
    '[{"中": 1, "😀": 2}, {"中": 1, "😀": 2}, {"中": 1, "😀😀": 2}]',
    '[{"a": 1, "b": 2}, {"a": 1, "b"', '[{"ab": 1}, {"ab', '[{"a\\tb": 1}, {"a\tb": 1}]',
], ids=repr)
def test_keys_repeated_from_object_to_object(text):
    assert_same_as_json_loads(text)
    # The serializer's route: the same text as UTF-8 bytes.
    assert outcome(lambda: probe.transcode(text.encode(), 2)) == outcome(lambda: probe.emit(json.loads(text), 2))


@pytest.mark.parametrize("text", [
    "", " ", "[1,]", '{"a":1,}', "[1 2]", '{"a" 1}', "{'a': 1}", '{"a":}', "01", "1.", ".5", "1e", "+1", "-", "nul",
    "NaNa", "-NaN", "infinity", '"\\x41"', '"\\u12"', '"\\ud800\\u12"', '"a\tb"', '"a\nb"', '"unterminated', "[1]]",
    "\ufeff[1]", "[1] x", "1" * 4301, "[" + "1" * 5000 + "]",
], ids=repr)
def test_refused_text_raises_what_json_loads_raises(text):
    assert_same_as_json_loads(text)


@pytest.mark.parametrize("depth", [200, 256, 257, 400])
def test_deep_nesting(depth):
    for text in ("[" * depth + "]" * depth, '{"k":' * depth + "1" + "}" * depth, "[{" * (depth // 2) + "}]" * (depth // 2)):
        assert_same_as_json_loads(text)
    assert probe.native_outcome("[" * depth + "]" * depth) == ("read" if depth <= 257 else "refused")


def test_not_a_str_goes_through_json_loads():
    for text in (b'{"a": 1}', bytearray(b"[1]"), 5, None):
        assert_same_as_json_loads(text)


@pytest.mark.skipif(not hasattr(sys, "set_int_max_str_digits"), reason="no limit on int digits before 3.11")
def test_int_digit_limit_is_the_interpreters():
    text = "[" + "7" * 5000 + "]"
    with pytest.raises(ValueError, match="Exceeds the limit"):
        probe.transcode(text, 2)
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        assert_same_as_json_loads(text)
    finally:
        sys.set_int_max_str_digits(previous)


# ---- at the model level, against PyYAML ------------------------------------------------------

def pyyaml(node, indent=2, **dump_args):
    return yaml.dump(json.loads(node.model_dump_json(**dump_args)), Dumper=yaml.SafeDumper, indent=indent,
                     sort_keys=False, allow_unicode=True, default_flow_style=False)


class Anything(ConfigLeaf):
    model_config = ConfigDict(ser_json_inf_nan="constants")
    root: Any


class Inner(ConfigNode):
    """Inner doc."""

    value: float = 1.5
    label: str = Field("x", alias="Label")


class Tricky(ConfigNode):
    keyed: Dict[Union[int, str], str] = {1: "int one", "1": "str one", "two": "2"}
    huge: int = 10 ** 40
    ratios: List[float] = [float("inf"), -0.0, 1e16, 1e-7, 0.1]
    text: str = "line one\n\n  line two ' \" \\ \u2028 😀 " + "long " * 30
    inner: Inner = Inner()
    optional: Union[Inner, None] = None


@pytest.mark.parametrize("dump_args", [
    {}, {"by_alias": True}, {"exclude_defaults": True}, {"exclude_none": True}, {"include": {"keyed", "inner"}},
    {"exclude": {"text"}}, {"round_trip": True},
], ids=lambda args: repr({key: sorted(value) if isinstance(value, set) else value for key, value in args.items()}))
def test_model_dump_same_as_pyyaml(dump_args):
    tricky = Tricky(text="a'b", ratios=[float("nan"), 2.5, -1e300])
    for node in (Tricky(), tricky):
        for indent in (2, 4):
            assert node.model_dump_yaml(indent=indent, **dump_args) == pyyaml(node, indent, **dump_args)
    assert yaml.safe_load(Tricky().model_dump_yaml(comment=True)) == yaml.safe_load(Tricky().model_dump_yaml())


def texts_in(data):
    if isinstance(data, str):
        yield data
    elif isinstance(data, list):
        for item in data:
            yield from texts_in(item)
    elif isinstance(data, dict):
        for key, value in data.items():
            yield key
            yield from texts_in(value)


def writable_by_pyyaml_and_pydantic(data):
    # Pydantic writes no lone surrogates as JSON; U+0085 is where the emitter departs from PyYAML.
    return not any("\x85" in text or any(0xD800 <= ord(ch) <= 0xDFFF for ch in text) for text in texts_in(data))


@SETTINGS
@given(json_values().filter(writable_by_pyyaml_and_pydantic), st.sampled_from([2, 4]))
@example(LOOK_ALIKES, 2)
def test_model_dump_of_any_data_same_as_pyyaml(data, indent):
    node = Anything(data)
    assert node.model_dump_yaml(indent=indent) == pyyaml(node, indent)


def test_model_dump_json_override_is_used():
    class Spoken(ConfigNode):
        value: int = 1

        def model_dump_json(self, **kwargs):
            return '{"value": 2, "value": 3, "said": "\\u00e9"}'

    assert Spoken().model_dump_yaml() == "value: 3\nsaid: é\n"

    class Broken(Spoken):
        def model_dump_json(self, **kwargs):
            return '{"value": }'

    with pytest.raises(json.JSONDecodeError, match="Expecting value"):
        Broken().model_dump_yaml()
    with pytest.raises(json.JSONDecodeError):  # the text's error before the indent's
        Broken().model_dump_yaml(indent="2")


# ---- the output str from the UTF-8 text ------------------------------------------------------

@SETTINGS
@given(st.lists(st.sampled_from(["a", "\x7f", "\x80", "é", "\xff", "Ā", "߿", "ࠀ", "服", "\ud800", "\udfff", "\uffff",
                                 "𐀀", "🚀", "\U0010ffff", "\n", "a longer run of ascii "])).map("".join))
@example("")
@example("a" * 40 + "🚀")
def test_output_str_is_the_decoded_text(text):
    result = probe.str_of(text.encode("utf-8", "surrogatepass"))
    # A str of another width than the interpreter's own choice would compare and hash unequal.
    assert result == text and hash(result) == hash(text)


@pytest.mark.parametrize("char", ["é", "服", "🚀"])
@pytest.mark.parametrize("at", [0, 1, 14, 15, 16, 17, 31, 32, 47])
def test_output_str_with_characters_at_every_place_of_a_block(char, at):
    """The text is measured and decoded sixteen bytes at a time: a block's ASCII before its first
    other byte, runs of wide characters and the bytes after them all come out, in long texts too."""
    text = "x" * at + char + "y" * 40 + char * 5 + "z" * 17 + char
    for text in (text, text + char * 3000 + text):  # the second past the count that a byte lane can hold
        result = probe.str_of(text.encode())
        assert result == text and hash(result) == hash(text)


@pytest.mark.parametrize("data", [b"\xc0\x80", b"\xe0\x80\x80", b"\xf0\x80\x80\x80", b"\xf4\x90\x80\x80",
                                  b"\xf5\x80\x80\x80", b"\xff", b"a\x80", b"\xe6\x9c", b"ab\xf0\x9f\x9a"])
def test_malformed_output_text_is_left_to_the_decoder(data):
    data += "🚀".encode()  # a four-byte character, which takes the text past the interpreter's decoder
    with pytest.raises(UnicodeDecodeError) as caught:
        probe.str_of(data)
    with pytest.raises(UnicodeDecodeError) as direct:
        data.decode("utf-8", "surrogatepass")
    assert str(caught.value) == str(direct.value)
