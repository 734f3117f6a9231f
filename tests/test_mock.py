"""Example instances: ConfigNode.mock, mock_with_default and mock_with_blank."""
import gc
import inspect
import warnings
from typing import ClassVar, List, Optional

import pydantic
import pytest
from loguru import logger
from polyfactory.factories.base import BaseFactory
from polyfactory.factories.pydantic_factory import ModelFactory
from pydantic import ConfigDict, Field

from morvane import ConfigLeaf, ConfigNode

BLANK_BOOL = "____在此填写`true`或`false`____"
BLANK_INT = "____在此填写整数____"
BLANK_STR = "____在此填写字符串____"
FALLBACK_WARNING = "mock_with_default failed, use mock instead!"


class Child(ConfigNode):
    x: int
    label: str = "child"


class SpecialChild(Child):
    extra: int


class Port(ConfigLeaf):
    root: int


class Plain(ConfigNode):
    n: int
    s: str
    b: bool


class Tree(ConfigNode):
    n: int
    child: Child
    port: Port
    kept: Child = Child(x=5)
    children: List[Child]


def failing_model(error_type):
    """A model whose constraint check always raises `error_type`, counting the checks."""

    class Failing(ConfigNode):
        a: int
        checks: ClassVar[int] = 0

        def verify_constraints(self):
            type(self).checks += 1
            raise error_type("never valid")

    return Failing


@pytest.fixture
def warning_records():
    records = []
    handler_id = logger.add(lambda message: records.append((message.record["level"].name,
                                                            message.record["message"])), level="DEBUG")
    yield records
    logger.remove(handler_id)


# ---- interface -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, doc",
    [
        ("mock", "Mock a model instance."),
        ("mock_with_default", "Mock a model instance, fill the fields with default values if they really have."),
        ("mock_with_blank", "\n        Mock a model instance,\n        if fields have default values, fill in with "
                            "default values,\n        or fill in a string to represent blank.\n\n        WARNING:\n"
                            "            THIS RESULT IS NOT A VALID MODEL INSTANCE!\n            ONLY USE IT FOR "
                            "DUMPING DATA!\n        "),
    ],
)
def test_mock_methods_interface(name, doc):
    member = ConfigNode.__dict__[name]
    assert isinstance(member, classmethod)
    assert member.__func__.__doc__ == doc
    assert member.__func__.__qualname__ == "ConfigNode." + name
    assert member.__func__.__module__ == "morvane.node"
    assert str(inspect.signature(member.__func__)) == "(cls) -> 'ConfigNode'"


# ---- mock ------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [Plain, Tree, SpecialChild, Port])
def test_mock_returns_a_valid_instance_of_the_class(cls):
    instance = cls.mock()
    assert type(instance) is cls
    assert cls.model_validate(instance.model_dump()) == instance


def test_mock_makes_a_plain_unregistered_factory_per_attempt(monkeypatch):
    made = []

    def record(factory, **kwargs):
        made.append(factory)
        super(ModelFactory, factory).__init_subclass__(**kwargs)

    monkeypatch.setattr(ModelFactory, "__init_subclass__", classmethod(record))
    mapping_before = dict(BaseFactory._factory_type_mapping)
    base_factories_before = list(BaseFactory._base_factories)

    Plain.mock()
    Plain.mock()

    assert len(made) == 2 and made[0] is not made[1]
    for factory in made:
        assert (factory.__name__, factory.__qualname__, factory.__module__) == ("_Factory", "_Factory", "morvane.node")
        assert factory.__bases__ == (ModelFactory,)
        assert factory.__model__ is Plain
        assert not factory.__set_as_default_factory_for_type__
    assert BaseFactory._factory_type_mapping == mapping_before
    assert BaseFactory._base_factories == base_factories_before


def test_mock_keeps_no_factory_class_alive():
    Plain.mock()
    gc.collect()
    assert not [cls for cls in ModelFactory.__subclasses__() if cls.__module__ == "morvane.node"]


def test_mock_retries_until_a_random_instance_validates():
    class FlakyChecks(ConfigNode):
        a: int
        checks: ClassVar[int] = 0

        def verify_constraints(self):
            type(self).checks += 1
            if type(self).checks <= 3:
                raise ValueError("not yet")

    assert isinstance(FlakyChecks.mock(), FlakyChecks)
    assert FlakyChecks.checks == 4


def test_mock_gives_up_after_1000_builds():
    Failing = failing_model(ValueError)
    with pytest.raises(RuntimeError) as caught:
        Failing.mock()
    assert str(caught.value) == "After trying 1000 times, mock never succeeded"
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    assert Failing.checks == 1000


@pytest.mark.parametrize("method", ["mock", "mock_with_default", "mock_with_blank"])
@pytest.mark.parametrize("error_type", [KeyError, TypeError])
def test_errors_other_than_validation_errors_stop_at_once(method, error_type):
    Failing = failing_model(error_type)
    with pytest.raises(error_type):
        getattr(Failing, method)()
    assert Failing.checks == 1


