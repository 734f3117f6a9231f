"""The native YAML loader against yaml.safe_load: same values, same types, same key order; anything it
does not handle is left to PyYAML (handled False), never answered differently."""
import builtins
import datetime
import gc
import os
import random
import struct
import sys
import tracemalloc
from pathlib import Path

import pytest
import yaml
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

probe = pytest.importorskip("_yaml_loader_probe", reason="built with -DMORVANE_TEST_PROBES=ON")

CORPUS = Path(__file__).parent / "yaml_corpus"
# Files that use what the loader leaves to PyYAML.
CORPUS_FALLBACKS = {
    "kubernetes-multi-document.yaml": "two documents",
    "mkdocs.yml": "a python/name tag",
}


def typed(value):
    """A comparable form that tells apart what == does not: bool/int/float, -0.0, NaN bits, key order,
    date/datetime and time zones."""
    if isinstance(value, dict):
        return ("dict", [(typed(k), typed(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("list", [typed(item) for item in value])
    if isinstance(value, float):
        return ("float", struct.pack(">d", value))
    if isinstance(value, datetime.datetime):
        return ("datetime", value, value.tzinfo, value.utcoffset())
    return (type(value).__name__, value)


def safe_load_outcome(text):
    try:
        return True, yaml.safe_load(text)
    except Exception as error:  # noqa: BLE001 - any failure means the native loader must not answer
        return False, error


def check_against_safe_load(text):
    """Returns whether the native loader handled the text; fails if it answered differently."""
    handled, value = probe.load(text)
    if handled:
        ok, expected = safe_load_outcome(text)
        assert ok, f"native loader accepted text that yaml.safe_load rejects ({expected!r}): {text!r}"
        assert typed(value) == typed(expected), text
    else:
        assert value is None
    return handled


STANDARD_TAGS = {("!!", name) for name in ("str", "int", "float", "bool", "null", "seq", "map")}


def uses_what_is_left_to_pyyaml(text):
    """Whether the text uses something outside the native subset, judged with PyYAML's own scanner."""
    if any(ch in text for ch in "\r\x85\u2028\u2029"):
        return True
    try:
        for token in yaml.scan(text):
            if isinstance(token, yaml.DirectiveToken):
                return True
            if isinstance(token, yaml.TagToken) and token.value not in STANDARD_TAGS:
                return True
            if isinstance(token, yaml.KeyToken) and token.start_mark.index != token.end_mark.index:
                return True  # "? " complex key
    except yaml.YAMLError:
        return True
    return False


# -- hand-written cases -------------------------------------------------------------------------

HANDLED = [
    # anchors, aliases, merge keys and the standard tags
    "a: &anchor 1\nb: *anchor\n",
    "a: !!str 1\n",
    "<<: {a: 1}\n",
    # structure
    "a: 1\nb:\n  c: [1, 2, {d: e}]\n  f: {}\ng: []\n",
    "key:\n- a\n- b: 1\n  c: 2\n-\n- - nested\n  - seq\n",
    "- a\n-\n- c\n",
    "a:\nb: ~\nc: null\n",
    "{a: 1, b: [x, y], c: {d: e}, f, g: }",
    "[a: 1, b, c: ]",
    "[a, b, ]",
    "{a:b, c: d}",
    "{a: 1, b: 2, a: 3}",
    "first: 1\nsecond: 2\nfirst: 3\n",
    "a: b # comment\n# full line\n\n  # indented comment\nc: d#not-comment\n",
    "a: 'x'#comment\n",
    "---\na: 1\n...\n",
    "--- text\n",
    "--- |\n  block\n",
    "---\n",
    "",
    "# only a comment\n",
    "\ufeffa: 1\n",
    "plain scalar document\n",
    # plain scalars
    "a: one\n  two\n\n  three\n\n\n  four\n",
    "- multi\n  line # comment\n",
    "a: x:y\nb: -x\nc: ?x\nd: :x\ne: a-b\n",
    "url: http://example.com:8080/x?y=1#frag\n",
    "k: [a b, c:d, -e]\n",
    # quoted scalars
    "a: 'it''s'\nb: 'multi\n  line\n\n  folded'\n",
    'a: "\\0\\a\\b\\t\\\t\\n\\v\\f\\r\\e\\ \\"\\/\\\\\\N\\_\\L\\P\\x41\\u00e9\\U0001F600"\n',
    'a: "escaped \\\n  line break"\nb: "x\n\n  y"\n',
    'a: "  spaced  "\nb: \'  spaced  \'\n',
    # block scalars
    "a: |\n  line 1\n  line 2\n\n\nb: x\n",
    "a: |-\n  strip\n\n",
    "a: |+\n  keep\n\n\nb: 1\n",
    "a: >\n  folded\n  text\n\n  para\n    indented\n  back\n",
    "a: >-\n  x\n",
    "a: |2\n    two extra\n  base\n",
    "a: |1-\n  leading space\n",
    "- |\n text\n- >+\n  kept\n\n",
    "a: |\n\n  \n  after blank lines\n",
    "a: | # comment\n  x\n",
    "a: |\n  no final newline",
    "a: >\n",
    # implicit types
    "[yes, Yes, YES, no, No, NO, true, True, TRUE, false, False, FALSE, on, On, ON, off, Off, OFF, y, n, yES]",
    "[~, null, Null, NULL, nULL, '', '~']",
    "[0, -0, +1, 1_000, 0x1F, 0xff_FF, -0x1, 0b101, -0b1_1, 017, 0_7, 08, 0o17, 1:20, -1:20:30, 1:60, 12345678901234567890123]",
    "[1.0, -1.5, +.5, .5e+3, 1.0e+3, 1e3, 1.e-2, 1_0.0_1, 1:20.5, -1:0:0.25, .inf, -.Inf, +.INF, .nan, .NaN, 1.0E+3, 6.]",
    "[2001-01-01, 2001-1-1, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10 -5, 2001-12-14T21:59:43Z,"
    " 2001-12-14 21:59:43.1234567 +05:30, 2001-12-14T21:59:43.Z, 2001-12-14T21:59:43 Z, 2001-12-14  1:02:03,"
    " 2001-12-14T21:59:43+00:00, 2001-12-14T21:59:43-00:00, 20010101, 2001-01-01x]",
    "{1: a, 1.0: b, true: c, ~: d, 2001-01-01: e, '1': f}",
    "{.nan: 1, .nan: 2}",
    "a: <<x\nb: ==\nc: <\n",
    "[ -, -a, '-']",
    "a: \"line1\\nline2\"\n",
    "k: 😀 ünïcödé 中文\n😀: v\n",
]

LEFT_TO_PYYAML = [
    "a: !custom x\n",
    "a: !!timestamp 2001-01-01\n",
    "a: !<tag:yaml.org,2002:str> x\n",
    "a: &x [1, *x]\n",
    "a: &x {b: *x}\n",
    "%YAML 1.1\n---\na: 1\n",
    "? complex\n: key\n",
    "a: <<\n",
    "a: =\n",
    "a: 1\n---\nb: 2\n",
    "a: 1\r\nb: 2\r\n",
    "a: b\x85c\n",
    "a: \u2028\n",
    "a: 1\t# tab\n",
    "a:\tb\n",
    "a: [1, 2\n",
    "a: b: c\n",
    "- a\nb: c\n",
    "a:\n  b: 1\n c: 2\n",
    "'unterminated\n",
    "a: \"\\q\"\n",
    "a: \"\\ud800\"\n",
    "a: \"\\UFFFFFFFF\"\n",
    "a: \x01\n",
    "a: \ufffe\n",
    "2001-02-30\n",
    "0x_\n",
    "[1, 2]: x\n",
    "{[1]: x}\n",
    "a: |0\n  x\n",
    "a: |\t\n  x\n",
    "]\n",
    "...\n",
    "a: 1\n...\nb: 2\n",
    "[" * 300 + "]" * 300,
    "".join(" " * i + f"k{i}:\n" for i in range(300)),
]


@pytest.mark.parametrize("text", HANDLED)
def test_handled_documents_equal_safe_load(text):
    assert check_against_safe_load(text), f"expected the native loader to handle {text!r}"


@pytest.mark.parametrize("text", LEFT_TO_PYYAML)
def test_documents_outside_the_subset_are_left_to_pyyaml(text):
    handled, value = probe.load(text)
    assert (handled, value) == (False, None)


def test_one_nan_object_per_document_like_pyyaml():
    _, value = probe.load("[.nan, .nan]")
    assert value[0] is value[1] is yaml.safe_load(".nan")


def test_long_simple_key_limit_is_counted_in_characters():
    # 600 two-byte characters: over 1024 bytes but under PyYAML's 1024-character limit.
    for key in ("é" * 600, "é" * 1100, "a" * 1024, "a" * 1025):
        check_against_safe_load(f"{key}: v\n")
    assert probe.load("é" * 600 + ": v\n")[0]


def test_lone_surrogates_in_the_str_are_left_to_pyyaml():
    assert probe.load("a: \ud800\n") == (False, None)


# -- corpus ------------------------------------------------------------------------------------

@pytest.mark.parametrize("path", sorted(CORPUS.iterdir()), ids=lambda p: p.name)
def test_corpus_file_equals_safe_load(path):
    text = path.read_text(encoding="utf-8")
    handled = check_against_safe_load(text)
    assert handled == (path.name not in CORPUS_FALLBACKS)


# -- differential properties -------------------------------------------------------------------

LOOKALIKES = [
    "yes", "No", "ON", "off", "y", "n", "~", "null", "Null", "", " ", "1:20", "1:60", "0x1F", "0b101", "017", "08",
    "0o17", "1_000", "1e3", "1.0e+3", ".5", ".inf", "-.Inf", ".nan", "-0", "+1", "2001-01-01", "2001-1-1 1:02:03",
    "2001-12-14t21:59:43.10-05:00", "=", "<<", "-", "- a", "?", "? a", ":", "a: b", "a:b", "#", "a #b", "a#b", "'",
    '"', "''", "[]", "{}", "[a, b]", "{a: 1}", "|", ">", "---", "...", "--- a", "&a", "*a", "!tag", "%x", "@", "`",
    "\\", "\t", "\n", "\r", "\r\n", "\n\n", " \n ", "é", "中文", "😀", "\x85", "\u2028", "\ufeff", "\x00", "\x07",
    "\x1b", "\x7f", "\ud7ff", "\ue000", "\ufffd",
]
AWKWARD_CHARS = list(" \t\n\r#:-'\"\\{}[],&*!|>%@`?.~=<") + ["a", "Z", "0", "é", "😀", "\x85", "\u2028", "\x00", "\ufeff"]

awkward_text = st.one_of(
    st.sampled_from(LOOKALIKES),
    st.text(alphabet=st.sampled_from(AWKWARD_CHARS), max_size=25),
    st.lists(st.sampled_from(LOOKALIKES), min_size=2, max_size=6).map(" ".join),
    st.text(max_size=30),
    st.lists(st.sampled_from(AWKWARD_CHARS + ["word "] * 8), min_size=100, max_size=400).map("".join),
)
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(10**40), max_value=10**40),
    st.floats(),
    awkward_text,
)
json_data = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=5),
        st.dictionaries(st.one_of(awkward_text, st.integers(), st.booleans(), st.none()), children, max_size=5),
    ),
    max_leaves=25,
)
dump_options = st.fixed_dictionaries({
    "indent": st.sampled_from([None, 2, 3, 4, 8]),
    "width": st.sampled_from([None, 10, 40, 1000]),
    "default_flow_style": st.sampled_from([False, True, None]),
    "allow_unicode": st.sampled_from([True, True, False]),
    "explicit_start": st.booleans(),
    "explicit_end": st.booleans(),
    "default_style": st.sampled_from([None, None, None, "'", '"', "|", ">"]),
})


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=json_data, options=dump_options)
@example(data={"k": "x\ny"}, options={"indent": 2, "width": None, "default_flow_style": False, "allow_unicode": True,
                                      "explicit_start": False, "explicit_end": False, "default_style": "|"})
