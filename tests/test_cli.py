"""Console interaction: Markdown printing and the list/checkbox prompts with their random fallback.

Most tests replace the prompts by scripted stand-ins; the last group drives the real ones through
a pseudo-terminal with tests/pty/select_driver.py."""
import dataclasses
import json
import os
import random
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import pexpect

import pytest
from loguru import logger

import morvane.cli
from morvane.cli import UserSelect, print_md
from pseudo_terminal import Terminal

EMPTY_SELECTION = "[x] 您没有选择任何选项，请重试（按空格选择选项，按回车确认）"


@pytest.fixture
def warnings_logged():
    """Messages that loguru's shared logger receives at WARNING level or above."""
    messages = []
    handler = logger.add(lambda message: messages.append(message.record["message"]), level="WARNING")
    yield messages
    logger.remove(handler)


class ScriptedPrompt:
    """Stands in for ListPrompt/CheckboxPrompt: records how it was built and answers from a script.

    Each script entry is a list of option indexes to pick, or an exception to raise."""

    def __init__(self, script):
        self.script = list(script)
        self.built = []

    def __call__(self, *args, **kwargs):
        self.built.append((args, kwargs))
        return self

    def prompt(self, *args, **kwargs):
        assert not args and not kwargs
        step = self.script.pop(0)
        if isinstance(step, BaseException):
            raise step
        choices = self.built[-1][0][1]
        picked = [choices[index] for index in step]
        return picked[0] if isinstance(step, tuple) else picked


@pytest.fixture
def scripted(monkeypatch):
    def install(name, *script):
        prompt = ScriptedPrompt(script)
        monkeypatch.setattr(morvane.cli, name, prompt)
        return prompt
    return install


# print_md


def test_print_md_renders_markdown_on_a_new_console(capsys):
    assert print_md("# Heading\n\nSome **bold** text") is None
    out = capsys.readouterr().out
    assert "Heading" in out and "bold" in out
    assert "#" not in out and "**" not in out


def test_print_md_uses_the_module_console_and_markdown_at_call_time(monkeypatch):
    calls = []

    class Console:
        def __init__(self, *args, **kwargs):
            calls.append(("Console", args, kwargs))

        def print(self, *args, **kwargs):
            calls.append(("print", args, kwargs))

    monkeypatch.setattr(morvane.cli, "Console", Console)
    monkeypatch.setattr(morvane.cli, "Markdown", lambda *args, **kwargs: ("md", args, kwargs))
    print_md(md="text")
    assert calls == [("Console", (), {}), ("print", (("md", ("text",), {}),), {})]


# UserSelect as a dataclass


def test_user_select_fields_and_choices(capsys):
    select = UserSelect(["x", "y"])
    assert [(f.name, f.default) for f in dataclasses.fields(UserSelect)] == [
        ("options", dataclasses.MISSING), ("title", ""), ("desc", ""), ("required", True)]
    assert [(choice.name, choice.data) for choice in select.choices] == [("x", 0), ("y", 1)]
    assert repr(select) == "UserSelect(options=['x', 'y'], title='', desc='', required=True)"
    assert select == UserSelect(["x", "y"]) and select != UserSelect(["x", "y"], required=False)
    assert capsys.readouterr().out == ""


def test_description_is_printed_once_when_built(capsys, scripted):
    scripted("ListPrompt", (1,))
    select = UserSelect(["a", "b"], title="Q", desc="Some *description*")
    printed = capsys.readouterr().out
    assert "Some description" in printed
    assert select.single_select() == 1
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("options", [["only"], []])
def test_one_option_or_none_answers_without_prompting(options, scripted):
    single = scripted("ListPrompt", RuntimeError("must not prompt"))
    multiple = scripted("CheckboxPrompt", RuntimeError("must not prompt"))
    select = UserSelect(options)
    assert select.single_select() == 0
    assert select.multiple_select() == [0]
    assert single.built == [] and multiple.built == []


# Prompting


def test_single_select_passes_title_and_choices_and_returns_the_index(scripted):
    prompt = scripted("ListPrompt", (2,))
    select = UserSelect(["a", "b", "c"], title="Which one?")
    assert select.single_select() == 2
    assert prompt.built == [(("Which one?", select.choices), {})]


