"""ConfigNode.model_dump_yaml, model_dump_mock_yaml and _add_comment_in_yaml: plain and commented YAML."""
import enum
import json
import re
import typing
from typing import Dict, List, Literal, Optional, Union

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pydantic import ConfigDict, Field

from morvane import ConfigLeaf, ConfigNode
from morvane.utils import convert_text_to_comment


def safe_dump(node, indent=2, **dump_args):
    return yaml.dump(json.loads(node.model_dump_json(**dump_args)), Dumper=yaml.SafeDumper, indent=indent,
                     sort_keys=False, allow_unicode=True, default_flow_style=False)


def place_by_text(node, text, base, indent):
    """The regular-expression placement over the text that the structural placement replaces; they agree
    wherever the text algorithm is sound (keys found only where they belong, one-line values)."""
    for name, info in type(node).model_fields.items():
        traces = list(base) + ([] if node.__pydantic_root_model__ else [name])
        value = getattr(node, name)
        if not isinstance(value, ConfigNode):
            continue
        text = place_by_text(value, text, traces, indent)
        comment = value.get_comment()
        if not comment:
            continue
        if getattr(info.annotation, "__origin__", None) == typing.Union and info.discriminator is not None:
            traces = traces + [info.discriminator]
        block = convert_text_to_comment(comment_text=comment, indent=indent, indent_level=len(traces) - 1)
        if len(traces) == 1:
            pattern, template = "\n" + traces[0] + ":", lambda m: "\n" + block + m.group(0)
        else:
            pattern = "(" + r":\s[\s\S]*?".join(traces[:-1]) + r":\s[\s\S]*?)([ \t\f\r]+)(" + traces[-1] + ":.*)"
            template = lambda m: m.group(1) + "\n" + block + "\n" + m.group(2) + m.group(3)  # noqa: E731
        text = re.sub(pattern, template, "\n" + text).strip()
    return text


def text_algorithm(node, indent=2):
    """model_dump_yaml(comment=True) with the text placement."""
    text = safe_dump(node, indent)
    if node.doc:
        text = convert_text_to_comment(comment_text=node.doc, indent=0, indent_level=0) + "\n" + text
    return re.sub("\n\n\n+", "\n\n", place_by_text(node, text.replace("\n", "\n\n"), [], indent))


# ---- the worked example ----------------------------------------------------------------------

class Host(ConfigLeaf):
    """Where to listen."""

    root: str


class Server(ConfigNode):
    """Network settings."""

    host: Host = Host("any")
    port: int = 80


class Disk(ConfigNode):
    """Files on disk."""

    kind: Literal["disk"] = "disk"
    path: str = "/var/data"


class Memory(ConfigNode):
    """Kept in memory."""

    kind: Literal["memory"] = "memory"


class Worker(ConfigNode):
    id: int


class AppConfig(ConfigNode):
    """Demo application."""

    name: str = "demo"
    server: Server = Server()
    storage: Union[Disk, Memory] = Field(Disk(), discriminator="kind")
    workers: List[Worker] = [Worker(id=1), Worker(id=2)]


WORKED_EXAMPLE = "\n".join([
    "# Demo application.", "", "name: demo", "", "# Server", "# Network settings.", "server:", "", "  # Host",
    "  # Where to listen.", "  host: any", "", "  port: 80", "", "storage:", "", "  # Disk", "  # Files on disk.",
    "  kind: disk", "", "  path: /var/data", "", "workers:", "", "- id: 1", "", "- id: 2",
])


def test_worked_example():
    assert AppConfig().model_dump_yaml() == safe_dump(AppConfig())
    assert AppConfig().model_dump_yaml(comment=True) == WORKED_EXAMPLE
    assert text_algorithm(AppConfig()) == WORKED_EXAMPLE


# ---- the layout, case by case ----------------------------------------------------------------

class Plain(ConfigNode):
    a: int = 1
    b: str = "x"


class DocumentedPlain(Plain):
    """  First line.\\n stays

        Second line, indented in the source.
    """


class Untitled(ConfigNode):
    v: int = 1


class Titled(ConfigNode):
    """Body."""

    model_config = ConfigDict(title="Custom title")
    v: int = 1


class Odd(ConfigNode):
    r"""Back\slash \g<0> \1 # hash"""

    v: int = 1


