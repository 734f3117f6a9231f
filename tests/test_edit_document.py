"""Saves of `morvane edit` change only what the user changed: every other byte of the file stays."""
import json
from pathlib import Path

import pytest
import yaml

pytest.importorskip("ruamel.yaml")

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import edit_drift  # noqa: E402

pytestmark = pytest.mark.usefixtures("edit_module")

SETTINGS = (edit_drift.CORPUS / "settings.yaml").read_text(encoding="utf-8")
SMALL = (edit_drift.CORPUS / "small.yaml").read_text(encoding="utf-8")


@pytest.fixture(scope="module")
def model():
    return edit_drift.anything_model()


@pytest.fixture
def save(tmp_path, model):
    """save(text, change) saves `change(data)` over a file holding `text`; returns the new text."""

    def run(text, change, status=200):
        path = tmp_path / "settings.yaml"
        edit_drift.write_text(path, text)
        editor = edit_drift.Editor(model, path)
        loaded = editor.load()
        data = json.loads(json.dumps(loaded["data"]))
        change(data)
        answer = editor.save(loaded, data)
        assert answer.status_code == status, answer.text
        saved = edit_drift.read_text(path)
        assert editor.load()["data"] == (data if status == 200 else loaded["data"])
        return saved
    return run


def removed(text, *parts):
    for part in parts:
        assert part in text
        text = text.replace(part, "", 1)
    return text


def replaced(text, *pairs):
    for old, new in pairs:
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    return text