def test_multiple_select_returns_indexes_in_prompt_order(scripted):
    prompt = scripted("CheckboxPrompt", [2, 0])
    select = UserSelect(["a", "b", "c"], title="Which ones?")
    assert select.multiple_select() == [2, 0]
    assert prompt.built == [(("Which ones?", select.choices), {})]


def test_empty_required_selection_asks_again(scripted, capsys):
    prompt = scripted("CheckboxPrompt", [], [], [1])
    assert UserSelect(["a", "b"]).multiple_select() == [1]
    assert len(prompt.built) == 3
    assert capsys.readouterr().out.count(EMPTY_SELECTION) == 2


def test_empty_selection_is_accepted_when_not_required(scripted, capsys):
    scripted("CheckboxPrompt", [])
    assert UserSelect(["a", "b"], required=False).multiple_select() == []
    assert capsys.readouterr().out == ""


# Random fallback


def test_single_select_falls_back_to_a_random_index(scripted, warnings_logged, monkeypatch):
    scripted("ListPrompt", RuntimeError("no terminal"))
    draws = []
    monkeypatch.setattr(random, "randint", lambda a, b: draws.append((a, b)) or 1)
    assert UserSelect(["a", "b", "c"]).single_select() == 1
    assert draws == [(0, 2)]
    assert warnings_logged == [
        "Single selector loading error, system made random selection. Options: ['a', 'b', 'c'], exception: no terminal"]


def test_multiple_select_falls_back_to_a_random_sample(scripted, warnings_logged, monkeypatch):
    scripted("CheckboxPrompt", [], ValueError("closed"))
    calls = []
    monkeypatch.setattr(random, "randint", lambda a, b: calls.append(("randint", a, b)) or 2)
    monkeypatch.setattr(random, "sample", lambda population, k: calls.append(("sample", population, k)) or [2, 0])
    assert UserSelect(["a", "b", "c"]).multiple_select() == [2, 0]
    assert calls == [("randint", 1, 3), ("sample", range(0, 3), 2)]
    assert warnings_logged == [
        "Multiple selector loading error, system made random selection. Options: ['a', 'b', 'c'], exception: closed"]


@pytest.mark.parametrize("required", [True, False])
def test_random_answers_stay_in_range(required, scripted, warnings_logged):
    for _ in range(50):
        scripted("ListPrompt", EOFError())
        scripted("CheckboxPrompt", EOFError())
        select = UserSelect(["a", "b", "c"], required=required)
        assert select.single_select() in (0, 1, 2)
        picked = select.multiple_select()
        assert 1 <= len(picked) <= 3 and len(set(picked)) == len(picked) and set(picked) <= {0, 1, 2}
    assert len(warnings_logged) == 100


@pytest.mark.parametrize("method,prompt", [("single_select", "ListPrompt"), ("multiple_select", "CheckboxPrompt")])
def test_interrupts_are_not_absorbed(method, prompt, scripted, warnings_logged):
    scripted(prompt, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        getattr(UserSelect(["a", "b"]), method)()
    assert warnings_logged == []


def test_a_broken_prompt_class_is_absorbed_too(monkeypatch, warnings_logged):
    monkeypatch.setattr(morvane.cli, "ListPrompt", None)
    assert UserSelect(["a", "b"]).single_select() in (0, 1)
    assert warnings_logged[0].endswith("exception: 'NoneType' object is not callable")


# Bad input


@pytest.mark.parametrize("call,error,message", [
    (lambda: print_md(), TypeError, "print_md() missing 1 required positional argument: 'md'"),
    (lambda: print_md("a", "b"), TypeError, "print_md() takes 1 positional argument but 2 were given"),
    (lambda: print_md(md=None), TypeError, "Input data should be a string"),
    (lambda: UserSelect(), TypeError, "missing 1 required positional argument: 'options'"),
    (lambda: UserSelect(5), TypeError, "'int' object is not iterable"),
    (lambda: UserSelect(["a"], colour=1), TypeError, "unexpected keyword argument 'colour'"),
    (lambda: UserSelect.single_select(), TypeError,
     "UserSelect.single_select() missing 1 required positional argument: 'self'"),
    (lambda: UserSelect(["a"]).multiple_select(1), TypeError,
     "UserSelect.multiple_select() takes 1 positional argument but 2 were given"),
    (lambda: UserSelect(["a"]).__post_init__(x=1), TypeError,
     "UserSelect.__post_init__() got an unexpected keyword argument 'x'"),
    (lambda: UserSelect.single_select(object()), AttributeError, "'object' object has no attribute 'options'"),
    (lambda: UserSelect.single_select(UserSelect.__new__(UserSelect)), AttributeError, "options"),
])
def test_bad_input_raises(call, error, message):
    with pytest.raises(error) as caught:
        call()
    if message:
        assert message in str(caught.value)


def test_options_without_length_fail_when_asked(scripted):
    select = UserSelect(iter(["a", "b"]))
    assert [choice.name for choice in select.choices] == ["a", "b"]
    with pytest.raises(TypeError, match="has no len"):
        select.single_select()


# Through a real terminal

SELECT_DRIVER = Path(__file__).parent / "pty" / "select_driver.py"
KEYS = {"down": "\x1b[B", "enter": "\r", "space": " "}


def driver_env():
    # The same interpreter and build as this test run; no cursor-position probing, which a
    # scripted terminal never answers.
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PROMPT_TOOLKIT_NO_CPR="1", TERM="xterm")