def test_safe_dump_output_loads_like_safe_load(data, options):
    text = yaml.safe_dump(data, sort_keys=False, **options)
    handled = check_against_safe_load(text)
    if not handled:
        assert uses_what_is_left_to_pyyaml(text), f"native loader left plain YAML to PyYAML: {text!r}"


MUTATION_ALPHABET = list(" \n\t:-#'\"[]{},|>?&*!%.~a0\\") + ["é", "\x00", "\r", "---", "...", "- ", ": ", "  ",
                                                                "&a ", "*a", "!!str ", "!!int ", "<<: *a\n"]


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=json_data, options=dump_options, seed=st.integers(0, 2**32 - 1), mutations=st.integers(1, 4))
def test_mutated_documents_never_answer_differently(data, options, seed, mutations):
    text = yaml.safe_dump(data, sort_keys=False, **options)
    rng = random.Random(seed)
    for _ in range(mutations):
        at = rng.randrange(len(text) + 1)
        kind = rng.randrange(3)
        piece = rng.choice(MUTATION_ALPHABET)
        if kind == 0:
            text = text[:at] + piece + text[at:]
        elif kind == 1:
            text = text[:at] + text[at + rng.randrange(1, 4):]
        else:
            text = text[:at] + piece + text[at + 1:]
    check_against_safe_load(text)