CASES = {
    # an end-of-line comment after an anchor, and the spaces before `~   # stdout`, stay
    "no change": (SETTINGS, lambda d: None, SETTINGS),
    "scalar keeps its comment's column": (
        SETTINGS, lambda d: d["server"].update(port=80),
        replaced(SETTINGS, ("port: 8080            #", "port: 80              #"))),
    "boolean keeps the file's spelling": (
        SETTINGS, lambda d: (d.update(debug=True), d["features"].update(new_parser=False, dedupe=True),
                   d["audit"].update(enabled=True)),
        replaced(SETTINGS, ("debug: no", "debug: yes"), ("new_parser: on", "new_parser: off"),
                 ("dedupe: off", "dedupe: on"), ("  enabled: no\n  keep_days", "  enabled: yes\n  keep_days"))),
    "quoted text keeps its quotes": (
        SETTINGS, lambda d: (d.update(environment="prod"), d["server"]["tls"].update(cert="/etc/it's")),
        replaced(SETTINGS, ('environment: "staging"', 'environment: "prod"'),
                 ("cert: '/etc/ingest/tls/cert.pem'", "cert: '/etc/it''s'"))),
    "literal block stays literal": (
        SETTINGS, lambda d: d["nightly"].update(script="ingest compact\ningest report\n"),
        replaced(SETTINGS, ("    ingest compact --all\n    ingest verify --since yesterday\n"
                            "    # the report goes to the ops channel\n    ingest report\n",
                            "    ingest compact\n    ingest report\n"))),
    # the other items keep `enabled: yes`
    "item removed": (
        SETTINGS, lambda d: d["sources"].pop(1),
        removed(SETTINGS, "\n  - name: returns\n    url: https://feed.example.com/returns\n"
                          "    enabled: no           # back in March\n    format: csv\n    tags: []\n")),
    # its comment goes with it; the next section's header stays
    "last item removed": (
        SETTINGS, lambda d: d["sources"].pop(),
        removed(SETTINGS, "\n  # partner uploads land here\n  - name: uploads\n    url: sftp://uploads.example.com/in\n"
                          "    enabled: yes\n    format: \"csv\"\n    retry: *r\n")),
    "key removed with its comment": (
        SETTINGS, lambda d: d["server"].pop("keepalive"),
        removed(SETTINGS, "  # seconds before an idle connection is closed\n  keepalive: 75\n")),
    "section set to null": (
        SETTINGS, lambda d: d.update(cache=None),
        replaced(SETTINGS, ("cache:\n  backend: memory\n  size_mb: 256\n  ttl: 300              # seconds\n"
                            "  eviction: lru\n", "cache: ~\n"))),
    "anchored section set to null keeps its comment": (
        SETTINGS, lambda d: (d.update(retry=None), d["sources"][2].update(retry=None)),
        replaced(SETTINGS, ("retry: &r   # shared\n  attempts: 5\n  backoff: 1.5          # multiplier\n  max_delay: 30\n",
                            "retry: &r ~ # shared\n"), ("    retry: *r\n", "    retry: ~\n"))),
    # before `# Cache (...)` and `# end of file`, which belong to what follows
    "item appended": (
        SETTINGS, lambda d: d["sources"].append({"name": "new", "url": "x", "enabled": True}),
        replaced(SETTINGS, ("    retry: *r\n", "    retry: *r\n  - name: new\n    url: x\n    enabled: yes\n"))),
    "key appended": (
        SETTINGS, lambda d: (d.update(owner="me"), d["cache"].update(shards=[1, 2], labels={"tier": "yes"})),
        replaced(SETTINGS, ("  sink: ~\n", "  sink: ~\nowner: me\n"),
                 ("  eviction: lru\n", "  eviction: lru\n  shards:\n    - 1\n    - 2\n  labels:\n    tier: 'yes'\n"))),
    "flow list": (
        SETTINGS, lambda d: (d["features"]["regions"].append("ap-south-1"), d["notify"].update(quiet_hours=[23, 7])),
        replaced(SETTINGS, ("[eu-west-1, us-east-1]", "[eu-west-1, us-east-1, ap-south-1]"),
                 ("[22, 7]", "[23, 7]"))),
    "section emptied": (
        SETTINGS, lambda d: d["limits"].update(acme={}),
        replaced(SETTINGS, ("  acme:\n    rps: 500\n    burst: 1000           # signed in May\n", "  acme: {}\n"))),
    "null becomes a section": (
        SETTINGS, lambda d: d.update(log_file={"path": "/var/log/ingest.log"}),
        replaced(SETTINGS, ("log_file: ~   # stdout\n", "log_file:   # stdout\n  path: /var/log/ingest.log\n"))),
    # the alias alone gets a value of its own
    "aliased value changed where the alias is": (
        SETTINGS, lambda d: d["sources"][2]["retry"].update(attempts=1),
        replaced(SETTINGS, ("    retry: *r\n", "    retry:\n      attempts: 1\n      backoff: 1.5\n      max_delay: 30\n"))),
    "items reordered take their comments along": (
        SETTINGS, lambda d: d["sources"].insert(0, d["sources"].pop(1)),
        replaced(SETTINGS, ("  # the primary feed\n  - name: orders\n    url: https://feed.example.com/orders\n"
                            "    enabled: yes\n    format: json\n    tags: [billing, hot]\n\n"
                            "  - name: returns\n    url: https://feed.example.com/returns\n"
                            "    enabled: no           # back in March\n    format: csv\n    tags: []\n",
                            "  - name: returns\n    url: https://feed.example.com/returns\n"
                            "    enabled: no           # back in March\n    format: csv\n    tags: []\n\n"
                            "  # the primary feed\n  - name: orders\n    url: https://feed.example.com/orders\n"
                            "    enabled: yes\n    format: json\n    tags: [billing, hot]\n"))),
    "first key of an item removed": (
        SETTINGS, lambda d: d["sources"][0].pop("name"),
        replaced(SETTINGS, ("  - name: orders\n    url:", "  - url:"))),
    "True keeps its case, an inserted item goes before the comments of the one it precedes": (
        SMALL, lambda d: (d.update(enabled=False), d["items"].insert(1, {"name": "c"})),
        replaced(SMALL, ("enabled: True", "enabled: False"), ("  on: yes\n- name: b", "  on: yes\n- name: c\n- name: b"))),
}


