"""Random edit scripts over commented config files, saved through the editor's HTTP API, and the
lines each save changed outside the entries it edited (the drift). Shared by the property test and
benchmarks/edit_drift.py."""
import json
import random
import re
import sys
from pathlib import Path

import yaml

CORPUS = Path(__file__).parent / "edit_corpus"
TOKEN = "X-Morvane-Token"


def read_text(path):
    """A file's text with its line endings as they are (CR LF, LF, or both)."""
    return Path(path).read_bytes().decode("utf-8")


def write_text(path, text):
    Path(path).write_bytes(text.encode("utf-8"))


def corpus_files():
    """Our commented files, and the real-world ones whose root is a mapping with text keys only."""
    real = Path(__file__).parent / "yaml_corpus"
    return sorted(CORPUS.glob("*.y*ml")) + [real / name for name in (
        "app-settings.yaml", "conda-environment.yml", "docker-compose.yaml", "helm-values.yaml",
        "kubernetes-deployment.yaml", "pre-commit-config.yaml", "prometheus-rules.yaml")]


def anything_model():
    from pydantic import ConfigDict

    from morvane import ConfigNode

    class Anything(ConfigNode):
        model_config = ConfigDict(extra="allow")

    return Anything


class Editor:
    """The editor of one file, driven as the page drives it."""

    def __init__(self, model, path, port=8123):
        from fastapi.testclient import TestClient

        app, token = sys.modules["morvane.edit"].create_app(model, path, host="127.0.0.1", port=port)
        self.client = TestClient(app, base_url=f"http://127.0.0.1:{port}", headers={TOKEN: token})
        self.path = Path(path)

    def load(self):
        answer = self.client.get("/edit/file/")
        assert answer.status_code == 200, answer.text
        return answer.json()

    def save(self, loaded, data):
        return self.client.post("/edit/save/", json={"data": data, "base": loaded["data"], "version": loaded["version"]})


# ---------------------------------------------------------------- edit scripts

NEW_SCALARS = ["x", "yes", "two words", "a: b", "#hash", "", "it's", "~", 0, 7, -3, 2.5, 1e-07, True, False, None]
NEW_VALUES = NEW_SCALARS + [{"k": 1, "m": "v"}, ["p", 2], {"deep": {"d": [1, None]}}]


def paths(data, kind, prefix=()):
    """Paths to the values of `kind` ('scalar', 'mapping', 'list') inside data, the root excluded."""
    found = []
    if isinstance(data, dict):
        items = data.items()
    elif isinstance(data, list):
        items = enumerate(data)
    else:
        return found
    for key, value in items:
        path = prefix + (key,)
        if kind == "scalar" and not isinstance(value, (dict, list)):
            found.append(path)
        if kind == "mapping" and isinstance(value, dict):
            found.append(path)
        if kind == "list" and isinstance(value, list):
            found.append(path)
        found += paths(value, kind, path)
    return found


def at(data, path):
    for key in path:
        data = data[key]
    return data


def random_script(rng, data, frozen=(), length=None):
    """A few edits (op, path, value) that apply to `data` one after the other."""
    data = json.loads(json.dumps(data))
    script = []
    for _ in range(length or rng.randint(1, 3)):
        def free(path):
            return not any(path[:len(f)] == f for f in frozen)
        choices = []
        scalars = [p for p in paths(data, "scalar") if free(p)]
        mappings = [p for p in paths(data, "mapping") if free(p)]
        lists = [p for p in paths(data, "list") if free(p)]
        if scalars:
            choices += ["change"] * 3
        if mappings or data:
            choices += ["add key", "remove key", "null section"]
        if lists:
            choices += ["add item", "remove item", "move item"]
        if not choices:
            break
        op = rng.choice(choices)
        if op == "change":
            path, value = rng.choice(scalars), rng.choice(NEW_SCALARS if rng.random() < 0.8 else NEW_VALUES)
        elif op == "add key":
            path, value = rng.choice([()] + mappings), rng.choice(NEW_VALUES)
            path += ("new_%d" % rng.randint(0, 99),)
        elif op == "remove key":
            candidates = [p + (k,) for p in [()] + mappings for k in at(data, p) if free(p + (k,))]
            if not candidates:
                continue
            path, value = rng.choice(candidates), None
        elif op == "null section":
            if not mappings:
                continue
            path, value = rng.choice(mappings), None
        elif op == "add item":
            path = rng.choice(lists)
            path, value = path + (rng.randint(0, len(at(data, path))),), rng.choice(NEW_VALUES)
        elif op == "move item":
            candidates = [p for p in lists if len(at(data, p)) > 1]
            if not candidates:
                continue
            path = rng.choice(candidates)
            size = len(at(data, path))
            path, value = path + (rng.randrange(size),), rng.randrange(size)
        else:
            candidates = [p + (i,) for p in lists for i in range(len(at(data, p)))]
            if not candidates:
                continue
            path, value = rng.choice(candidates), None
        apply_edit(data, (op, path, value))
        script.append((op, path, value))
    return script