class Holder(ConfigNode):
    first: Untitled = Untitled()
    many: List[Untitled] = [Untitled()]
    mapping: Dict[str, Untitled] = {"k": Untitled()}
    nothing: Optional[Untitled] = None
    either: Union[Titled, Odd] = Odd()


class TitledHolder(ConfigNode):
    titled: Titled = Titled()


class Deep(ConfigNode):
    """Deep."""

    inner: Untitled = Untitled()


class Middle(ConfigNode):
    deep: Deep = Deep()


class Outer(ConfigNode):
    middle: Middle = Middle()


class Numbered(ConfigNode):
    table: Dict[int, str] = {1: "one", 20: "twenty"}


class ServerLeaf(ConfigLeaf):
    """A leaf whose value is a node."""

    root: Server


class LeafHolder(ConfigNode):
    server: ServerLeaf = ServerLeaf(Server())


QuotedKeys = type(ConfigNode)("QuotedKeys", (ConfigNode,), {
    "__module__": __name__, "__annotations__": {"on": Untitled, "k" * 130: Untitled},
    "on": Untitled(), "k" * 130: Untitled()})


@pytest.mark.parametrize("node,indent,expected", [
    pytest.param(Plain(), 2, "a: 1\n\nb: x\n\n", id="plain fields only: every line then an empty line"),
    pytest.param(DocumentedPlain(), 2, "# First line.\\n stays\n\n# \n\n# Second line, indented in the source.\n\n"
                                       "a: 1\n\nb: x\n\n", id="documentation as a header"),
    pytest.param(Holder(), 2, "# Untitled\nfirst:\n\n  v: 1\n\nmany:\n\n- v: 1\n\nmapping:\n\n  k:\n\n    v: 1\n\n"
                              "nothing: null\n\n# Odd\n# Back\\slash \\g<0> \\1 # hash\neither:\n\n  v: 1",
                 id="class name without title; lists, mappings and None get nothing; plain union on its own key"),
    pytest.param(TitledHolder(), 2, "# Custom title\n# Body.\ntitled:\n\n  v: 1", id="configured title"),
    pytest.param(Outer(), 4, "# Middle\nmiddle:\n\n    # Deep\n    # Deep.\n    deep:\n\n        # Untitled\n"
                             "        inner:\n\n            v: 1",
                 id="indent 4 at depth 2"),
    pytest.param(Numbered(), 2, "table:\n\n  '1': one\n\n  '20': twenty\n\n", id="non-string keys as strings"),
    pytest.param(LeafHolder(), 2, "# Server\n# Network settings.\n# ServerLeaf\n# A leaf whose value is a node.\n"
                                  "server:\n\n  # Host\n  # Where to listen.\n  host: any\n\n  port: 80",
                 id="leaf holding a node: the inner comment first, then the leaf's, both above the key"),
    pytest.param(QuotedKeys(), 2, "# Untitled\n'on':\n\n  v: 1\n\n# Untitled\n? " + "k" * 130 + "\n\n: v: 1",
                 id="quoted key and complex key"),
])
def test_commented_layout(node, indent, expected):
    assert node.model_dump_yaml(comment=True, indent=indent) == expected
    assert yaml.safe_load(expected) == yaml.safe_load(node.model_dump_yaml(indent=indent))


def test_root_leaf_holding_a_node_places_the_inner_comments():
    # No key stands for the leaf's value, so the value's own comment has nowhere to go.
    assert ServerLeaf(Server()).model_dump_yaml(comment=True) == \
        "# A leaf whose value is a node.\n\n# Host\n# Where to listen.\nhost: any\n\nport: 80"


class InnerDoc(ConfigNode):
    """Inner doc."""

    x: int = 1


class WrapLeaf(ConfigLeaf):
    """Wrap doc."""

    root: InnerDoc


class MidWrap(ConfigNode):
    w: WrapLeaf = WrapLeaf(InnerDoc())


class RootWrap(ConfigNode):
    m: MidWrap = MidWrap()


@pytest.mark.parametrize("node,between", [(MidWrap(), "\n"), (RootWrap(), "\n\n")], ids=["top level", "one level down"])
def test_stacked_blocks_of_one_key_are_spaced_as_the_template_spaces_them(node, between):
    # The nested template starts each block with a line feed of its own; the top-level one does not.
    text = node.model_dump_yaml(comment=True)
    assert "# Inner doc." + between + " " * (len(between) - 1) * 2 + "# WrapLeaf" in text
    assert text == text_algorithm(node)