# Each fault that saves had, alone in a small file.
FAULTS = {
    "end-of-line comment after an anchor moved": (
        "retry: &r   # shared\n  attempts: 5\nupload: *r\nname: a\n",
        lambda d: d.update(name="b"),
        "retry: &r   # shared\n  attempts: 5\nupload: *r\nname: b\n"),
    "a longer value keeps a space before its comment (without it the comment is part of the text)": (
        "name: a # who\nport: 1\n", lambda d: d.update(name="a much longer name"),
        "name: a much longer name # who\nport: 1\n"),
    "spaces taken before a null's comment": (
        "log_file: ~   # stdout\nname: a\n", lambda d: d.update(name="b"), "log_file: ~   # stdout\nname: b\n"),
    "untouched items respelled when one is removed": (
        "sources:\n- name: a\n  enabled: yes\n- name: b\n  enabled: true\n- name: c\n  enabled: no\n",
        lambda d: d["sources"].pop(0),
        "sources:\n- name: b\n  enabled: true\n- name: c\n  enabled: no\n"),
    "null section took the next section's header": (
        "cache:\n  size: 1\n# Paths\npaths:\n  data: /x\n", lambda d: d.update(cache=None),
        "cache: null\n# Paths\npaths:\n  data: /x\n"),
    "last item removed kept its comment and took the next header": (
        "items:\n- a\n# the last one\n- b\n# Cache (in memory)\ncache: 1\n", lambda d: d["items"].pop(),
        "items:\n- a\n# Cache (in memory)\ncache: 1\n"),
    "appended item and key landed below the comments of what follows": (
        "items:\n- a\n\n# Cache (in memory)\ncache:\n  size: 1\n\n# end of file\n",
        lambda d: (d["items"].append("b"), d["cache"].update(ttl=5)),
        "items:\n- a\n- b\n\n# Cache (in memory)\ncache:\n  size: 1\n  ttl: 5\n\n# end of file\n"),
    "changed boolean lost the file's spelling": (
        "debug: no\nverbose: yes\n", lambda d: d.update(debug=True), "debug: yes\nverbose: yes\n"),
}


LONE_DASHES = "items:\n-\n  # c\n  a: 1\n-   \n  a: 2\nx: 1\n"
FLOW = "tags: [\n  a,   # first\n  b\n]\nm: {\n  k: 1,   # one\n  l: 2\n}\n"
MERGE = "base: &b\n  t: 1\ns:\n  <<: *b\n  n: 1\nl:\n- 1\n# keep\n- 2\n- 3\n"
MIXED = "# two systems\r\na: 1\nb:\r\n  c: 2\n  d: 3\r\n"