def apply_edit(data, edit):
    op, path, value = edit
    parent, last = at(data, path[:-1]), path[-1]
    if op in ("change", "add key", "null section"):
        parent[last] = json.loads(json.dumps(value))
    elif op == "remove key" or op == "remove item":
        del parent[last]
    elif op == "add item":
        parent.insert(last, json.loads(json.dumps(value)))
    elif op == "move item":  # `value` is where the item goes
        parent.insert(value, parent.pop(last))


# ---------------------------------------------------------------- what a save may change

def _comment_line(line):
    return line.strip().startswith("#")


def _key_text(node):
    """A key as the page names it (`on` is true there)."""
    if node.style is not None or node.tag != "tag:yaml.org,2002:bool":
        return node.value
    return str(yaml.safe_load(node.value)).lower()


def _lookup(node, key, lines):
    if isinstance(node, yaml.MappingNode) and not node.flow_style:
        for k, v in node.value:
            if isinstance(k, yaml.ScalarNode) and _key_text(k) == str(key):
                return k.start_mark.line, v
    if isinstance(node, yaml.SequenceNode) and not node.flow_style and isinstance(key, int) and key < len(node.value):
        item = node.value[key]
        return _dash_line(lines, item.start_mark), item
    return None


def _dash_line(lines, mark):
    """The line of an item's dash: the item's own line (`- a: 1`), or a line above it where the dash
    stands alone (`-`, then comment lines, then `a: 1`)."""
    line = mark.line
    if lines[line][:mark.column].strip().endswith("-"):
        return line
    while line > 0 and not lines[line - 1].strip().startswith("-"):
        line -= 1
    return max(line - 1, 0)


def _flow_entry_line(text, path):
    """The last line of the entry before `path`'s place in a flow collection that spans lines (a
    new entry after it gives it a comma), or None."""
    node = yaml.compose(text, Loader=yaml.SafeLoader)
    for key in path[:-1]:
        found = _lookup(node, key, text.splitlines())
        if found is None:
            return None
        node = found[1]
    if not getattr(node, "flow_style", False) or node.start_mark.line == node.end_mark.line or not node.value:
        return None
    entries = node.value
    index = path[-1] if isinstance(node, yaml.SequenceNode) and isinstance(path[-1], int) else len(entries)
    before = entries[min(index, len(entries)) - 1] if index else None
    if isinstance(before, tuple):
        before = before[1]
    return None if before is None else before.end_mark.line


def entry_lines(text, path):
    """Line numbers (0-based) of the entry at `path` in `text`: the comment lines directly above it,
    its key or dash line, and its value. An entry inside a flow collection or an alias is the line of
    the collection's or alias's own entry. None when the path is not in the text."""
    node = yaml.compose(text, Loader=yaml.SafeLoader)
    lines = text.splitlines()
    start = None
    for key in path:
        found = _lookup(node, key, lines)
        if found is None:
            if node is not None and getattr(node, "flow_style", False) and start is not None:
                break  # inside a flow collection: its own line
            return None
        line, value = found
        if value.start_mark.line < line:  # an alias: the anchored node lies above
            start, node = line, None
            break
        start, node = line, value
    if start is None:
        return None
    end = start if node is None else max(start, _node_last_line(node, lines))
    first = start
    while first > 0 and _comment_line(lines[first - 1]):
        first -= 1
    return set(range(first, end + 1))


