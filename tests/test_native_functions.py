"""The package's function type as the machinery around Python functions sees it: instantiation,
pickling and copying, and the garbage collector."""
import copy
import functools
import gc
import multiprocessing
import pickle
import sys
import typing
import weakref
from concurrent.futures import ProcessPoolExecutor

import pytest
from pydantic import create_model

import morvane
from morvane import ConfigNode
from morvane.utils import get_blank_repr_for_field

FUNCTION_TYPE = type(ConfigNode.__dict__["model_dump_yaml"])
LRU_CACHE_TYPE = type(functools.lru_cache(maxsize=1)(len))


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
    # A fresh interpreter (not a fork of this threaded one) finds the function by its qualified name.
    with ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("spawn")) as pool:
        assert pool.submit(get_blank_repr_for_field, 3).result() == "____在此填写整数____"


def _clear_library_caches():
    """Empties the libraries' memo caches (typing's and FastAPI's hold classes and endpoints), so
    that only real references keep objects alive."""
    for cleanup in getattr(typing, "_cleanups", []):
        cleanup()
    for module in list(sys.modules.values()):
        for value in list(getattr(module, "__dict__", {}).values()):
            if isinstance(value, LRU_CACHE_TYPE):
                value.cache_clear()


def _collected(make_class):
    """Whether classes made by `make_class` are freed by the collector once dropped."""
    references = [weakref.ref(make_class(index)) for index in range(5)]
    _clear_library_caches()
    gc.collect()
    return [reference() is None for reference in references]


@pytest.mark.parametrize("make_class", [
    # A router built for a class and kept on it: the route handlers close over the class.
    lambda index: _with_router(create_model(f"Routed{index}", __base__=ConfigNode, value=(int, 1))),
    # The decorators hold their arguments; a class kept in a decorator kept on the class.
    lambda index: _with_decorator(create_model(f"Decorated{index}", __base__=ConfigNode, value=(int, 1))),
], ids=["router-on-class", "decorator-on-class"])
def test_cycles_through_native_functions_are_collected(make_class):
    assert all(_collected(make_class))


def _with_router(cls):
    cls.router = cls.get_api_router(prefix="/x")
    return cls


def _with_decorator(cls):
    cls.decorator = morvane.set_doc(cls)
    return cls