# The file's own shapes, each kept by a save that edits something else or next to it.
SHAPES = {
    "an item whose dash stands alone keeps its lines; one edited keeps its trailing space": (
        LONE_DASHES, lambda d: (d.update(x=2), d["items"][1].update(a=5)),
        replaced(LONE_DASHES, ("x: 1", "x: 2"), ("a: 2", "a: 5"))),
    "an item whose dash stands alone removed with its lines": (
        LONE_DASHES, lambda d: d["items"].pop(0), replaced(LONE_DASHES, ("-\n  # c\n  a: 1\n", ""))),
    "a key after a kept block scalar goes before the trailing comment": (
        "a: |+\n  text\n\n# trailing\n", lambda d: d.update(b=1), "a: |+\n  text\n\nb: 1\n# trailing\n"),
    # an anchored mapping changed with its alias goes through the round-trip tree
    "a kept block scalar at the end gets no document end marker": (
        "b: &x\n  k: 1\nc: *x\na: |+\n  text\n\n", lambda d: (d["b"].update(k=2), d["c"].update(k=2)),
        "b: &x\n  k: 2\nc: *x\na: |+\n  text\n\n"),
    "the last key removed keeps the comments around it": (
        "# head\n\nname: demo   # n\n# the end\n", lambda d: d.pop("name"), "# head\n\n{}\n# the end\n"),
    "entries added to multi-line flow collections go on lines of their own": (
        FLOW, lambda d: (d["tags"].append("c"), d["tags"].insert(1, "x"), d["m"].update(n=3)),
        "tags: [\n  a,   # first\n  x,\n  b,\n  c\n]\nm: {\n  k: 1,   # one\n  l: 2,\n  n: 3\n}\n"),
    "entries removed from multi-line flow collections take their lines": (
        FLOW, lambda d: (d["tags"].pop(0), d["m"].pop("l")), "tags: [\n  b\n]\nm: {\n  k: 1   # one\n}\n"),
    "one-line flow collections stay on their line": (
        "t: [a, b, c]   # three\n", lambda d: (d["t"].pop(1), d["t"].append("z")), "t: [a, c, z]   # three\n"),
    "a reorder keeps the header, the directive and the markers": (
        "# top\n%YAML 1.1\n---\nl:\n- 1\n- 2\n...\n# after\n", lambda d: d["l"].reverse(),
        "# top\n%YAML 1.1\n---\nl:\n- 2\n- 1\n...\n# after\n"),
    "items swapped and one edited keep their comments": (
        "l:\n# one\n- a: 1\n  b: x\n# two\n- a: 2\n  b: y\n", lambda d: d.update(l=[{"a": 2, "b": "y"}, {"a": 1, "b": "z"}]),
        "l:\n# two\n- a: 2\n  b: y\n# one\n- a: 1\n  b: z\n"),
    "items moved in a flow list laid out on lines trade places; commas and comments stay": (
        FLOW, lambda d: d["tags"].reverse(), replaced(FLOW, ("  a,   # first\n  b\n", "  b,   # first\n  a\n"))),
    "items moved, and a list inside one of them moved too": (
        "l:\n# one\n- n: 1\n  s:\n  - a\n  - b\n# two\n- n: 2\n",
        lambda d: (d["l"].reverse(), d["l"][1]["s"].reverse()),
        "l:\n# two\n- n: 2\n# one\n- n: 1\n  s:\n  - b\n  - a\n"),
    "an anchored scalar edited in place": (
        "a: &x 1   # one\nb: 2\n", lambda d: d.update(a=5), "a: &x 5   # one\nb: 2\n"),
    "an anchored scalar changed alone: its alias keeps the old value, the comments stay once": (
        "a: &x 1\n\n# c\nb: *x\nc: 2\n", lambda d: d.update(a=5), "a: &x 5\n\n# c\nb: 1\nc: 2\n"),
    "an anchored scalar removed: its alias gets the old value's text": (
        "a: &x 1   # one\nb: *x\nl:\n- *x\n- 2\n", lambda d: (d.pop("a"), d["l"].pop()), "b: 1\nl:\n- 1\n"),
    "an anchored scalar changed with its alias": (
        "a: &x 1\nb: *x\nc: 2\n", lambda d: d.update(a=5, b=5), "a: &x 5\nb: *x\nc: 2\n"),
    "a mapping with a merge key edited while an item goes elsewhere": (
        MERGE, lambda d: (d["s"].update(n=2), d["l"].pop(0)), replaced(MERGE, ("n: 1", "n: 2"), ("- 1\n", ""))),
    "a key that a merge brings in is set over in the mapping": (
        MERGE, lambda d: d["s"].update(t=5), replaced(MERGE, ("  n: 1\n", "  n: 1\n  t: 5\n"))),
    "each line keeps its own ending": (
        MIXED, lambda d: (d["b"].update(d=4, e=5), d.update(a=2)),
        "# two systems\r\na: 2\nb:\r\n  c: 2\n  d: 4\r\n  e: 5\r\n"),
    "a file with both endings saved unchanged": (MIXED, lambda d: None, MIXED),
}


@pytest.mark.parametrize("text, change, expected", SHAPES.values(), ids=list(SHAPES))
def test_a_save_keeps_the_files_shapes(save, text, change, expected):
    assert save(text, change) == expected


@pytest.mark.parametrize("text, change, expected", FAULTS.values(), ids=list(FAULTS))
def test_known_faults(save, text, change, expected):
    assert save(text, change) == expected


@pytest.mark.parametrize("text, change, expected", CASES.values(), ids=list(CASES))
def test_a_save_changes_only_the_changed_entries(save, text, change, expected):
    assert save(text, change) == expected