@settings(max_examples=300, deadline=None)
@given(path=st.sampled_from(sorted(CORPUS.iterdir())), seed=st.integers(0, 2**32 - 1))
def test_mutated_corpus_files_never_answer_differently(path, seed):
    rng = random.Random(seed)
    lines = path.read_text(encoding="utf-8").split("\n")
    for _ in range(rng.randrange(1, 4)):
        at = rng.randrange(len(lines))
        choice = rng.randrange(4)
        if choice == 0:
            del lines[at]
        elif choice == 1:
            lines.insert(at, rng.choice(lines))
        elif choice == 2:
            lines[at] = " " * rng.randrange(4) + lines[at]
        else:
            cut = rng.randrange(len(lines[at]) + 1)
            lines[at] = lines[at][:cut] + rng.choice(MUTATION_ALPHABET) + lines[at][cut:]
    check_against_safe_load("\n".join(lines))


@pytest.mark.parametrize("depth", [150, 199, 200, 201, 5000])
def test_deep_nesting_is_handled_or_left_to_pyyaml(depth):
    flow = "[" * depth + "1" + "]" * depth
    block = "".join(" " * i + "- \n" for i in range(depth - 1)) + " " * (depth - 1) + "- x\n"
    for text in (flow, block):
        handled, value = probe.load(text)
        assert handled == (depth <= 200)
        if handled:
            assert typed(value) == typed(yaml.safe_load(text))


