import os
import pathlib

import pytest


def pytest_configure(config):
    # The tests must exercise the module just built, never an installed or stale one.
    expected = os.environ.get("FLIPCORE_MODULE_DIR")
    if expected:
        import _flipcore

        where = pathlib.Path(_flipcore.__file__).resolve().parent
        if where != pathlib.Path(expected).resolve():
            raise pytest.UsageError(f"_flipcore imported from {where}, expected {expected}")