def test_the_hand_written_settings_file_is_realistic():
    assert len(SETTINGS.splitlines()) == 118
    assert yaml.safe_load(SETTINGS)["sources"][2]["retry"] == yaml.safe_load(SETTINGS)["retry"]


def test_changing_an_anchored_value_that_an_alias_shares_is_refused(save):
    assert save(SETTINGS, lambda d: d["retry"].update(attempts=1), status=422) == SETTINGS


@pytest.mark.parametrize("source", edit_drift.corpus_files(), ids=lambda p: p.name)
def test_a_save_without_changes_writes_the_same_bytes(save, source):
    text = edit_drift.read_text(source)
    assert save(text, lambda d: None) == text


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(source=st.sampled_from(edit_drift.corpus_files()), rng=st.randoms(use_true_random=False))
def test_random_edit_scripts_change_nothing_outside_their_entries(tmp_path, model, source, rng):
    text = edit_drift.read_text(source)
    path = tmp_path / ("edited" + source.suffix)
    edit_drift.write_text(path, text)
    editor = edit_drift.Editor(model, path)
    loaded = editor.load()
    script = edit_drift.random_script(rng, loaded["data"], edit_drift.FROZEN.get(source.name, ()))
    data = json.loads(json.dumps(loaded["data"]))
    for edit in script:
        edit_drift.apply_edit(data, edit)
    answer = editor.save(loaded, data)
    assert answer.status_code == 200, answer.text
    after = edit_drift.read_text(path)
    yaml.safe_load(after)
    assert editor.load()["data"] == data
    assert edit_drift.drift(text, after, script, loaded["data"]) == 0
    assert edit_drift.lost_comments(text, after, edit_drift.original_paths(loaded["data"], script)) == []


USERS = "users:\n  - name: ann\n    admin: true\n  - name: bob\n    admin: false\nlevel: 3\n"
USERS_DATA = yaml.safe_load(USERS)


@pytest.mark.parametrize("after, script, expected", [
    # the second item takes the first's old value: no line in between changed
    (USERS.replace("true", "it's").replace("false", "true"),
     [("change", ("users", 1, "admin"), True), ("change", ("users", 0, "admin"), "it's")], 0),
    (USERS.replace("true", "false").replace("bob", "-3"),
     [("change", ("users", 0, "admin"), False), ("change", ("users", 1, "name"), -3)], 0),
    (USERS.replace("level: 3", "level: 4"), [("change", ("users", 0, "admin"), True)], 2),  # gone and added
    (USERS.replace("  - name: bob", "  # note\n  - name: bob"), [("change", ("level",), 3)], 1),
    (USERS.replace("    admin: false\n", ""), [("change", ("users", 0, "admin"), True)], 1),
])
def test_drift_counts_only_lines_no_edit_explains(after, script, expected):
    assert edit_drift.drift(USERS, after, script, USERS_DATA) == expected


def test_changes_the_text_cannot_take_go_through_the_round_trip_tree(save, tmp_path, model):
    # a key added to a document that is one flow mapping
    assert save("{a: 1, b: 2}\n", lambda d: d.update(c=3)) == "{a: 1, b: 2, c: 3}\n"
    # a document that is a list still loads, with no warning made up for it
    path = tmp_path / "list.yaml"
    path.write_text("- a\n- b\n")
    loaded = edit_drift.Editor(model, path).load()
    assert loaded["data"] == ["a", "b"] and loaded["problem"] is None


def test_new_keys_take_the_dumper_s_form(save):
    """A key too long or too short for a simple key goes after "? ", as yaml.safe_dump writes it."""
    keys = {"k" * 130: 1, "": 2, "short": "x" * 130}
    expected = yaml.safe_dump(keys, sort_keys=False, allow_unicode=True, default_flow_style=False, width=4096)
    assert save("name: a\n", lambda d: d.update(keys)) == "name: a\n" + expected


