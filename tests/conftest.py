"""The engine switch: behaviour tests take `engine` and run once per engine."""

import importlib

import pytest

ENGINE_MODULES = {"native": "_tallyloom_cpp", "python": "tallyloom._python"}


@pytest.fixture(params=list(ENGINE_MODULES))
def engine(request):
    """The module of one engine: it offers DDSketch, HyperLogLog, CountMinSketch and StreamLog."""
    # No skip when the extension is missing: a broken build must fail the run.
    return importlib.import_module(ENGINE_MODULES[request.param])