def test_comments_dropped_with_their_keys():
    assert AppConfig().model_dump_yaml(comment=True, exclude={"server"}) == \
        "# Demo application.\n\nname: demo\n\nstorage:\n\n  # Disk\n  # Files on disk.\n  kind: disk\n\n" \
        "  path: /var/data\n\nworkers:\n\n- id: 1\n\n- id: 2"

    class Aliased(ConfigNode):
        server: Server = Field(Server(), alias="srv")

    # The fields below an alias are out of reach too: their path runs through the field name.
    assert Aliased().model_dump_yaml(comment=True, by_alias=True) == "srv:\n\n  host: any\n\n  port: 80"


# ---- where the text algorithm puts a comment in the wrong place ------------------------------

class Named(ConfigLeaf):
    """The name."""

    root: str = "n"


class Database(ConfigNode):
    name: str = "db"


class Service(ConfigNode):
    motd: str = "first line\n  name: not a key"
    name: Named = Named()


class Misplaced(ConfigNode):
    dbserver: Database = Field(Database(), title="")
    server: Service = Service()
    backup_server: Service = Service()


def test_comment_goes_to_its_own_key():
    text = Misplaced().model_dump_yaml(comment=True)
    blocks = [index for index, line in enumerate(text.splitlines()) if line == "  # Named"]
    lines = text.splitlines()
    # One block per service, each directly above that service's own `name` key.
    assert [lines[index + 2] for index in blocks] == ["  name: n", "  name: n"]
    assert [lines[index - 1] for index in blocks] == ["", ""]
    assert "dbserver:\n\n  # Database\n  name: db" not in text and "  name: db" in text
    assert yaml.safe_load(text) == yaml.safe_load(Misplaced().model_dump_yaml())
    # The text algorithm finds `server:` inside `dbserver:` and `  name:` inside the multi-line value.
    assert yaml.safe_load(text_algorithm(Misplaced())) != yaml.safe_load(Misplaced().model_dump_yaml())


@pytest.mark.parametrize("char", ["a", "é", "负", "😀"], ids=["ASCII", "Latin-1", "BMP", "astral"])
def test_large_text_is_commented_as_small_ones_are(char):
    # Large enough to be written another way than small texts, with one line longer than 32 KiB and
    # characters of each storage width in the header, the values and the trimmed ends.
    class Big(ConfigNode):
        __doc__ = "Large document " + char
        server: Server = Server()
        words: List[str]
        tail: Server = Server()

    node = Big(words=[f"w{i}{char}" * 8 for i in range(4000)] + [char * 40000])
    text = node.model_dump_yaml(comment=True)
    assert len(text.encode()) > 200 * 1024
    assert text == text_algorithm(node)


@pytest.mark.parametrize("keys_before", [0, 3, 40], ids=["no other key", "a few keys", "many keys"])
def test_repeated_key_takes_the_comment_at_its_first_place(keys_before):
    # However many keys stand before it (many are looked up another way than a few), a key that
    # the text holds twice takes the comment above its first place, in the order given.
    others = "".join(f"k{i}: {i}\n" for i in range(keys_before))
    text = others + "server:\n  port: 1\nname: x\nserver:\n  port: 2\n"
    expected = others + "# Server\n# Network settings.\nserver:\n  port: 1\nname: x\nserver:\n  port: 2"
    assert AppConfig()._add_comment_in_yaml(yaml_text=text, intent=2).startswith(expected)


@pytest.mark.parametrize("order", [["workers", "storage", "server", "name"], ["name", "storage", "workers", "server"]],
                         ids=["reversed", "one moved to the end"])
def test_comments_placed_whatever_the_order_of_the_instance_dict(order):
    node = AppConfig()
    fields = dict(node.__dict__)
    node.__dict__.clear()
    node.__dict__.update({name: fields[name] for name in order})
    text = node.model_dump_yaml(comment=True)
    for block in ("# Server\n# Network settings.\nserver:", "  # Host\n  # Where to listen.\n  host: any",
                  "  # Disk\n  # Files on disk.\n  kind: disk"):
        assert block in text
    assert yaml.safe_load(text) == yaml.safe_load(node.model_dump_yaml())