def spawn_select(mode, required="required", options=("red", "green", "blue")):
    return Terminal([sys.executable, str(SELECT_DRIVER), mode, required, *options], env=driver_env(),
                    dimensions=(40, 120))


def test_terminal_children_start_without_forking_a_threaded_process():
    # Python 3.12 and newer warn when a process that runs threads forks; here a thread runs, as
    # pytest-xdist's and the test clients' do.
    stop = threading.Event()
    runner = threading.Thread(target=stop.wait)
    runner.start()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            child = Terminal([sys.executable, "-c", "print('ready')"], env=driver_env())
            child.expect("ready")
            child.expect(pexpect.EOF)
            child.close()
    finally:
        stop.set()
        runner.join()
    assert child.exitstatus == 0
    assert [str(warning.message) for warning in caught if "fork" in str(warning.message)] == []


def press(child, *keys):
    child.send("".join(KEYS[key] for key in keys))


def answer_of(child):
    child.expect(r"ANSWER (.*?)\r?\n")
    answer = json.loads(child.match.group(1))
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    return answer


@pytest.mark.parametrize("keys,expected", [
    ((), 0),
    (("down",), 1),
    (("down", "down"), 2),
])
def test_terminal_single_select_with_arrows_and_enter(keys, expected):
    child = spawn_select("single")
    child.expect("Colours")
    child.expect(r"Use ↑ and ↓ to choose")
    press(child, *keys, "enter")
    assert answer_of(child) == expected


@pytest.mark.parametrize("keys,expected", [
    (("space", "down", "down", "space"), [0, 2]),
    (("space", "space", "down", "space"), [1]),
])
def test_terminal_multiple_select_with_space_and_enter(keys, expected):
    child = spawn_select("multiple")
    child.expect(r"Space to select")
    press(child, *keys, "enter")
    assert answer_of(child) == expected


def test_terminal_empty_required_selection_is_refused_in_red_and_asked_again():
    child = spawn_select("multiple")
    child.expect(r"Space to select")
    press(child, "enter")
    child.expect(r"\x1b\[31m" + EMPTY_SELECTION.replace("[", r"\[").replace("(", r"\(").replace(")", r"\)"))
    child.expect(r"Space to select")
    press(child, "down", "space", "enter")
    assert answer_of(child) == [1]


def test_terminal_empty_optional_selection_is_accepted():
    child = spawn_select("multiple", required="optional")
    child.expect(r"Space to select")
    press(child, "enter")
    assert answer_of(child) == []


@pytest.mark.parametrize("mode,prefix", [("single", "Single"), ("multiple", "Multiple")])
def test_without_a_terminal_the_random_fallback_answers(mode, prefix):
    done = subprocess.run([sys.executable, str(SELECT_DRIVER), mode, "required", "red", "green", "blue"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=driver_env(), timeout=60)
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout.split("ANSWER ", 1)[1])
    if mode == "single":
        assert answer in (0, 1, 2)
    else:
        assert 1 <= len(answer) <= 3 and len(set(answer)) == len(answer) and set(answer) <= {0, 1, 2}
    warning = f"{prefix} selector loading error, system made random selection. Options: ['red', 'green', 'blue'], exception: "
    assert done.stderr.count(warning) == 1
    assert done.stderr.count("WARNING") == 1