def _node_last_line(node, lines):
    if isinstance(node, yaml.MappingNode) and node.value and not node.flow_style:
        key, value = node.value[-1]
        if value.start_mark.line < key.start_mark.line:  # an alias: the anchored node lies above
            return key.start_mark.line
        return _node_last_line(value, lines)
    if isinstance(node, yaml.SequenceNode) and node.value and not node.flow_style:
        return _node_last_line(node.value[-1], lines)
    line = node.end_mark.line
    if node.end_mark.column == 0 and line > node.start_mark.line:
        line -= 1
    keep = isinstance(node, yaml.ScalarNode) and node.style in ("|", ">") and node.value.endswith("\n\n")
    while line > node.start_mark.line and not lines[line].strip() and not keep:
        line -= 1
    return line


def _document_end(text):
    node = yaml.compose(text, Loader=yaml.SafeLoader)
    return _node_last_line(node, text.splitlines()) + 1


def _alias_lines(text, path):
    """Lines of the aliases of the anchored scalars at or inside `path`: where such a scalar
    changes or goes, its aliases that keep their value are written out."""
    node = yaml.compose(text, Loader=yaml.SafeLoader)
    lines = text.splitlines()
    for key in path:
        found = _lookup(node, key, lines)
        if found is None:
            return set()
        node = found[1]
    names, seen, stack = set(), set(), [node]
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, yaml.ScalarNode):
            anchor = re.match(r"&(\S+)", text[node.start_mark.index:])
            if anchor:
                names.add(anchor.group(1))
        elif isinstance(node, yaml.MappingNode):
            stack += [v for _, v in node.value]
        elif isinstance(node, yaml.SequenceNode):
            stack += node.value
    if not names:
        return set()
    return {event.start_mark.line for event in yaml.parse(text, Loader=yaml.SafeLoader)
            if isinstance(event, yaml.AliasEvent) and event.anchor in names}


def original_paths(data, script):
    """The script with each path in terms of the original items (an earlier edit may have removed or
    inserted items before it); a path into an item the script added ends at `(new)`."""
    data = json.loads(json.dumps(data))
    shifts = {}  # list path (original) -> original index of each current item, None for new ones
    translated = []
    for op, path, value in script:
        out = []
        for depth, key in enumerate(path):
            container = at(data, path[:depth])
            if isinstance(container, list):
                mapped = shifts.setdefault(tuple(out), list(range(len(container))))
                last = depth == len(path) - 1
                if last and op == "add item":
                    key = next((m for m in mapped[key:] if m is not None), 10 ** 9)
                    mapped.insert(path[-1], None)
                else:
                    key = mapped[key]
                    if last and op == "remove item":
                        mapped.pop(path[-1])
                    if last and op == "move item":
                        mapped.insert(value, mapped.pop(path[-1]))
                    if key is None:
                        out.append("(new)")
                        break
            out.append(key)
        apply_edit(data, (op, path, value))
        translated.append((op, tuple(out), value))
    return translated


def allowed_lines(text, script):
    """The old lines that a script may change, and the old positions where it may insert lines."""
    touched, inserts = set(), set()
    for op, path, _ in script:
        parent = entry_lines(text, path[:-1]) if path[:-1] else None
        target = entry_lines(text, path)
        if op in ("add key", "add item"):
            if not path[:-1]:
                inserts.add(_document_end(text))
            elif parent is not None:
                # a new entry goes after the section's last entry, or between items; an empty or
                # flow section is rewritten on its own line
                inserts.add(max(parent) + 1)
                touched.add(min(k for k in parent if not _comment_line(text.splitlines()[k])))
                # inside a flow collection laid out on lines: before its closing line, and the
                # entry before the new one gains a comma
                comma = _flow_entry_line(text, path)
                if comma is not None:
                    touched.add(comma)
                    inserts.add(max(parent))
                if op == "add item" and target is not None:
                    inserts |= {min(target)}
                    # the item before an insertion; an item that the script added itself has no lines
                    index = path[-1]
                    previous = entry_lines(text, path[:-1] + (index - 1,)) if isinstance(index, int) and index else None
                    if previous:
                        inserts.add(max(previous) + 1)
            continue
        if op == "move item" and target is not None and parent is not None:
            # its lines leave their place and come back anywhere in the list
            touched |= target
            inserts |= parent | {max(parent) + 1}
            continue
        if target is None:
            # inside a value that an earlier edit of the script added or replaced
            for depth in range(len(path) - 1, 0, -1):
                lines = entry_lines(text, path[:depth])
                if lines is not None:
                    touched |= lines
                    inserts |= lines | {max(lines) + 1}
                    break
            continue
        touched |= target | _alias_lines(text, path)
        inserts |= target | {max(target) + 1}
        if op.startswith("remove") and parent is not None:
            # the section may become `{}`/`[]`, and in `- a: 1` the next key moves up to the dash
            touched |= {min(k for k in parent if not _comment_line(text.splitlines()[k])), max(target) + 1}
    return touched, inserts


