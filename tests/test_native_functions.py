"""The package's function type as the machinery around Python functions sees it: instantiation,
pickling and copying, and the garbage collector."""
import pytest

from morvane import ConfigNode

FUNCTION_TYPE = type(ConfigNode.__dict__["model_dump_yaml"])


@pytest.mark.parametrize("make", [
    lambda: FUNCTION_TYPE(),
    lambda: FUNCTION_TYPE.__new__(FUNCTION_TYPE),
    lambda: object.__new__(FUNCTION_TYPE),
], ids=["call", "type-new", "object-new"])
def test_function_type_cannot_be_instantiated_from_python(make):
    with pytest.raises(TypeError):
        make()
