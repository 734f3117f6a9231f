"""The package's function type as the machinery around Python functions sees it: instantiation,
pickling and copying, and the garbage collector."""
import copy
import pickle
from concurrent.futures import ProcessPoolExecutor

import pytest

import morvane
from morvane import ConfigNode
from morvane.utils import get_blank_repr_for_field

FUNCTION_TYPE = type(ConfigNode.__dict__["model_dump_yaml"])


class Settings(ConfigNode):
    port: int = 80


@pytest.mark.parametrize("make", [
    lambda: FUNCTION_TYPE(),
    lambda: FUNCTION_TYPE.__new__(FUNCTION_TYPE),
    lambda: object.__new__(FUNCTION_TYPE),
], ids=["call", "type-new", "object-new"])
def test_function_type_cannot_be_instantiated_from_python(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("function", [
    morvane.set_title, morvane.print_md, get_blank_repr_for_field, ConfigNode.model_dump_yaml,
], ids=lambda f: f.__qualname__)
def test_functions_pickle_and_copy_as_themselves(function):
    assert pickle.loads(pickle.dumps(function)) is function
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function


def test_bound_class_methods_pickle_like_python_methods():
    restored = pickle.loads(pickle.dumps(Settings.mock_with_default))
    assert restored == Settings.mock_with_default
    assert restored() == Settings(port=80)


def test_functions_run_in_a_process_pool():
    with ProcessPoolExecutor(max_workers=1) as pool:
        assert pool.submit(get_blank_repr_for_field, 3).result() == "____在此填写整数____"
