"""The README's examples run as pasted and print what the README shows.

The README marks its runnable examples with HTML comments, which a rendered page does not show:
`<!-- example: NAME -->` starts an example (a fresh folder) and `<!-- end of example -->` ends it;
`<!-- file: PATH -->` says that the next code block is that file's text. In an example, a block whose lines start with `$ ` is a shell
session (each command's output is the lines up to the next `$ `), a Python block with `>>> ` is an
interpreter session (run by doctest), and another Python block is a script whose printed lines are
the `# ` comment lines after each `print(...)`.
"""
import doctest
import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import morvane

README = Path(__file__).resolve().parent.parent / "README.md"
SCRIPTS = Path(sysconfig.get_path("scripts"))
BUILD = Path(morvane.__file__).resolve().parent.parent

BLOCK = re.compile(r"^(<!-- (example|file): (.+?) -->\n|<!-- (end) of example -->\n)|^```(\w*)\n(.*?)^```\n",
                   re.M | re.S)


def examples():
    """Each example's name and its steps: ("file", path, text), ("shell" | "doctest" | "script", text)."""
    found, steps, pending_file = {}, None, None
    for match in BLOCK.finditer(README.read_text(encoding="utf-8")):
        if match.group(4) == "end":
            steps = None
            continue
        if match.group(2) == "example":
            steps = found.setdefault(match.group(3), [])
            continue
        if match.group(2) == "file":
            pending_file = match.group(3)
            continue
        if steps is None:
            continue
        language, text = match.group(5), match.group(6)
        if pending_file is not None:
            steps.append(("file", pending_file, text))
            pending_file = None
        elif text.startswith("$ "):
            steps.append(("shell", text))
        elif language == "python" and text.startswith(">>> "):
            steps.append(("doctest", text))
        elif language == "python":
            steps.append(("script", text))
    return found


EXAMPLES = examples()


def environment():
    # The console script and python of this environment, importing this build and the example's modules.
    return {**os.environ, "PATH": f"{SCRIPTS}{os.pathsep}{os.environ['PATH']}",
            "PYTHONPATH": f".{os.pathsep}{BUILD}", "COLUMNS": "200", "NO_COLOR": "1"}


def shell_session(text):
    """(command, expected output) pairs of a `$ ` session."""
    session = []
    for line in text.splitlines():
        if line.startswith("$ "):
            session.append((line[2:], []))
        else:
            session[-1][1].append(line)
    return [(command, "\n".join(output)) for command, output in session]


def printed_lines(script):
    """The output that a script's comments show: the `# ` lines after each line that prints."""
    expected, after_print = [], False
    for line in script.splitlines():
        if line.startswith("#") and after_print:
            expected.append(line[2:] if line.startswith("# ") else line[1:])
        else:
            after_print = line.startswith("print(")
    return "\n".join(expected)


def run_step(step, folder):
    kind = step[0]
    if kind == "file":
        path = folder / step[1]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(step[2], encoding="utf-8")
    elif kind == "shell":
        for command, expected in shell_session(step[1]):
            result = subprocess.run(["bash", "-c", command], cwd=folder, env=environment(), capture_output=True,
                                    text=True, timeout=120)
            assert (result.stdout + result.stderr).rstrip("\n") == expected, command
    elif kind == "script":
        result = subprocess.run([sys.executable, "-c", step[1]], cwd=folder, env=environment(), capture_output=True,
                                text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        assert result.stdout.rstrip("\n") == printed_lines(step[1])
    else:
        # In the example's folder and on its import path, as a user's interpreter started there would be.
        parser = doctest.DocTestParser()
        test = parser.get_doctest(step[1], {}, "README", str(README), 0)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
        previous, saved_path, saved_environ = Path.cwd(), list(sys.path), dict(os.environ)
        os.chdir(folder)
        sys.path.insert(0, str(folder))
        try:
            runner.run(test)
        finally:
            os.chdir(previous)
            sys.path[:] = saved_path
            os.environ.clear()
            os.environ.update(saved_environ)
            for name in [name for name, module in sys.modules.items()
                         if str(getattr(module, "__file__", "") or "").startswith(str(folder))]:
                del sys.modules[name]
        assert runner.tries == len(test.examples) > 0
        assert runner.failures == 0, f"{runner.failures} of the README's interpreter lines printed something else"


def test_the_readme_has_examples():
    assert {"quickstart", "check", "layered"} <= set(EXAMPLES)


@pytest.mark.parametrize("name", sorted(EXAMPLES))
def test_readme_example_runs_as_pasted(name, tmp_path):
    for step in EXAMPLES[name]:
        run_step(step, tmp_path)