@pytest.mark.parametrize("cut", [1, 2, 3, 5, 8, 13, 21, 34, 55, 89])
def test_truncated_documents(cut):
    text = (CORPUS / "app-settings.yaml").read_text(encoding="utf-8")
    for end in range(cut, len(text), 97):
        check_against_safe_load(text[:end])


@pytest.mark.parametrize("stop", ["", " ", "\t", "\n", ": ", ":", ":x", "::", " #c", "\n  more", "\n- y"])
def test_plain_scalars_end_where_pyyaml_ends_them(stop):
    """Plain scalars of every length around the width the scanner reads at once, each ended by
    `stop` (or by the end of the text), as key, value, list item and flow item."""
    for length in range(1, 36):
        word = ("ab:c" * 9)[:length]  # ':' inside a scalar, followed by a non-blank, belongs to it
        for text in (f"{word}{stop}", f"k: {word}{stop}", f"{word}: v{stop}", f"- {word}{stop}", f"[{word}{stop}]",
                     f"k: {word}{stop}\nk2: 1\n"):
            assert check_against_safe_load(text) == safe_load_outcome(text)[0], text


def test_large_generated_config_equals_safe_load():
    rng = random.Random(7)

    def node(depth):
        if depth > 4 or rng.random() < 0.3:
            return rng.choice([rng.randrange(-10**6, 10**6), rng.random() * 1e3, rng.random() < 0.5, None,
                               "x" * rng.randrange(0, 300), "ünïcödé 中文 😀 " * rng.randrange(1, 5),
                               "line\n" * rng.randrange(1, 4), "2001-01-01", "yes", "1:20"])
        if rng.random() < 0.5:
            return [node(depth + 1) for _ in range(rng.randrange(0, 6))]
        return {f"key_{depth}_{i}": node(depth + 1) for i in range(rng.randrange(0, 8))}

    data = {f"section_{i}": node(0) for i in range(60)}
    for flow in (False, None, True):
        text = yaml.safe_dump(data, allow_unicode=True, sort_keys=False, default_flow_style=flow)
        assert check_against_safe_load(text)


