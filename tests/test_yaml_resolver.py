"""The one implicit resolver that the emitter's quoting and the loader's typing share, with PyYAML's
own resolver patterns as the oracle: the look-alikes are generated from SafeLoader's implicit
resolvers, not listed by hand."""
import json

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from test_yaml_emitter import strings
from test_yaml_loader import typed

try:
    from re import _parser as sre_parse
except ImportError:  # Python before 3.11
    import sre_parse

loader_probe = pytest.importorskip("_yaml_loader_probe", reason="built with -DMORVANE_TEST_PROBES=ON")
emitter_probe = pytest.importorskip("_yaml_emitter_probe", reason="built with -DMORVANE_TEST_PROBES=ON")

SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))


def implicit_resolvers():
    """{tag: pattern} of every implicit resolver that SafeLoader applies to plain scalars."""
    found = {}
    for resolvers in yaml.SafeLoader.yaml_implicit_resolvers.values():
        for tag, pattern in resolvers:
            found.setdefault(tag, pattern)
    return found


def finite_language(pattern):
    """Every string the anchored pattern matches, when it is a choice between fixed words; else None."""

    def words(items):
        results = [""]
        for op, arg in items:
            if op is sre_parse.AT:
                continue
            if op is sre_parse.LITERAL:
                options = [chr(arg)]
            elif op is sre_parse.SUBPATTERN:
                options = words(arg[-1])
            elif op is sre_parse.BRANCH:
                options = [word for branch in arg[1] for word in words(branch)]
            else:
                raise ValueError(op)
            results = [prefix + option for prefix in results for option in options]
        return results

    try:
        return words(sre_parse.parse(pattern.pattern, pattern.flags))
    except ValueError:
        return None


RESOLVERS = implicit_resolvers()
FINITE = {tag: finite_language(pattern) for tag, pattern in RESOLVERS.items()}
FINITE_WORDS = sorted({word for words in FINITE.values() if words for word in words})
INFINITE_PATTERNS = [pattern for tag, pattern in RESOLVERS.items() if FINITE[tag] is None]
# Scalars that differ from the words only in case or by a character resolve to nothing.
NEAR_MISSES = sorted({variant for word in FINITE_WORDS if word
                      for variant in (word.swapcase(), word[:-1], word + "x", word[0] + word[1:].upper())}
                     - set(FINITE_WORDS))


def pyyaml_text(data):
    return yaml.dump(data, Dumper=yaml.SafeDumper, sort_keys=False, allow_unicode=True, default_flow_style=False)


def emitted_text(data):
    return emitter_probe.transcode_text(json.dumps(data), 2)


def check_against_pyyaml(scalar):
    """Written by the emitter as PyYAML writes it (quoted exactly when PyYAML quotes it), and read
    by the loader, as a plain scalar, to what safe_load makes of it."""
    assert emitted_text({"k": scalar}) == pyyaml_text({"k": scalar})
    text = f"k: {scalar}\n"
    try:
        expected = yaml.safe_load(text)
    except yaml.YAMLError:
        expected = None
    except ValueError:  # a timestamp that is no date
        expected = None
    handled, value = loader_probe.load(text)
    if expected is None:
        assert not handled
    elif handled:
        assert typed(value) == typed(expected)
    return handled


def test_resolvers_cover_the_implicit_types():
    assert {tag.rsplit(":", 1)[1] for tag in RESOLVERS} >= {"bool", "float", "int", "merge", "null", "timestamp",
                                                            "value", "yaml"}
    assert {"yes", "YES", "On", "off", "NULL", "~", "", "<<", "="} <= set(FINITE_WORDS)


@pytest.mark.parametrize("scalar", FINITE_WORDS + NEAR_MISSES)
def test_every_spelling_of_a_fixed_word(scalar):
    handled = check_against_pyyaml(scalar)
    tag = yaml.SafeLoader("").resolve(yaml.ScalarNode, scalar, (True, False))
    # The loader builds every implicit type itself but merge and value keys.
    if tag.endswith((":bool", ":null", ":str")) and scalar not in ("!", "&", "*"):
        assert handled


@SETTINGS
@given(st.sampled_from(INFINITE_PATTERNS).flatmap(lambda pattern: st.from_regex(pattern, fullmatch=True)))
def test_generated_look_alikes(scalar):
    check_against_pyyaml(scalar)


@SETTINGS
@given(st.one_of(strings(), st.sampled_from(INFINITE_PATTERNS).flatmap(lambda p: st.from_regex(p, fullmatch=True)),
                 st.sampled_from(FINITE_WORDS + NEAR_MISSES)))
def test_plain_scalars_read_back_as_themselves(scalar):
    """What the emitter writes plain, the loader's resolver reads back as the same string."""
    text = emitted_text({"k": scalar})
    if text != f"k: {scalar}\n":
        return  # quoted, or not on one line
    handled, value = loader_probe.load(text)
    assert handled
    assert typed(value) == typed({"k": scalar})