def test_multi_line_values_stay_whole():
    class Texts(ConfigNode):
        """Doc."""

        folded: str = " ".join(["word"] * 40)
        quoted: str = "line one\n\n\nline two after blank lines\n"
        escaped: str = "tab\there " * 12
        server: Server = Server()
        last: str = "ends with a no-break space\xa0"

    text = Texts().model_dump_yaml(comment=True)
    assert yaml.safe_load(text) == Texts().model_dump()
    assert text.endswith("last: ends with a no-break space\xa0")


def test_comment_text_that_yaml_would_break():
    class Broken(ConfigNode):
        """Carriage\rreturn, next\x85line, line\u2028separator, bell\x07."""

        v: int = 1

    class Top(ConfigNode):
        broken: Broken = Broken()

    text = Top().model_dump_yaml(comment=True)
    assert yaml.safe_load(text) == {"broken": {"v": 1}}
    assert "# Carriage\n# return, next\n# line, line\n# separator, bell\\x07." in text
    assert yaml.safe_load(Broken().model_dump_yaml(comment=True)) == {"v": 1}


# ---- generated models ------------------------------------------------------------------------

DOC_TEXT = st.lists(st.sampled_from(list("ab #:\\'\"\n-") + [r"\g<0>", r"\1", "é", "文", "  "]), max_size=30).map("".join)
PLAIN_WORD = st.text(alphabet="abcxyz", min_size=1, max_size=8)
AWKWARD_TEXT = st.one_of(
    st.sampled_from(["yes", "~", "1:20", "a: b", "#c", " lead", "trail ", "", "x\ny", "a\n\n\nb", "name: x\n  kind: y",
                     "it's", "\t", "\xa0", "line\u2028sep", "n\x85l",
                     # long enough to be written as "? " keys, on one line or over several
                     "word " * 30 + "end", "long " * 30 + "\nline", "it's " * 30, "#" + "x" * 130]),
    st.lists(st.sampled_from(["word", "kind:", "name:", " ", "\n", "#"]), max_size=40).map(" ".join),
    st.text(max_size=15),
)


class Counter:
    def __init__(self):
        self.count = 0

    def name(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}_"


def make_class(name, base, annotations, defaults, doc, title):
    namespace = {"__module__": __name__, "__qualname__": name, "__annotations__": annotations, "__doc__": doc,
                 **defaults}
    if title is not None:
        namespace["model_config"] = ConfigDict(title=title)
    return type(base)(name, (base,), namespace)


@st.composite
def trees(draw, values, counter=None, depth=0, tag=None):
    """A node class built from random fields, and an instance of it. Every field name is new but the
    tag `kind` of the variants of a union, which comes first, as in a variant written by hand."""
    counter = counter or Counter()
    kinds = ["int", "text", "data", "leaf", "node", "wrapped", "optional", "nodes", "discriminated", "union"] \
        if depth < 3 else ["int"]
    annotations, defaults = ({"kind": Literal[tag]}, {"kind": tag}) if tag else ({}, {})
    for kind in draw(st.lists(st.sampled_from(kinds), max_size=4)):
        name = counter.name("f")
        if kind == "int":
            annotations[name], defaults[name] = int, draw(st.integers())
        elif kind == "text":
            annotations[name], defaults[name] = str, draw(values)
        elif kind == "data":
            entries = st.one_of(values, st.lists(values, max_size=2), st.dictionaries(values, values, max_size=2))
            annotations[name], defaults[name] = typing.Any, draw(st.dictionaries(values, entries, max_size=3))
        elif kind == "leaf":
            leaf = make_class(counter.name("Leaf"), ConfigLeaf, {"root": str}, {}, draw(DOC_TEXT), None)
            annotations[name], defaults[name] = leaf, leaf(draw(values))
        elif kind in ("node", "wrapped", "optional", "nodes"):
            child, instance = draw(trees(values, counter, depth + 1))
            if kind == "wrapped":  # a leaf whose value is a node: two comment blocks on one key
                leaf = make_class(counter.name("Leaf"), ConfigLeaf, {"root": child}, {}, draw(DOC_TEXT), None)
                annotations[name], defaults[name] = leaf, leaf(instance)
            elif kind == "node":
                annotations[name], defaults[name] = child, instance
            elif kind == "optional":
                annotations[name], defaults[name] = Optional[child], draw(st.sampled_from([None, instance]))
            else:
                annotations[name], defaults[name] = List[child], [instance, instance]
        else:
            variants = [draw(trees(values, counter, depth + 1, tag))[0] for tag in ("a", "b")]
            value = draw(st.sampled_from(variants))()
            annotations[name] = Union[tuple(variants)]
            defaults[name] = Field(value, discriminator="kind") if kind == "discriminated" else value
    title = draw(st.one_of(st.none(), PLAIN_WORD, st.just("")))
    cls = make_class(counter.name("Node"), ConfigNode, annotations, defaults, draw(DOC_TEXT), title)
    return cls, cls()


