"""TopK and Timeline at the wrong point of their life, on both engines.

Used before they have their state, initialised a second time, rebuilt or copied as a subclass.
The checks that could end the interpreter run in a fresh one, where a crash fails one test.
"""

import copy
import copyreg
import importlib
import pickle

import pytest

import tallyloom._native
import tallyloom._python
from support import assert_refused, isolated

ENGINES = {"native": "tallyloom._native", "python": "tallyloom._python"}
# One call of every method, by class; None stands for a live object of the same class.
CALLS = {
    "TopK": {
        "add": ("a",),
        "add_batch": (["a"],),
        "top": (),
        "estimate": ("a",),
        "total": (),
        "capacity": (),
        "size": (),
        "memory_bytes": (),
        "merge": None,
        "reset": (),
        "to_dict": (),
        "to_bytes": (),
        "__repr__": (),
        "__reduce__": (),
    },
    "Timeline": {
        "add": (1.0, 2.0),
        "add_batch": ([1.0], [2.0]),
        "merge": None,
        "rows": (),
        "quantile": (0.5,),
        "current_interval": (),
        "count": (),
        "memory_bytes": (),
        "reset": (),
        "to_dict": (),
        "to_bytes": (),
        "__repr__": (),
        "__reduce__": (),
    },
}


class Stateless:
    """Pickles as an object of `cls` made by __new__, with no state to give it."""

    def __init__(self, cls):
        self.cls = cls

    def __reduce__(self):
        return copyreg.__newobj__, (self.cls,)


def busy(cls):
    target = cls()
    for method, args in CALLS[cls.__name__].items():
        if method[0] != "_" and method not in ("merge", "reset"):
            getattr(target, method)(*args)
    return target


def check_objects_without_state(module_name):
    engine = importlib.import_module(module_name)
    for name, calls in CALLS.items():
        cls = getattr(engine, name)
        for bare in (cls.__new__(cls), pickle.loads(pickle.dumps(Stateless(cls), 0))):
            for method, args in calls.items():
                with pytest.raises(TypeError, match=f"^{name} is not initialised$"):
                    getattr(bare, method)(*(args if args is not None else (cls(),)))
            with pytest.raises(TypeError, match=f"^{name} is not initialised$"):
                cls().merge(bare)
            bare.__setstate__(busy(cls).to_dict())  # its one initialisation
            assert bare == busy(cls)


@pytest.mark.parametrize("engine", ENGINES.values(), ids=ENGINES.keys())
def test_objects_without_state_refuse_every_call(engine):
    isolated(check_objects_without_state, engine)


def test_every_method_is_called():
    for name, calls in CALLS.items():
        methods = {m for m in dir(getattr(tallyloom._native, name)) if not m.startswith("_")}
        assert methods - {"from_dict", "from_bytes"} == {
            method for method in calls if method[0] != "_"
        }


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("initialise", ["__init__", "__setstate__"])
def test_a_second_initialisation_is_refused(engine, name, initialise):
    cls = getattr(engine, name)
    state = cls().to_dict()
    assert_refused(
        busy(cls),
        lambda target: getattr(target, initialise)(*(() if initialise == "__init__" else (state,))),
        TypeError,
        f"{name} is already initialised",
        view=lambda target: target.to_dict(),
    )


@pytest.mark.parametrize("name", CALLS)
def test_a_subclass_rebuilds_copies_and_unpickles_as_itself(engine, name):
    base = getattr(engine, name)

    class Labelled(base):
        def __init__(self, label):
            super().__init__()
            self.label = label

    original = busy(base)
    rebuilt = Labelled.from_dict(original.to_dict())
    for twin in (rebuilt, copy.copy(rebuilt), copy.deepcopy(rebuilt)):
        assert type(twin) is Labelled
        assert twin.to_dict() == original.to_dict()
        assert not hasattr(twin, "label")  # its own __init__ never ran
    assert type(pickle.loads(pickle.dumps(original, 0))) is base


def test_the_engines_classes_never_compare_equal():
    assert tallyloom._native.TopK() != tallyloom._python.TopK()
    assert tallyloom._native.Timeline() != tallyloom._python.Timeline()
