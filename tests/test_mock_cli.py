"""ConfigNode.mock_cli: one console question per union field, asked depth first, choices cascading down.

Most tests answer through a recording stand-in for UserSelect; the last group types the answers into
a real pseudo-terminal with tests/pty/mock_cli_driver.py."""
import json
import os
import sys
from pathlib import Path
from typing import List, Optional, Union

import pexpect
import pytest
from loguru import logger

import morvane.cli
import morvane.node
from morvane import ConfigNode, set_doc, set_title
from pseudo_terminal import Terminal

INT_BLANK = "____在此填写整数____"
STR_BLANK = "____在此填写字符串____"


@set_title("Plain number")
class Number(ConfigNode):
    n: int


@set_title("Plain text")
class Words(ConfigNode):
    s: str


@set_title("Middle section")
@set_doc("Pick how the middle holds its value.")
class Middle(ConfigNode):
    value: Union[Number, Words]


@set_title("")
class Flat(ConfigNode):
    flag: bool


@set_title("Root section")
@set_doc("The whole configuration.")
class Root(ConfigNode):
    first: Union[Middle, Flat]
    second: Union[Number, Words]


class Answers:
    """Stands in for UserSelect: records every question and answers from a script of indexes."""

    def __init__(self, script):
        self.script = list(script)
        self.asked = []

    def __call__(self, options, **kwargs):
        self.asked.append((list(options), kwargs))
        owner = self

        class Question:
            def single_select(self):
                return owner.script.pop(0)

        return Question()


@pytest.fixture
def answers(monkeypatch):
    def install(*script):
        stand_in = Answers(script)
        monkeypatch.setattr(morvane.node, "UserSelect", stand_in)
        return stand_in
    return install


ROOT_ASKS = {"title": "Root section", "desc": "The whole configuration."}
MIDDLE_ASKS = {"title": "Middle section", "desc": "Pick how the middle holds its value."}


@pytest.mark.parametrize("script,asked,chosen", [
    ((0, 1, 0),
     [(["Middle section", "Flat"], ROOT_ASKS), (["Plain number", "Plain text"], MIDDLE_ASKS),
      (["Plain number", "Plain text"], ROOT_ASKS)],
     (Middle, Words, Number)),
    ((1, 1),
     [(["Middle section", "Flat"], ROOT_ASKS), (["Plain number", "Plain text"], ROOT_ASKS)],
     (Flat, None, Words)),
])
def test_questions_come_depth_first_and_answers_pick_the_members(script, asked, chosen, answers):
    stand_in = answers(*script)
    result = Root.mock_cli()
    assert stand_in.asked == asked and stand_in.script == []
    first, inner, second = chosen
    assert type(result) is Root and type(result.first) is first and type(result.second) is second
    if inner:
        assert type(result.first.value) is inner
    blanks = {Number: {"n": INT_BLANK}, Words: {"s": STR_BLANK}}
    assert {name: getattr(result.second, name) for name in second.model_fields} == blanks[second]


def test_a_model_without_unions_or_nodes_is_its_blank_example(answers):
    stand_in = answers()
    made = []

    class Plain(ConfigNode):
        n: int
        s: str = "kept"

        @classmethod
        def mock_with_blank(cls):
            made.append(super().mock_with_blank())
            return made[-1]

    result = Plain.mock_cli()
    assert result is made[0]
    assert (result.n, result.s) == (INT_BLANK, "kept")
    assert stand_in.asked == []


def test_nested_nodes_get_a_fresh_interactive_example_even_with_a_default(answers):
    stand_in = answers(1)

    class Holder(ConfigNode):
        middle: Middle = Middle(value=Number(n=5))

    result = Holder.mock_cli()
    assert type(result.middle.value) is Words and result.middle.value.s == STR_BLANK
    assert stand_in.asked == [(["Plain number", "Plain text"], MIDDLE_ASKS)]


def test_a_union_field_with_a_default_is_asked_about(answers):
    answers(1)

    class Defaulted(ConfigNode):
        pet: Union[Number, Words] = Number(n=1)

    assert type(Defaulted.mock_cli().pet) is Words


def test_a_list_of_unions_is_not_a_union_field(answers):
    stand_in = answers()
    made = []

    class Many(ConfigNode):
        items: List[Union[Number, Words]]

        @classmethod
        def mock_with_blank(cls):
            blank = super().mock_with_blank()
            made.append((blank, blank.items))
            return blank

    result = Many.mock_cli()
    assert stand_in.asked == []
    assert made == [(result, result.items)] and made[0][1] is result.items
    assert isinstance(result.items, list)