def test_new_values_are_typed_as_the_application_s_pyyaml_reads_them(save, monkeypatch):
    """Under an application's own resolver a text it would read as another type is quoted."""
    import re

    resolvers = {key: list(value) for key, value in yaml.SafeLoader.yaml_implicit_resolvers.items()}
    resolvers.setdefault("$", []).append(("!env", re.compile(r"^\$\{[^}]+\}$")))
    constructors = {**yaml.SafeLoader.yaml_constructors, "!env": lambda loader, node: "expanded"}
    monkeypatch.setattr(yaml.SafeLoader, "yaml_implicit_resolvers", resolvers)
    monkeypatch.setattr(yaml.SafeLoader, "yaml_constructors", constructors)
    assert save("name: a\n", lambda d: d.update(name="${HOST}", host="${HOST}")) == "name: '${HOST}'\nhost: '${HOST}'\n"


# ---------------------------------------------------------------- values an anchor shares

def set_at(data, path, value):
    for step in path[:-1]:
        data = data[step]
    data[path[-1]] = value


@pytest.mark.parametrize("place, copies, expected", [
    ("text", "every", "text: &a bye    # greeting\nitems:\n- name: *a\nother: 1\n"),
    ("text", "this", "text: &a bye    # greeting\nitems:\n- name: hello\nother: 1\n"),
    ("items.0.name", "every", "text: &a bye    # greeting\nitems:\n- name: *a\nother: 1\n"),
    ("items.0.name", "this", "text: &a hello  # greeting\nitems:\n- name: bye\nother: 1\n"),
])
def test_a_scalar_an_anchor_shares_is_saved_for_every_copy_or_this_copy_only(save, tmp_path, model, place, copies, expected):
    text = "text: &a hello  # greeting\nitems:\n- name: *a\nother: 1\n"
    path = tmp_path / "anchors.yaml"
    path.write_text(text, encoding="utf-8")
    choice = edit_drift.Editor(model, path).load()["anchors"][place]
    assert choice == {"copies": [["text"], ["items", 0, "name"]], "every_copy": None, "this_copy": None}
    here = next(copy for copy in choice["copies"] if ".".join(map(str, copy)) == place)
    # As the page sends it: every copy takes the new value, or this place alone does.
    edit = lambda d: [set_at(d, copy, "bye") for copy in (choice["copies"] if copies == "every" else [here])]
    assert save(text, edit) == expected


MERGED = "base: &b\n  k: 1\n  j: 2\nsvc:\n  <<: *b\n  j: 5\n"
SECTION = "a: &x\n  k: 1\nb: *x\n"
BLOCK = "a: &x |\n  line\nb: *x\n"


@pytest.mark.parametrize("text, place, every_copy, this_copy", [
    # an offered choice gives the saved text, one not offered the reason the page shows
    (MERGED, "base.k", "a merge key (<<) brings this value into another section", "a merge key (<<)"),
    (MERGED, "svc.k", "a merge key (<<)", "base: &b\n  k: 1\n  j: 2\nsvc:\n  <<: *b\n  j: 5\n  k: new\n"),
    (SECTION, "a.k", "the file writes the section a once, through a YAML anchor", "the file writes the section a once"),
    (SECTION, "b.k", "the section a", "a: &x\n  k: 1\nb:\n  k: new\n"),
    (BLOCK, "a", "a: &x new\nb: *x\n", "written with a tag or over several lines"),
    (BLOCK, "b", "a: &x new\nb: *x\n", "a: &x |\n  line\nb: new\n"),
])
def test_each_choice_is_offered_only_where_the_file_takes_it_in_place(save, tmp_path, model, text, place, every_copy, this_copy):
    path = tmp_path / "anchors.yaml"
    path.write_text(text, encoding="utf-8")
    choice = edit_drift.Editor(model, path).load()["anchors"][place]
    here = next(copy for copy in choice["copies"] if ".".join(map(str, copy)) == place)
    for offered, outcome, changed in [(choice["every_copy"], every_copy, choice["copies"]), (choice["this_copy"], this_copy, [here])]:
        if offered is None:
            assert save(text, lambda d: [set_at(d, copy, "new") for copy in changed]) == outcome
        else:
            assert outcome in offered