@pytest.mark.parametrize("error", [MemoryError, KeyboardInterrupt])
def test_errors_other_than_unsupported_text_propagate(monkeypatch, error):
    real_import = builtins.__import__

    def fake_import(name, *args, **kwargs):
        if name == "yaml.constructor":
            raise error()
        return real_import(name, *args, **kwargs)
    monkeypatch.setattr(builtins, "__import__", fake_import)
    monkeypatch.delitem(sys.modules, "yaml.constructor")  # imported again by the next load
    with pytest.raises(error):
        probe.load("a: .nan\n")


def test_values_pyyaml_refuses_too_are_left_to_it():
    # An impossible date: datetime refuses it natively, and PyYAML reports it in its own words.
    assert probe.load("d: 2024-02-30\n") == (False, None)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_unique_keys_are_freed_with_their_document():
    # An inventory keyed by ids: every load brings keys never seen before, and none may outlive its
    # document (an interned str is never freed on some interpreters).
    def inventory(round_):
        return "hosts:\n" + "".join(f"  h-{round_:04d}-{i:04d}-0123456789abcdef0123: 1\n" for i in range(1000))

    key = next(iter(probe.load(inventory(0))[1]["hosts"]))
    assert sys.getrefcount(key) < 100  # an immortal str reports a count in the billions
    if os.environ.get("MORVANE_SANITIZED"):
        return  # the sanitizer holds freed memory in quarantine: the resident size tells nothing there
    for round_ in range(1, 21):
        probe.load(inventory(round_))
    before = resident_bytes()
    for round_ in range(21, 321):
        probe.load(inventory(round_))
    # 300,000 keys kept would take over 30 MiB.
    assert resident_bytes() - before < 8 * 1024 * 1024


def test_no_python_code_runs_while_the_collector_is_paused():
    # An import hook is Python code: it must see the collector as the application left it, and an
    # application that switches the collector off there must find it off after the load.
    real_import = builtins.__import__
    seen = []

    def hook(name, *args, **kwargs):
        seen.append(gc.isenabled())
        gc.disable()
        return real_import(name, *args, **kwargs)

    assert gc.isenabled()
    builtins.__import__ = hook
    try:
        for text in ("a: .nan\n", "a: 2024-01-02 03:04:05\n", "a: [1, x]\n"):
            gc.enable()
            seen.clear()
            assert probe.load(text)[0]
            # The first import (PyYAML's own, where a worker has not imported it yet, brings more)
            # sees the collector on, as the application left it; every later one off, as the hook left it.
            assert seen in ([], [True] + [False] * (len(seen) - 1)), text
            assert gc.isenabled() is not bool(seen), text
    finally:
        builtins.__import__ = real_import
        gc.enable()


# -- anchors, aliases, merge keys and standard tags ----------------------------------------------