GENERATED = settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))


@GENERATED
@given(trees(PLAIN_WORD), st.sampled_from([2, 3, 4]))
def test_same_layout_as_the_text_algorithm_where_it_is_sound(tree, indent):
    _, node = tree
    assert node.model_dump_yaml(comment=True, indent=indent) == text_algorithm(node, indent)


def passing_through(cls):
    """A subclass whose _add_comment_in_yaml calls the inherited one: the dump then hands the whole
    text to Python and finds its structure again by scanning the text that comes back."""
    def _add_comment_in_yaml(self, yaml_text, intent, base_traces=None):
        return super(subclass, self)._add_comment_in_yaml(yaml_text=yaml_text, intent=intent, base_traces=base_traces)

    subclass = type(cls)(cls.__name__, (cls,), {"__module__": __name__, "__doc__": cls.__doc__,
                                                 "_add_comment_in_yaml": _add_comment_in_yaml})
    return subclass


@GENERATED
@given(trees(AWKWARD_TEXT), st.sampled_from([1, 2, 4, 10]))
def test_commented_text_loads_back_to_the_same_values(tree, indent):
    cls, node = tree
    plain = node.model_dump_yaml(indent=indent)
    assert plain == safe_dump(node, indent) or "\x85" in node.model_dump_json()
    commented = node.model_dump_yaml(comment=True, indent=indent)
    assert yaml.safe_load(commented) == yaml.safe_load(plain)
    rescanned = passing_through(cls).model_construct(**dict(node))
    assert rescanned.model_dump_yaml(comment=True, indent=indent) == commented


class Unrelated:
    pass


@GENERATED
@given(trees(AWKWARD_TEXT), st.sampled_from([1, 2, 4, 10]))
def test_the_pyyaml_route_comments_the_same_trees_alike(tree, indent):
    # An application that customised PyYAML: PyYAML writes the text and the layout scanner reads it.
    _, node = tree
    native = node.model_dump_yaml(comment=True, indent=indent)
    with pytest.MonkeyPatch.context() as patch:
        representers = {**yaml.SafeDumper.yaml_representers, Unrelated: yaml.SafeDumper.represent_none}
        patch.setattr(yaml.SafeDumper, "yaml_representers", representers)
        plain = node.model_dump_yaml(indent=indent)
        commented = node.model_dump_yaml(comment=True, indent=indent)
    assert yaml.safe_load(commented) == yaml.safe_load(plain)
    assert commented == native or "\x85" in node.model_dump_json()


@GENERATED
@given(trees(PLAIN_WORD))
def test_add_comment_in_yaml_on_the_spaced_text(tree):
    # The steps of model_dump_yaml, taken one by one through the Python-level method.
    _, node = tree
    text = node.model_dump_yaml()
    if node.doc:
        text = convert_text_to_comment(comment_text=node.doc, indent=0, indent_level=0) + "\n" + text
    text = node._add_comment_in_yaml(yaml_text=text.replace("\n", "\n\n"), intent=2)
    assert re.sub("\n\n\n+", "\n\n", text) == node.model_dump_yaml(comment=True)


@GENERATED
@given(trees(PLAIN_WORD), st.booleans(), st.sampled_from([2, 4]))
def test_add_comment_in_yaml_called_directly_gives_the_template_text(tree, spaced, indent):
    # Called on its own, without the collapse of model_dump_yaml: the empty line that the template
    # puts before a nested block stays.
    _, node = tree
    text = node.model_dump_yaml(indent=indent)
    if spaced:
        text = text.replace("\n", "\n\n")
    assert node._add_comment_in_yaml(yaml_text=text, intent=indent) == place_by_text(node, text, [], indent)


# ---- overrides -------------------------------------------------------------------------------

class CommentOverride(Server):
    @classmethod
    def get_comment(cls):
        return "from get_comment"


class TitleOverride(Server):
    """Network settings."""

    @classmethod
    def get_title(cls):
        return "from get_title"


