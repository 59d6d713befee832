"""The engine switch: behaviour tests take `engine` and run once per engine."""

import importlib

import pytest

ENGINE_MODULES = {"native": "_tallyloom_cpp", "python": "tallyloom._python"}


@pytest.fixture(params=list(ENGINE_MODULES))
def engine(request):
    """The module of one engine: it offers DDSketch, HyperLogLog, CountMinSketch and StreamLog."""
    # No skip when the extension is missing: a broken build must fail the run.
    return importlib.import_module(ENGINE_MODULES[request.param])


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "native_only: needs the compiled module itself (its frame, its buffers, its checks "
        "behind the Python reader) or compares the engines",
    )
    config.addinivalue_line(
        "markers", "python_only: checks a helper of the pure-Python engine that has no native twin"
    )