def sharing_pattern(value):
    """For each list and dict met depth first, the place of the first one that is the same object."""
    places, pattern = {}, []

    def walk(node):
        if isinstance(node, (list, dict)):
            first = places.setdefault(id(node), len(pattern))
            pattern.append(first)
            if first == len(pattern) - 1:
                for item in node.values() if isinstance(node, dict) else node:
                    walk(item)
    walk(value)
    return pattern


def check_with_identity(text):
    """check_against_safe_load, and the same objects shared at the same places as PyYAML shares them."""
    handled = check_against_safe_load(text)
    if handled:
        assert sharing_pattern(probe.load(text)[1]) == sharing_pattern(yaml.safe_load(text)), text
    return handled


SHARED_KEYS = st.text(alphabet="abkz-_", min_size=1, max_size=4)


@st.composite
def shared_data(draw):
    """JSON-like data in which some lists and dicts appear at several places, which PyYAML's safe
    dumper writes as anchors and aliases."""
    small = st.one_of(st.lists(scalars, max_size=3), st.dictionaries(SHARED_KEYS, scalars, max_size=3))
    pool = draw(st.lists(small, min_size=1, max_size=3))
    pool += [[draw(st.sampled_from(pool)) for _ in range(2)], {"n": draw(st.sampled_from(pool))}]
    leaves = st.one_of(scalars, st.sampled_from(pool))
    items = draw(st.lists(st.one_of(leaves, st.lists(leaves, max_size=3)), max_size=4))
    for _ in range(2):  # one of them used twice at least
        items.insert(draw(st.integers(0, len(items))), pool[-1])
    if draw(st.booleans()):
        return items
    return dict(zip(draw(st.lists(SHARED_KEYS, min_size=len(items), max_size=len(items), unique=True)), items))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=shared_data(), flow=st.sampled_from([False, True, None]), indent=st.sampled_from([2, 4]))
def test_anchors_and_aliases_load_like_safe_load(data, flow, indent):
    text = yaml.dump(data, Dumper=yaml.SafeDumper, default_flow_style=flow, indent=indent, sort_keys=False)
    handled = check_with_identity(text)
    if "&id" in text and not handled:
        assert uses_what_is_left_to_pyyaml(text), text


MERGE_KEYS = st.sampled_from(["a", "b", "k", "ab", "key", "kk", "1", "on"])


def mapping_text(entries, flow, indent):
    if flow or not entries:
        return "{" + ", ".join(f"{k}: {v}" for k, v in entries) + "}"
    return "".join(f"\n{' ' * indent}{k}: {v}" for k, v in entries)


@st.composite
def merge_documents(draw):
    """Anchored mappings, some merging earlier ones, and a mapping that merges them (once, twice, or
    a sequence of them) among keys of its own: in block or flow style, keys often shared."""
    lines, names = [], []
    for i in range(draw(st.integers(1, 3))):
        entries = [(k, draw(st.integers(0, 9))) for k in draw(st.lists(MERGE_KEYS, max_size=3))]
        if names and draw(st.booleans()):
            entries.insert(draw(st.integers(0, len(entries))), ("<<", "*" + draw(st.sampled_from(names))))
        lines.append(f"m{i}: &m{i} " + mapping_text(entries, draw(st.booleans()), 2).lstrip(" "))
        names.append(f"m{i}")
    entries = [(k, draw(st.integers(10, 19))) for k in draw(st.lists(MERGE_KEYS, max_size=3))]
    for _ in range(draw(st.integers(1, 2))):
        refs = draw(st.lists(st.sampled_from(names), min_size=1, max_size=3))
        merged = "*" + refs[0] if len(refs) == 1 and draw(st.booleans()) else "[" + ", ".join("*" + r for r in refs) + "]"
        entries.insert(draw(st.integers(0, len(entries))), ("<<", merged))
    lines.append("target: " + mapping_text(entries, draw(st.booleans()), draw(st.sampled_from([2, 4]))).lstrip(" "))
    return "\n".join(lines) + "\n"


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(text=merge_documents())
def test_merge_keys_load_like_safe_load(text):
    check_with_identity(text)