class DocOverride(AppConfig):
    @classmethod
    def get_doc(cls):
        return "from get_doc"


class MarkingServer(Server):
    """Network settings."""

    model_config = ConfigDict(title="Server")

    def _add_comment_in_yaml(self, yaml_text, intent, base_traces=None):
        text = super()._add_comment_in_yaml(yaml_text=yaml_text, intent=intent, base_traces=base_traces)
        return text.replace("  port: 80", "  # marked at " + ".".join(base_traces) + "\n  port: 80")


class SilentServer(Server):
    """Network settings."""

    model_config = ConfigDict(title="Server")

    def _add_comment_in_yaml(self, yaml_text, intent, base_traces=None):
        return yaml_text


class MarkingApp(AppConfig):
    """Demo application."""

    def _add_comment_in_yaml(self, yaml_text, intent, base_traces=None):
        return "# top\n" + super()._add_comment_in_yaml(yaml_text=yaml_text, intent=intent, base_traces=base_traces)


@pytest.mark.parametrize("node,expected", [
    (AppConfig(server=CommentOverride()), WORKED_EXAMPLE.replace("# Server\n# Network settings.", "# from get_comment")),
    (AppConfig(server=TitleOverride()), WORKED_EXAMPLE.replace("# Server\n", "# from get_title\n")),
    (DocOverride(), WORKED_EXAMPLE.replace("# Demo application.", "# from get_doc")),
    (AppConfig(server=MarkingServer()), WORKED_EXAMPLE.replace("  port: 80", "  # marked at server\n  port: 80")),
    (AppConfig(server=SilentServer()), WORKED_EXAMPLE.replace("  # Host\n  # Where to listen.\n", "")),
    (MarkingApp(), "# top\n" + WORKED_EXAMPLE),
], ids=["get_comment", "get_title", "get_doc", "child _add_comment_in_yaml", "child placing nothing",
        "root _add_comment_in_yaml"])
def test_overrides_change_the_text(node, expected):
    assert node.model_dump_yaml(comment=True) == expected


@pytest.mark.parametrize("given,used", [
    (True, 2), (0, 2), (-3, 2), (12, 2), (10**30, 2), (9, 9), (enum.IntEnum("Width", {"four": 4}).four, 4),
], ids=["bool", "zero", "negative", "above 9", "huge", "9", "IntEnum"])
def test_an_int_indent_indents_text_and_comments_as_the_emitter_reads_it(given, used):
    node = Outer()
    assert node.model_dump_yaml(comment=True, indent=given) == node.model_dump_yaml(comment=True, indent=used)
    text = node.model_dump_yaml(indent=used)
    assert node._add_comment_in_yaml(yaml_text=text, intent=given) == node._add_comment_in_yaml(yaml_text=text, intent=used)


# ---- what a class says about its comment can change between dumps --------------------------

def fresh_classes():
    """A node class, a subclass of it and a root holding both, dumped once so that whatever the
    dump learns about the classes is in place before they change."""
    class Part(ConfigNode):
        """Part doc."""

        size: int = 1

    class SubPart(Part):
        """Sub doc."""

    class Whole(ConfigNode):
        part: Part = Part()
        sub: SubPart = SubPart()

    first = Whole().model_dump_yaml(comment=True)
    assert "# Part\n# Part doc.\npart:" in first and "# SubPart\n# Sub doc.\nsub:" in first
    return Part, SubPart, Whole


def override_on_base(part, sub):
    part.get_title = classmethod(lambda cls: "Base " + cls.__name__)
    return "# Base Part\n# Part doc.\npart:", "# Base SubPart\n# Sub doc.\nsub:"


def override_in_subclass(part, sub):
    sub.get_comment = classmethod(lambda cls: "own comment")
    return "# Part\n# Part doc.\npart:", "# own comment\nsub:"


def doc_set(part, sub):
    part.__doc__ = "New doc."
    return "# Part\n# New doc.\npart:", "# SubPart\n# Sub doc.\nsub:"


def title_set_in_place(part, sub):
    part.model_config["title"] = "Changed"
    return "# Changed\n# Part doc.\npart:", "# SubPart\n# Sub doc.\nsub:"


def renamed(part, sub):
    sub.__name__ = "Renamed"
    return "# Part\n# Part doc.\npart:", "# Renamed\n# Sub doc.\nsub:"


