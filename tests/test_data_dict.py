"""ConfigNode.edit_data_dict and get_data_dict: one shared mapping, filled depth first."""
import inspect
import warnings
from typing import Dict, List, Optional, Union

import pytest

from morvane import ConfigLeaf, ConfigNode


class Recording(ConfigNode):
    """Appends its class name to the list under "order"."""

    def edit_data_dict(self, data_dict):
        data_dict.setdefault("order", []).append(type(self).__name__)


class C(Recording):
    pass


class A(Recording):
    c: C = C()


class B(Recording):
    pass


class R(Recording):
    a: A = A()
    b: B = B()


class Port(ConfigLeaf, Recording):
    root: int = 80


class Holder(Recording):
    direct: Optional[B] = None
    in_list: List[B] = []
    in_dict: Dict[str, B] = {}
    either: Union[B, int] = 0
    port: Port = Port()


def order(node, data_dict=None):
    return node.get_data_dict(data_dict)["order"]


@pytest.mark.parametrize(
    "name, doc, params, returns",
    [
        ("edit_data_dict",
         "\n        输入一个`data_dict`，调用该方法后，会向输入的 `data_dict`里添加元素\n        若有需要，请覆写该方法。\n        ",
         [("self", inspect.Parameter.empty, inspect.Parameter.empty), ("data_dict", dict, inspect.Parameter.empty)],
         None),
        ("get_data_dict",
         "\n        输入一个 `data_dict`，\n        调用该方法后，会调用所有子节点的 `edit_data_dict` 方法向 `data_dict` 里添加元素\n        ",
         [("self", inspect.Parameter.empty, inspect.Parameter.empty), ("init_data_dict", dict, None)],
         dict),
    ],
)
def test_interface(name, doc, params, returns):
    function = ConfigNode.__dict__[name]
    assert function.__doc__ == doc
    assert function.__qualname__ == "ConfigNode." + name
    signature = inspect.signature(function)
    assert [(p.name, p.annotation, p.default) for p in signature.parameters.values()] == params
    assert signature.return_annotation is returns


def test_base_hook_adds_nothing():
    data_dict = {"kept": 1}
    assert ConfigNode().edit_data_dict(data_dict) is None
    assert data_dict == {"kept": 1}


def test_without_hooks_a_new_empty_dict_each_call():
    node = ConfigNode()
    first, second = node.get_data_dict(), node.get_data_dict()
    assert first == {} and type(first) is dict and first is not second


@pytest.mark.parametrize("given", [{}, {"kept": True}])
def test_the_given_mapping_is_filled_in_place(given):
    before = dict(given)
    assert R().get_data_dict(given) is given
    assert given == {**before, "order": ["R", "A", "C", "B"]}


def test_walk_is_depth_first_pre_order():
    assert order(R()) == ["R", "A", "C", "B"]


def test_only_nodes_held_directly_in_fields_are_visited():
    holder = Holder(direct=B(), in_list=[B()], in_dict={"k": B()}, either=B())
    assert order(holder) == ["Holder", "B", "B", "Port"]
    assert order(Holder()) == ["Holder", "Port"]


def test_a_node_referenced_twice_is_visited_twice():
    shared = B()
    holder = Holder(direct=shared, either=shared)
    assert order(holder) == ["Holder", "B", "B", "Port"]


def test_overridden_get_data_dict_takes_over_below_itself():
    class Opaque(A):
        def get_data_dict(self, init_data_dict=None):
            init_data_dict["opaque"] = True
            return "ignored"

    class Top(Recording):
        first: A = Opaque()
        second: B = B()

    data = Top().get_data_dict()
    assert data == {"order": ["Top", "B"], "opaque": True}


def test_hook_error_keeps_earlier_entries_and_reaches_the_caller():
    class Exploding(Recording):
        def edit_data_dict(self, data_dict):
            raise LookupError("no entry")

    class Parent(Recording):
        first: A = A()
        second: Exploding = Exploding()
        third: B = B()

    given = {}
    with pytest.raises(LookupError, match="no entry"):
        Parent().get_data_dict(given)
    assert given == {"order": ["Parent", "A", "C"]}


def test_a_node_that_contains_itself_raises_recursion_error():
    class Loop(ConfigNode):
        child: Optional["Loop"] = None

    node = Loop()
    node.child = node
    with pytest.raises(RecursionError):
        node.get_data_dict()


def test_walk_emits_no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert order(Holder(direct=B())) == ["Holder", "B", "Port"]