@pytest.mark.parametrize("text", [
    "m0: &m0 {}\nm2: &m2 {a: 0}\ntarget:\n  <<: [*m0, *m2]\n  <<: [*m0]\n",
    "a: &a {x: 1}\nb: &b {y: 2}\nc: {<<: *a, z: 3, <<: *b}\n",
    "n: 1" + ":0" * 1000 + "\n",
])
def test_what_pyyaml_releases_build_differently_is_left_to_pyyaml(text):
    # 6.0.5 keeps only a mapping's last merge key and refuses sexagesimal integers of over 1,000
    # parts; earlier releases merge every key and build any length.
    assert not check_with_identity(text)


TAG_VALUES = ["1", "-2_0", "0x1F", "017", "1:30", "1.5", ".nan", "-.inf", "1e5", "yes", "YeS", "off", "true", "~",
              "null", "x", "'7'", '"1.5"', "''", "", "2001-01-01", "[1, 2]", "{a: 1}", "|\n  12\n", "é"]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(entries=st.lists(st.tuples(st.sampled_from(["str", "int", "float", "bool", "null", "seq", "map", "binary"]),
                                  st.sampled_from(TAG_VALUES), st.booleans()), min_size=1, max_size=4))
def test_standard_tags_load_like_safe_load(entries):
    text = "".join(f"k{i}: {'&t%d ' % i if anchored else ''}!!{tag} {value}\n"
                   for i, (tag, value, anchored) in enumerate(entries))
    check_with_identity(text)
    check_with_identity("- " + text.replace("\n", "\n  ").rstrip(" "))


def at(value, path):
    for step in path:
        value = value[step]
    return value


@pytest.mark.parametrize("text, same", [
    ("a: &x [1, {b: 2}]\nb: *x\nc: [*x, *x]\n", [("a",), ("b",), ("c", 0), ("c", 1)]),
    ("a: &s text\nb: *s\nc: [*s]\n", [("a",), ("b",), ("c", 0)]),
    ("base: &b {x: [1]}\nc: {<<: *b, y: 2}\nd:\n  <<: *b\n", [("base", "x"), ("c", "x"), ("d", "x")]),
    ("m: &m {k: {v: 1}}\nn: &n {<<: *m}\no: {<<: [*n]}\n", [("m", "k"), ("n", "k"), ("o", "k")]),
])
def test_an_alias_is_the_same_object_at_every_use(text, same):
    assert check_with_identity(text)
    value = probe.load(text)[1]
    assert all(at(value, path) is at(value, same[0]) for path in same)


@pytest.mark.parametrize("text", [
    "a: *x\n", "a: &x 1\nb: &x 2\n", "a: &x [*x]\n", "a: &x {b: *x}\n", "a: &x\n  b: {<<: *x}\n",
    "a: {<<: 1}\n", "a: {<<: [1]}\n", "a: {<<: }\n", "a: !!int x\n", "a: !!bool maybe\n", "a: !!seq x\n",
    "a: !!map [1]\n", "a: !!str [1]\n", "a: !!float\n", "a: &x &y 1\n", "a: !!str !!int 1\n", "a: &x *x\n",
    "a: !! x\n", "a: !!str\t1\n", "a: &\n", "a: &x: 1\n",
])
def test_errors_and_recursion_are_left_to_pyyaml(text):
    assert probe.load(text) == (False, None)


def test_alias_bombs_stay_small():
    # Each level refers ten times to the one below: written out, the last level would hold 10**19 items.
    levels = ["l0: &l0 [x, x, x, x, x, x, x, x, x, x]"] + [
        f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 10) + "]" for i in range(1, 20)]
    merges = ["m0: &m0 {a: 1}"] + [f"m{i}: &m{i} {{<<: [" + ", ".join([f"*m{i - 1}"] * 10) + "]}" for i in range(1, 20)]
    tracemalloc.start()
    try:
        handled, value = probe.load("\n".join(levels + merges) + "\n")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert handled and value["l19"][9] is value["l18"] and value["m19"] == {"a": 1}
    assert peak < 1024 * 1024