def decorated_later(part, sub):
    from morvane.decorators import set_doc, set_title

    set_title("Decorated   title")(sub)
    set_doc("Decorated doc.")(part)
    return "# Part\n# Decorated doc.\npart:", "# Decorated title\n# Sub doc.\nsub:"


@pytest.mark.parametrize("change", [override_on_base, override_in_subclass, doc_set, title_set_in_place, renamed,
                                    decorated_later])
def test_changes_after_a_dump_take_effect(change):
    part, sub, whole = fresh_classes()
    part_comment, sub_comment = change(part, sub)
    text = whole().model_dump_yaml(comment=True)
    assert part_comment in text and sub_comment in text
    assert whole().model_dump_yaml(comment=True) == text  # and stay in effect


@pytest.mark.parametrize("member,value,expected", [
    ("get_title", classmethod(lambda cls: "Patched " + cls.__name__), "# Patched Part\n# Part doc.\npart:"),
    ("get_doc", classmethod(lambda cls: "Patched doc."), "# Part\n# Patched doc.\npart:"),
    ("get_comment", classmethod(lambda cls: "Patched comment."), "# Patched comment.\npart:"),
    ("doc", property(lambda self: "Patched header."), "# Patched header.\n\n"),
    ("_add_comment_in_yaml", lambda self, yaml_text, intent, base_traces=None: "# patched\n" + yaml_text, "# patched\n"),
])
@pytest.mark.parametrize("dumped_before", [False, True], ids=["first dump", "after a dump"])
def test_config_node_patched_takes_effect(monkeypatch, member, value, expected, dumped_before):
    """A patch of ConfigNode's own member is followed as an override in a subclass is, also where the
    classes are dumped for the first time after it."""
    if dumped_before:
        part, sub, whole = fresh_classes()
    else:
        class Part(ConfigNode):
            """Part doc."""

            size: int = 1

        class Whole(ConfigNode):
            part: Part = Part()
    monkeypatch.setattr(ConfigNode, member, value)
    text = (whole if dumped_before else Whole)().model_dump_yaml(comment=True)
    assert expected in text
    assert (whole if dumped_before else Whole)().model_dump_yaml(comment=True) == text  # and stays in effect


def fields_changed_in_place():
    class Whole(ConfigNode):
        server: Server = Server()
        storage: Union[Disk, Memory] = Field(Disk(), discriminator="kind")

    return Whole


def discriminator_removed(whole):
    whole.model_fields["storage"].discriminator = None


def field_deleted(whole):
    del whole.model_fields["server"]


@pytest.mark.parametrize("change", [discriminator_removed, field_deleted])
def test_model_fields_changed_in_place_take_effect(change):
    """model_fields changed in place after a dump gives the text that a class changed before its
    first dump gives."""
    dumped = fields_changed_in_place()
    before = dumped().model_dump_yaml(comment=True)
    change(dumped)
    fresh = fields_changed_in_place()
    change(fresh)
    expected = fresh().model_dump_yaml(comment=True)
    assert expected != before
    assert dumped().model_dump_yaml(comment=True) == expected


def documented_root():
    """A root class below a base of its own, dumped once with its header in place."""
    class Base(ConfigNode):
        pass

    class Root(Base):
        """Root doc."""

        size: int = 1

    assert Root().model_dump_yaml(comment=True) == "# Root doc.\n\nsize: 1\n\n"
    return Base, Root


@pytest.mark.parametrize("change,header", [
    (lambda base, root: setattr(root, "__doc__", "New doc.\nSecond line."), "# New doc.\n\n# Second line.\n\n"),
    (lambda base, root: setattr(root, "__doc__", None), ""),
    (lambda base, root: setattr(base, "get_doc", classmethod(lambda cls: "From the base.")), "# From the base.\n\n"),
    (lambda base, root: setattr(root, "doc", property(lambda self: "From a property.")), "# From a property.\n\n"),
], ids=["doc set", "doc removed", "get_doc on a base", "doc property"])
def test_header_changes_after_a_dump_take_effect(change, header):
    base, root = documented_root()
    change(base, root)
    assert root().model_dump_yaml(comment=True) == header + "size: 1\n\n"
    assert root().model_dump_yaml(comment=True) == header + "size: 1\n\n"  # and stays in effect