def test_the_chosen_member_class_makes_its_own_example(answers):
    answers(0)
    calls = []

    class Special(Number):
        @classmethod
        def mock_cli(cls):
            calls.append(cls)
            return "made by Special"

    class Holder(ConfigNode):
        pet: Union[Special, Words]

    result = Holder.mock_cli()
    assert calls == [Special] and result.pet == "made by Special"


class Mixed(ConfigNode):
    pet: Optional[Number] = None
    size: Union[Number, int] = 3
    label: Union[Words, str, None] = "x"
    blob: Union[Number, bytes] = b"raw"

    @classmethod
    def mock_with_blank(cls):
        return cls.model_construct()


MIXED_OPTIONS = [["Plain number", "None"], ["Plain number", "int"], ["Plain text", "str", "None"],
                 ["Plain number", "bytes"]]


@pytest.mark.parametrize("script, expected", [
    # None, a scalar type's placeholder, and a type without one (the field keeps its blank-example value).
    ((1, 1, 1, 1), {"pet": None, "size": INT_BLANK, "label": STR_BLANK, "blob": b"raw"}),
    ((0, 0, 2, 0), {"pet": {"n": INT_BLANK}, "size": {"n": INT_BLANK}, "label": None, "blob": {"n": INT_BLANK}}),
])
def test_unions_with_members_that_are_not_nodes(answers, script, expected):
    stand_in = answers(*script)
    result = Mixed.mock_cli()
    assert [options for options, _ in stand_in.asked] == MIXED_OPTIONS
    values = {name: getattr(result, name) for name in expected}
    assert {name: (vars(value) if isinstance(value, Number) else value) for name, value in values.items()} == expected


def test_the_demo_model_makes_an_interactive_example_without_a_terminal(monkeypatch):
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
    try:
        from demo_app import AppConfig
    finally:
        sys.path.pop(0)
    monkeypatch.setattr(morvane.cli, "ListPrompt", lambda *args, **kwargs: 1 / 0)
    for _ in range(5):  # the answers are random: several draws cover the optional sections both ways
        assert isinstance(AppConfig.mock_cli(), AppConfig)


def test_failing_prompts_pick_random_members_with_one_warning_each(monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("no console")

    monkeypatch.setattr(morvane.cli, "ListPrompt", broken)
    messages = []
    handler = logger.add(lambda message: messages.append(message.record["message"]), level="WARNING")
    try:
        result = Root.mock_cli()
    finally:
        logger.remove(handler)
    asked = 3 if isinstance(result.first, Middle) else 2
    assert len(messages) == asked
    assert all(m.startswith("Single selector loading error") and m.endswith("exception: no console")
               for m in messages)
    assert type(result.second) in (Number, Words)


@pytest.mark.parametrize("call,message", [
    (lambda: Root.mock_cli(1), "ConfigNode.mock_cli() takes 1 positional argument but 2 were given"),
    (lambda: Root.mock_cli(colour=1), "ConfigNode.mock_cli() got an unexpected keyword argument 'colour'"),
])
def test_bad_calls_raise_type_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


# Through a real terminal

MOCK_CLI_DRIVER = Path(__file__).parent / "pty" / "mock_cli_driver.py"
KEYS = {"down": "\x1b[B", "enter": "\r"}


def spawn_driver():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PROMPT_TOOLKIT_NO_CPR="1", TERM="xterm")
    return Terminal([sys.executable, str(MOCK_CLI_DRIVER)], env=env, dimensions=(40, 120))


@pytest.mark.parametrize("questions,chosen", [
    ([("The whole configuration.", "Middle section", ()),
      ("Pick how the middle holds its value.", "Plain text", ("down",)),
      ("The whole configuration.", "Plain number", ())],
     {"first": "Middle", "first.value": "Words", "second": "Number"}),
    ([("The whole configuration.", "Flat", ("down",)),
      ("The whole configuration.", "Plain text", ("down",))],
     {"first": "Flat", "second": "Words"}),
])
def test_terminal_answers_decide_the_members_depth_first(questions, chosen):
    child = spawn_driver()
    for description, option, keys in questions:
        # Each question prints its node's description, then shows the list.
        child.expect_exact(description)
        child.expect_exact("Use ↑ and ↓ to choose")
        child.expect_exact(option)
        child.send("".join(KEYS[key] for key in (*keys, "enter")))
    child.expect(r"CHOSEN (.*?)\r?\n")
    assert json.loads(child.match.group(1)) == chosen
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
