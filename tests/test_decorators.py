"""Model decorators: titles, docstrings, discriminator variants and union fields."""
import os
import subprocess
import sys
import warnings
from typing import Literal, Union

import pytest
from pydantic import PydanticUserError, ValidationError

import morvane.decorators
from morvane import (ConfigNode, add_multi_type_field, add_union_field, set_discriminator, set_doc,
                     set_title)
from morvane.utils import remove_intent_of_text

DEPRECATION = "`add_multi_type_field` is deprecated, use `add_union_field` instead, and it will be removed in the v0.7.x"


@pytest.fixture
def no_warnings():
    """Fails the test if anything is warned while it runs (pydantic's shadowing warnings included)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    assert [str(w.message) for w in caught] == []


def make_node(name="Node", doc=None, **config):
    namespace = {"__annotations__": {"n": int}, "n": 0, "__doc__": doc}
    if config:
        namespace["model_config"] = config
    return type(ConfigNode)(name, (ConfigNode,), namespace)


class Cat(ConfigNode):
    """A cat."""
    lives: int = 9


class Dog(ConfigNode):
    good: bool = True


# set_title


@pytest.mark.parametrize("title,stored", [
    ("  two \t\n\r  words  ", "two words"),
    ("line one\nline two", "line one line two"),
    ("\u3000wide\u00a0spaces\u2003", "wide spaces"),
    ("   \n\t", ""),
    ("", ""),
    ("plain", "plain"),
])
def test_set_title_normalises_whitespace(title, stored):
    node = make_node()
    assert set_title(title)(node) is node
    assert node.model_config["title"] == stored
    assert node.get_title() == stored


def test_set_title_normalises_once_per_factory_call(monkeypatch):
    import re
    calls = []
    monkeypatch.setattr(morvane.decorators, "re", type("Spy", (), {
        "sub": staticmethod(lambda *args: calls.append(args) or re.sub(*args))}))
    decorator = set_title(" a  b ")
    first, second = make_node("First"), make_node("Second")
    decorator(first)
    decorator(second)
    assert calls == [(r"\s+", " ", " a  b ")]
    assert first.get_title() == second.get_title() == "a b"


def test_set_title_changes_only_the_decorated_class():
    base = make_node("Base", title="Base title")
    child = type(ConfigNode)("Child", (base,), {"__doc__": None})
    set_title("Child title")(child)
    assert (base.get_title(), child.get_title()) == ("Base title", "Child title")
    set_title("outer")(set_title("inner")(child))
    assert child.get_title() == "outer"
    assert ConfigNode.get_title() == "ConfigNode"


# set_doc


def test_set_doc_rewrites_the_docstring_at_each_application(monkeypatch):
    calls = []
    monkeypatch.setattr(morvane.decorators, "remove_intent_of_text",
                        lambda text: calls.append(text) or remove_intent_of_text(text))
    doc = "\n    First line\n      indented more\n    "
    decorator = set_doc(doc)
    assert calls == []
    first, second = make_node("First", doc="old"), make_node("Second")
    assert decorator(first) is first and decorator(second) is second
    assert calls == [doc, doc]
    assert first.__doc__ == second.__doc__ == remove_intent_of_text(doc)
    assert first.get_doc() == remove_intent_of_text(doc)


def test_set_doc_leaves_bases_alone():
    base = make_node("Base", doc="base doc")
    child = set_doc("child doc")(type(ConfigNode)("Child", (base,), {"__doc__": "x"}))
    assert (base.get_doc(), child.get_doc()) == ("base doc", remove_intent_of_text("child doc"))


# set_discriminator


def test_set_discriminator_builds_a_tagged_variant(no_warnings):
    source = set_title("Cat title")(make_node("Cat", doc="Cat doc"))
    tagged = set_discriminator("kind")(source)
    assert tagged is not source and tagged.__bases__ == (source,)
    assert (tagged.__name__, tagged.__qualname__, tagged.__module__) == (
        "CatWithDiscriminator", "CatWithDiscriminator", "morvane.decorators")
    assert tagged.__doc__ is None and tagged.get_doc() == ""
    assert tagged.get_title() == "Cat title"
    assert list(tagged.model_fields) == ["n", "kind"] and "kind" not in source.model_fields
    field = tagged.model_fields["kind"]
    assert (field.annotation, field.default, field.title, field.description) == (
        Literal["Cat"], "Cat", "Cat title", "Cat doc")
    assert tagged().kind == "Cat" and tagged(kind="Cat", n=2).n == 2
    with pytest.raises(ValidationError):
        tagged(kind="Dog")
    schema = tagged.model_json_schema()["properties"]["kind"]
    assert schema["readOnly"] is True and schema["const"] == "Cat"


def test_set_discriminator_copies_title_and_doc_when_applied():
    source = make_node("Cat", doc="early doc", title="early title")
    decorator = set_discriminator("kind")
    tagged = decorator(source)
    set_doc("late doc")(set_title("late title")(source))
    field = tagged.model_fields["kind"]
    assert (field.title, field.description) == ("early title", "early doc")
    again = decorator(source)
    assert again is not tagged
    assert (again.model_fields["kind"].title, again.model_fields["kind"].description) == ("late title", "late doc")
    assert again.model_fields["kind"].json_schema_extra is not field.json_schema_extra


def test_set_discriminator_twice_and_over_an_existing_field(no_warnings):
    twice = set_discriminator("kind")(set_discriminator("kind")(make_node("Cat")))
    assert twice.__name__ == "CatWithDiscriminatorWithDiscriminator"
    assert twice().kind == "CatWithDiscriminator"
    source = make_node("Cat")
    over = set_discriminator("n")(source)
    assert over().n == "Cat" and source().n == 0


def test_created_classes_resolve_forward_references_of_their_base(no_warnings):
    holder = type(ConfigNode)("Holder", (ConfigNode,), {"__annotations__": {"pet": "Cat"}, "__module__": __name__})
    tagged = set_discriminator("kind")(holder)
    united = add_union_field("other", [Cat, Dog])(holder)
    assert tagged.model_validate({"pet": {"lives": 3}}).pet == Cat(lives=3)
    assert united.model_validate({"pet": {}, "other": {"good": False}}).other == Dog(good=False)


# add_union_field


def test_add_union_field_without_discriminator(no_warnings):
    source = make_node("Zoo", doc="Zoo doc")
    united = add_union_field("pet", [Cat, Dog], field_title="Pet", field_doc="Your pet")(source)
    assert united is not source and united.__bases__ == (source,)
    assert (united.__name__, united.__module__, united.__doc__, united.get_doc()) == (
        "Zoo", "morvane.decorators", None, "")
    assert "pet" not in source.model_fields
    field = united.model_fields["pet"]
    assert (field.annotation, field.title, field.description, field.discriminator) == (
        Union[Cat, Dog], "Pet", "Your pet", None)
    assert field.is_required()
    assert united(pet={"good": False}).pet == Dog(good=False)
    with pytest.raises(ValidationError):
        united()
    assert united.model_json_schema()["properties"]["pet"]["readOnly"] is False


def test_add_union_field_with_discriminator_tags_every_member(no_warnings):
    titled_cat = set_title("  Feline \n friend ")(make_node("Cat", doc="A cat"))
    united = add_union_field("pet", (member for member in [titled_cat, Dog]), discriminator="kind")(make_node("Zoo"))
    field = united.model_fields["pet"]
    members = field.annotation.__args__
    assert [m.__name__ for m in members] == ["CatWithDiscriminator", "DogWithDiscriminator"]
    assert [m.__bases__ for m in members] == [(titled_cat,), (Dog,)]
    assert [m.get_title() for m in members] == ["Feline friend", "Dog"]
    assert field.discriminator == "kind"
    assert type(united(pet={"kind": "Dog"}).pet) is members[1]
    with pytest.raises(ValidationError, match="union_tag_invalid"):
        united(pet={"kind": "Bird"})
    schema = united.model_json_schema()
    assert schema["properties"]["pet"]["readOnly"] is False
    assert schema["$defs"]["CatWithDiscriminator"]["properties"]["kind"]["readOnly"] is True
    assert "discriminator" in schema["properties"]["pet"]


def test_add_union_field_looks_up_the_other_decorators_when_applied(monkeypatch):
    used = []
    real_title, real_discriminator = morvane.decorators.set_title, morvane.decorators.set_discriminator
    monkeypatch.setattr(morvane.decorators, "set_title", lambda t: used.append(("title", t)) or real_title(t))
    monkeypatch.setattr(morvane.decorators, "set_discriminator",
                        lambda d: used.append(("discriminator", d)) or real_discriminator(d))
    add_union_field("pet", [Cat, Dog], "kind")(make_node())
    assert used == [("title", "Cat"), ("discriminator", "kind"), ("title", "Dog"), ("discriminator", "kind")]


def test_union_typing_rules_apply():
    single = add_union_field("pet", [Cat])(make_node())
    assert single.model_fields["pet"].annotation is Cat
    repeated = add_union_field("pet", [Cat, Dog, Cat])(make_node())
    assert repeated.model_fields["pet"].annotation == Union[Cat, Dog]


def test_one_shot_iterator_is_consumed_by_the_first_application():
    decorator = add_union_field("pet", iter([Cat, Dog]))
    decorator(make_node("First"))
    with pytest.raises(TypeError):
        decorator(make_node("Second"))


def test_stacking_order_decides_what_reaches_the_new_class():
    @set_doc("outer doc")
    @add_union_field("pet", [Cat, Dog])
    @set_title("inner title")
    class Zoo(ConfigNode):
        """inner doc"""

    assert Zoo.get_title() == "inner title"
    assert Zoo.get_doc() == "outer doc"
    assert Zoo.__bases__[0].get_doc() == "inner doc"


# add_multi_type_field


def test_add_multi_type_field_warns_once_and_delegates():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        decorator = add_multi_type_field("pet", [Cat, Dog], "kind", "Pet", "Your pet")
    assert [(str(w.message), w.category) for w in caught] == [(DEPRECATION, DeprecationWarning)]
    assert decorator.__qualname__ == "add_union_field.<locals>.decorator"
    via_alias = decorator(make_node("Zoo"))
    direct = add_union_field("pet", [Cat, Dog], "kind", "Pet", "Your pet")(make_node("Zoo"))
    assert via_alias.model_json_schema() == direct.model_json_schema()


def test_deprecation_is_attributed_to_the_decorators_module():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        warnings.filterwarnings("error", category=DeprecationWarning, module=__name__)
        add_multi_type_field("pet", [Cat])
        warnings.filterwarnings("error", category=DeprecationWarning, module=r"morvane\.decorators")
        with pytest.raises(DeprecationWarning, match="is deprecated"):
            add_multi_type_field("pet", [Cat])


def test_deprecation_is_silent_under_default_filters():
    env = {key: value for key, value in os.environ.items() if key != "PYTHONWARNINGS"}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    script = ("from morvane import ConfigNode, add_multi_type_field\n"
              "class Cat(ConfigNode):\n    n: int = 0\n"
              "Zoo = add_multi_type_field('pet', [Cat])(type(ConfigNode)('Zoo', (ConfigNode,), {}))\n"
              "print(list(Zoo.model_fields))\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "['pet']\n", "")


def test_displayed_deprecation_does_not_break_warning_output():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = "from morvane import add_multi_type_field\nadd_multi_type_field('pet', [])\n"
    done = subprocess.run([sys.executable, "-W", "always", "-c", script], capture_output=True, text=True, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("DeprecationWarning: " + DEPRECATION) == 1


# Bad input


class NoConfig:
    pass


class FrozenConfig:
    model_config = ()


@pytest.mark.parametrize("call,error,message", [
    (lambda: set_title(5), TypeError, "expected string or bytes-like object"),
    (lambda: set_title(), TypeError, "set_title() missing 1 required positional argument: 'title'"),
    (lambda: set_title("a", "b"), TypeError, "set_title() takes 1 positional argument but 2 were given"),
    (lambda: set_title("a")(NoConfig), AttributeError, "model_config"),
    (lambda: set_title("a")(FrozenConfig), TypeError, "does not support item assignment"),
    (lambda: set_title("a")(), TypeError,
     "set_title.<locals>.decorator() missing 1 required positional argument: 'cls'"),
    (lambda: set_doc(doc="d")(Cat, Dog), TypeError,
     "set_doc.<locals>.decorator() takes 1 positional argument but 2 were given"),
    (lambda: set_doc(None)(make_node()), AttributeError, None),
    (lambda: set_doc("d")(int), TypeError, None),
    (lambda: set_discriminator("kind")(NoConfig), AttributeError, "get_title"),
    (lambda: set_discriminator("__base__")(make_node()), TypeError,
     "got multiple values for keyword argument '__base__'"),
    (lambda: set_discriminator("__module__")(make_node()), TypeError,
     "got multiple values for keyword argument '__module__'"),
    (lambda: set_discriminator(5)(make_node()), TypeError, "keywords must be strings"),
    (lambda: set_discriminator(discriminator="k", extra=1), TypeError,
     "set_discriminator() got an unexpected keyword argument 'extra'"),
    (lambda: add_union_field("pet", [])(make_node()), TypeError, None),
    (lambda: add_union_field("pet", 5)(make_node()), TypeError, "not iterable"),
    (lambda: add_union_field("pet", [int, str], "kind")(make_node()), AttributeError, "get_title"),
    (lambda: add_union_field("pet", [Cat, make_node("Cat")], "kind")(make_node()), TypeError,
     "Value 'Cat' for discriminator 'kind' mapped to multiple choices"),
    # pydantic's own error, whose class differs between its releases
    (lambda: add_union_field("pet", [Cat, Dog], "_kind")(make_node()), (NameError, PydanticUserError),
     "leading underscores"),
    (lambda: add_union_field("pet"), TypeError, "add_union_field() missing 1 required positional argument: 'types'"),
    (lambda: add_multi_type_field(), TypeError,
     "add_multi_type_field() missing 2 required positional arguments: 'field_name' and 'types'"),
    (lambda: add_union_field("pet", [Cat], field_name="x"), TypeError,
     "add_union_field() got multiple values for argument 'field_name'"),
])
def test_bad_input_raises(call, error, message, recwarn):
    with pytest.raises(error) as caught:
        call()
    if message:
        assert message in str(caught.value)


def test_deprecation_turned_into_an_error_returns_no_decorator():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            add_multi_type_field("pet", [Cat])
