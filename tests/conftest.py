"""The engine switch: behaviour tests take `engine` and run once per engine."""

import functools
import importlib
import sys
import types

import pytest

ENGINE_MODULES = {"native": "_tallyloom_cpp", "python": "tallyloom._python"}
# The native classes added after the first four live in the package's second module.
NATIVE_ADDITIONS = "tallyloom._native"


@functools.cache
def engine_classes(name):
    """The pure-Python engine's module, or one namespace of both native modules' classes.

    The native namespace takes the first module's name.
    """
    module = importlib.import_module(ENGINE_MODULES[name])
    if name != "native":
        return module
    combined = types.ModuleType(module.__name__, module.__doc__)
    for source in (module, importlib.import_module(NATIVE_ADDITIONS)):
        combined.__dict__.update(
            (member, value) for member, value in vars(source).items() if not member.startswith("_")
        )
    return combined


@pytest.fixture(params=list(ENGINE_MODULES))
def engine(request):
    """One engine: DDSketch, HyperLogLog, CountMinSketch, StreamLog, TopK and Timeline."""
    # No skip when the extension is missing: a broken build must fail the run.
    return engine_classes(request.param)


class PassThroughBackend:
    """Hands a native reader the caller's dictionary unchanged."""

    def __init__(self, state):
        self.state = state

    @classmethod
    def from_dict(cls, state):
        return cls(state)

    def to_dict(self):
        return self.state


@pytest.fixture(
    params=[
        "native",
        pytest.param("native-checks-only", marks=pytest.mark.native_only),
        "python",
    ]
)
def reader(request, monkeypatch):
    """(name, engine module, StreamLog reader): each reader reads what its own engine writes.

    Three readers of states: the native one with the pure-Python engine normalising first (what
    callers get), the native one behind a pass-through engine (its own checks alone), and the
    pure-Python engine by itself. The engine's other classes read their states the same way.
    """
    if request.param == "python":
        engine = importlib.import_module(ENGINE_MODULES["python"])
        return request.param, engine, engine.StreamLog.from_dict
    if request.param == "native-checks-only":
        facade = importlib.import_module("tallyloom.facade")
        for name in facade.__all__:
            monkeypatch.setattr(facade, name, PassThroughBackend)
    engine = importlib.import_module(ENGINE_MODULES["native"])
    return request.param, engine, engine.StreamLog.from_dict


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "native_only: needs the compiled module itself (its frame, its buffers, its checks "
        "behind the Python reader) or compares the engines",
    )
    config.addinivalue_line(
        "markers", "python_only: checks a helper of the pure-Python engine that has no native twin"
    )


@pytest.fixture
def frequent_switches():
    """Threads switch every few bytecodes, so an unguarded update is interrupted mid-way."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)
