"""Fixtures shared by the test modules."""
import importlib

import pytest

import morvane


@pytest.fixture(scope="module")
def edit_module():
    """Imports morvane.edit for the using module only: the import binds `edit` on the package, whose
    namespace other tests check as `import morvane` leaves it."""
    yield importlib.import_module("morvane.edit")
    vars(morvane).pop("edit", None)