def drift(before, after, script, data):
    """Lines changed outside the entries the script edits (`data`: what the script started from):
    old lines that no edit owns and that are gone, and new lines that stand where no edit puts any,
    counted on the alignment of the two texts that explains the change best.

    A plain line diff is not enough: it may pair a changed line with an equal line of another entry
    (`admin: true` set in one list item after the item before changed away from it) and then
    report the unchanged lines in between."""
    touched, inserts = allowed_lines(before, original_paths(data, script))
    allowed = touched | inserts
    # a line whose ending changed (LF and CR LF) changed too
    old, new = before.splitlines(True), after.splitlines(True)
    owned_gone = [0]  # old lines before each index that no edit owns and that hold text
    for i, line in enumerate(old):
        owned_gone.append(owned_gone[-1] + (i not in touched and bool(line.strip())))
    added = [0]  # new lines before each index that hold text
    for line in new:
        added.append(added[-1] + bool(line.strip()))

    def cost(i1, j1, i2, j2):
        """Drift between two kept lines (old i1 = new j1, then old i2 = new j2)."""
        gone = owned_gone[i2] - owned_gone[i1 + 1]
        inserted = added[j2] - added[j1 + 1]
        if inserted and not set(range(i1 + 1, i2 + 1)) & allowed:
            gone += inserted
        return gone

    # The least drift over the ways of keeping equal lines in order (the files are small).
    kept = [(-1, -1)] + [(i, j) for i, line in enumerate(old) if line.strip()
                         for j, other in enumerate(new) if other == line] + [(len(old), len(new))]
    best = [0] + [None] * (len(kept) - 1)
    for b in range(1, len(kept)):
        i2, j2 = kept[b]
        best[b] = min(best[a] + cost(*kept[a], i2, j2) for a in range(b)
                      if best[a] is not None and kept[a][0] < i2 and kept[a][1] < j2)
    return best[-1]


def lost_comments(before, after, script):
    """Comment lines of entries the script does not delete that are missing after the save."""
    deleted = set()
    for op, path, _ in script:
        if op in ("remove key", "remove item", "null section", "change", "add key"):
            lines = entry_lines(before, path)
            if lines is not None and op != "add key":
                deleted |= lines
    remaining = after.splitlines()
    return [line for i, line in enumerate(before.splitlines())
            if _comment_line(line) and i not in deleted and line not in remaining]


def run_scripts(seed, runs, tmp, port=8123):
    """Runs `runs` random scripts (one per file and run); returns (saves, drift, problems)."""
    rng = random.Random(seed)
    model = anything_model()
    saves = total = 0
    problems = []
    for n in range(runs):
        source = rng.choice(corpus_files())
        text = read_text(source)
        path = Path(tmp) / ("run-%d%s" % (n, source.suffix))
        write_text(path, text)
        editor = Editor(model, path, port)
        loaded = editor.load()
        if not isinstance(loaded["data"], dict):
            continue  # the editor edits mappings
        frozen = FROZEN.get(source.name, ())
        script = random_script(rng, loaded["data"], frozen)
        data = json.loads(json.dumps(loaded["data"]))
        for edit in script:
            apply_edit(data, edit)
        answer = editor.save(loaded, data)
        if answer.status_code != 200:
            problems.append((source.name, script, answer.text))
            continue
        saves += 1
        after = read_text(path)
        yaml.safe_load(after)
        if editor.load()["data"] != data:  # the editor's reading: yaml.safe_load, shown as JSON
            problems.append((source.name, script, "reads back as other data"))
        total += drift(text, after, script, loaded["data"])
        lost = lost_comments(text, after, original_paths(loaded["data"], script))
        if lost:
            problems.append((source.name, script, "lost comments %r" % lost))
    return saves, total, problems


# Values that an alias elsewhere shares: changing them would change the alias's value too.
# Keys that a merge key brings in can be set over but not removed in place.
FROZEN = {"settings.yaml": (("retry",),),
          "shapes.yaml": (("base",), ("service", "timeout"), ("service", "retries"))}