@pytest.mark.parametrize("method", ["mock_with_default", "mock_with_blank"])
def test_mock_failure_propagates_from_the_first_attempt(method, warning_records):
    Failing = failing_model(ValueError)
    with pytest.raises(RuntimeError, match="^After trying 1000 times, mock never succeeded$"):
        getattr(Failing, method)()
    assert Failing.checks == 1000
    assert warning_records == []


def test_a_thousand_factories_emit_no_warnings():
    Failing = failing_model(ValueError)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError):
            Failing.mock()
        Tree.mock_with_blank()
    assert [str(w.message) for w in caught] == []


# ---- mock_with_default and mock_with_blank ------------------------------------------------

class Defaults(ConfigNode):
    required: int
    none_default: Optional[int] = None
    factory_default: List[int] = Field(default_factory=lambda: [7])
    real: int = 5
    zero: int = 0
    empty: str = ""
    kept: Child = Child(x=1)
    child: Child
    children: List[Child] = Field(default_factory=list)

    @classmethod
    def mock(cls):
        """A fixed 'random' instance, so the tests can tell random values from defaults."""
        return cls.model_construct(required=11, none_default=12, factory_default=[13], real=14, zero=15,
                                   empty="sixteen", kept=Child(x=17), child=SpecialChild(x=18, extra=19, label="from mock"),
                                   children=[Child(x=20)])


def test_mock_with_default_puts_real_defaults_in_place():
    result = Defaults.mock_with_default()
    assert type(result) is Defaults
    assert (result.required, result.none_default, result.factory_default) == (11, 12, [13])
    assert (result.real, result.zero, result.empty) == (5, 0, "")
    assert result.kept == Child(x=1)
    # A nested node without a real default is remade by its own class, one level down.
    assert type(result.child) is SpecialChild and result.child.label == "child"
    assert [c.x for c in result.children] == [20]


def test_mock_with_blank_fills_placeholders_where_there_is_no_real_default():
    result = Defaults.mock_with_blank()
    assert (result.required, result.none_default, result.factory_default) == (BLANK_INT, BLANK_INT, [BLANK_INT])
    assert (result.real, result.zero, result.empty, result.kept) == (5, 0, "", Child(x=1))
    assert type(result.child) is SpecialChild
    assert (result.child.x, result.child.extra, result.child.label) == (BLANK_INT, BLANK_INT, "child")
    # A list of nodes is not recursed into: a new list holding the same node instances.
    assert [c.x for c in result.children] == [20]


def test_mock_with_blank_remakes_nested_nodes_through_their_own_method():
    calls = []

    class TracedChild(Child):
        @classmethod
        def mock_with_blank(cls):
            calls.append(cls)
            return cls.model_construct(x="traced", label="traced")

    class Holder(ConfigNode):
        child: Child

        @classmethod
        def mock(cls):
            return cls.model_construct(child=TracedChild(x=1))

    assert Holder.mock_with_blank().child.x == "traced"
    assert calls == [TracedChild]


def test_mock_with_blank_of_scalar_fields():
    result = Plain.mock_with_blank()
    assert (result.n, result.s, result.b) == (BLANK_INT, BLANK_STR, BLANK_BOOL)


def test_all_real_defaults_survive_both_methods():
    class AllDefaults(ConfigNode):
        n: int = 3
        s: str = "x"
        tags: List[str] = ["a"]

    for method in (AllDefaults.mock_with_default, AllDefaults.mock_with_blank):
        assert method().model_dump() == {"n": 3, "s": "x", "tags": ["a"]}


def test_nested_leaf_gets_a_placeholder():
    result = Tree.mock_with_blank()
    assert type(result.port) is Port and result.port.root == BLANK_INT
    assert result.child.x == BLANK_INT and result.kept == Child(x=5)


@pytest.mark.parametrize(
    "config", [ConfigDict(revalidate_instances="always"), ConfigDict(validate_assignment=True)],
)
def test_mock_with_default_falls_back_to_mock_after_1000_attempts(config, warning_records):
    class BadDefault(ConfigNode):
        model_config = config
        n: int = Field(default=-1, ge=0)
        mocks: ClassVar[int] = 0

        @classmethod
        def mock(cls):
            cls.mocks += 1
            return super().mock()

    result = BadDefault.mock_with_default()
    assert type(result) is BadDefault and result.n >= 0
    assert BadDefault.mocks == 1001
    assert warning_records == [("WARNING", FALLBACK_WARNING)]


def test_mock_with_blank_lets_a_rejected_placeholder_through():
    class Strict(ConfigNode):
        model_config = ConfigDict(validate_assignment=True)
        n: int

    with pytest.raises(pydantic.ValidationError):
        Strict.mock_with_blank()