def test_blocks_kept_between_dumps_follow_indent_and_depth():
    """The same class at two depths, dumped in turn at several indents."""
    class Leafy(ConfigNode):
        """Leafy doc.
        Second line."""

        v: int = 1

    class Mid(ConfigNode):
        leafy: Leafy = Leafy()

    class Top(ConfigNode):
        leafy: Leafy = Leafy()
        mid: Mid = Mid()

    for indent in (2, 4, 2, 7, 4):
        assert Top().model_dump_yaml(comment=True, indent=indent) == text_algorithm(Top(), indent)


# ---- failures and mock dumps -----------------------------------------------------------------

class Anything(ConfigNode):
    value: typing.Any = None
    server: Server = Server()


@pytest.mark.parametrize("call,error,message", [
    (lambda: Anything(value=object()).model_dump_yaml(), "PydanticSerializationError", "Unable to serialize"),
    (lambda: Anything().model_dump_yaml(include=5), "PydanticSerializationError", "`include` argument"),
    (lambda: Anything().model_dump_yaml(exclude=1.5), "PydanticSerializationError", "`exclude` argument"),
    (lambda: Anything().model_dump_yaml(comment=True, indent=None), "TypeError", None),
    (lambda: Anything().model_dump_yaml(comment=True, indent=2.0), "TypeError", None),
    (lambda: Anything().model_dump_yaml(indent="2"), "TypeError", None),
], ids=["value JSON cannot hold", "invalid include", "invalid exclude", "indent None with comments",
        "float indent", "text indent"])
def test_failures(call, error, message):
    with pytest.raises(Exception) as caught:
        call()
    assert type(caught.value).__name__ == error
    if message:
        assert message in str(caught.value)


def test_indent_none_without_node_comments_is_the_default():
    assert Plain().model_dump_yaml(comment=True, indent=None) == Plain().model_dump_yaml(comment=True)


class Settings(ConfigNode):
    """Mocked settings."""

    count: int
    flag: bool
    server: Server


def test_model_dump_mock_yaml():
    try:
        text = Settings.model_dump_mock_yaml()
    except NotImplementedError:
        pytest.skip("mock is not built yet")
    assert text.startswith("# Mocked settings.\n\n") and "# Server\n# Network settings.\nserver:" in text
    assert Settings.model_validate(yaml.safe_load(text))
    plain = Settings.model_dump_mock_yaml(comment=False, indent=4)
    assert "#" not in plain and plain.endswith("\n") and "\n    port: " in plain
    assert Settings.model_validate(yaml.safe_load(plain))


class Texts(ConfigNode):
    text: str = ""
    items: List[str] = []
    table: Dict[str, str] = {}


@pytest.mark.parametrize("text", [
    "caf\xe9 \xff", "\u0100\u07ff", "\u0800 \u4e2d\u6587 \ud7ff \ue000 \ufffd", "\U00010000 \U0001f680 \U0010ffff",
    "\x00\x01\x1f\x7f", "\x80\x9f\xa0", "\ufeff", "a\u2028b\u2029c", "tab\there", "\u957f" * 90, "\U0001f680 " * 30,
    "x" * 70 + "\xe9" * 20, "\"quoted\" and \\slash\\",
])
def test_characters_of_every_width_dump_as_pyyaml_does(text):
    node = Texts(text=text, items=[text, "ascii"], table={text or "k": text, "k2": "\u4e2d" + text})
    assert node.model_dump_yaml() == safe_dump(node)
    assert yaml.safe_load(node.model_dump_yaml(comment=True)) == json.loads(node.model_dump_json())


class OwnJson(ConfigNode):
    name: str = "kept"

    def model_dump_json(self, **kwargs):
        return json.dumps({"name": "from the override", "options": sorted(kwargs)})


def test_an_overridden_model_dump_json_writes_the_text():
    expected = "name: from the override\noptions:\n"
    assert OwnJson().model_dump_yaml().startswith(expected)
    assert OwnJson().model_dump_yaml(comment=True).count("from the override") == 1


def test_model_dump_json_replaced_on_pydantic_base_model_is_called(monkeypatch):
    import pydantic

    original = pydantic.BaseModel.model_dump_json

    def replaced(self, **kwargs):
        return original(self, **kwargs).replace("kept", "replaced")

    monkeypatch.setattr(pydantic.BaseModel, "model_dump_json", replaced)
    assert Texts(text="kept").model_dump_yaml().startswith("text: replaced\n")
