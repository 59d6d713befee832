"""Calls on an object at the wrong point of its life, on both engines.

Pickled at any protocol, used before it has its state, initialised a second time, called with
another form's keyword, rebuilt as a subclass. The native engine once aborted or read raw memory
on some of these, so the checks that may end the interpreter run in a fresh one, where a crash
fails a single test.
"""

import copy
import copyreg
import importlib
import pickle

import pytest

import _tallyloom_cpp
import tallyloom._python
from support import answers, assert_refused, isolated
from tallyloom import _core_constants as core

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
# One call of every method, by class; None stands for a live object of the same class.
CALLS = {
    "DDSketch": {
        "add": (1.0,),
        "add_batch": ([1.0],),
        "quantile": (0.5,),
        "min": (),
        "max": (),
        "count": (),
        "memory_bytes": (),
        "merge": None,
        "reset": (),
        "to_dict": (),
        "to_bytes": (),
        "quantile_bounds": (0.5,),
        "__repr__": (),
        "__reduce__": (),
        "__eq__": None,
    },
    "HyperLogLog": {
        "add_string": ("a",),
        "add_int": (1,),
        "estimate": (),
        "memory_bytes": (),
        "precision": (),
        "merge": None,
        "reset": (),
        "to_dict": (),
        "to_bytes": (),
        "estimate_unbiased": (),
        "estimate_bounds": (),
        "add_batch": (["a", 1],),
        "__repr__": (),
        "__reduce__": (),
        "__eq__": None,
    },
    "CountMinSketch": {
        "add_string": ("a",),
        "add_int": (1,),
        "estimate_string": ("a",),
        "estimate_int": (1,),
        "total_count": (),
        "width": (),
        "depth": (),
        "memory_bytes": (),
        "merge": None,
        "reset": (),
        "to_dict": (),
        "to_bytes": (),
        "error_bound": (),
        "count_bounds": ("a",),
        "add_batch": (["a", 1], [1, 2]),
        "__repr__": (),
        "__reduce__": (),
        "__eq__": None,
    },
    "StreamLog": {
        "add_latency": (1.0,),
        "add_batch": ([1.0],),
        "percentile": (0.5,),
        "p50": (),
        "p95": (),
        "p99": (),
        "p999": (),
        "count_greater_than": (1.0,),
        "add_event": ("a",),
        "event_count": ("a",),
        "add_unique": ("a",),
        "unique_count": (),
        "total_events": (),
        "latency_count": (),
        "memory_bytes": (),
        "memory_kb": (),
        "reset": (),
        "merge": None,
        "stats": (),
        "memory_breakdown": (),
        "to_dict": (),
        "to_bytes": (),
        "unique_count_unbiased": (),
        "unique_count_bounds": (),
        "event_count_bounds": ("a",),
        "percentile_bounds": (0.5,),
        "add_events": (["a", 1], [1, 2]),
        "add_uniques": (["a", 1],),
        "__repr__": (),
        "__reduce__": (),
        "__eq__": None,
    },
}
# A state each class refuses, made from one it wrote, and the refusal.
BROKEN_STATES = {
    "DDSketch": (
        lambda state: {**state, "count": state["count"] + 1},
        core.DD_SKETCH_RESTORED_BINS_SUM_COUNT,
    ),
    "HyperLogLog": (
        lambda state: {**state, "registers": state["registers"][1:]},
        core.HYPER_LOG_LOG_REGISTER_COUNT_MISMATCH,
    ),
    "CountMinSketch": (
        lambda state: {**state, "total": state["total"] + 1},
        core.RESTORE_CMS_ROW_SUMS_DIFFER_TOTAL,
    ),
    "StreamLog": (
        lambda state: {**state, "total": 1},
        core.STREAM_LOG_TOTALS_DISAGREE,
    ),
}
# What each class answers, to show that a refused call changed nothing.
VIEWS = {
    "DDSketch": lambda sketch: (sketch.count(), sketch.min(), sketch.max(), sketch.quantile(0.5)),
    "HyperLogLog": lambda sketch: (sketch.precision(), sketch.estimate()),
    "CountMinSketch": lambda sketch: (sketch.total_count(), sketch.estimate_string("a")),
    "StreamLog": answers,
}


class Labelled:
    """A subclass's own constructor, which neither from_dict nor unpickling calls."""

    def __init__(self, label):
        super().__init__()
        self.label = label


class NativeLabelled(Labelled, _tallyloom_cpp.StreamLog):
    pass


class PythonLabelled(Labelled, tallyloom._python.StreamLog):
    pass


SUBCLASSES = {"_tallyloom_cpp": NativeLabelled, "tallyloom._python": PythonLabelled}


class Stateless:
    """Pickles as an object of `cls` made by __new__, with no state to give it.

    At protocol 0, which takes any reduction.
    """

    def __init__(self, cls):
        self.cls = cls

    def __reduce__(self):
        return copyreg.__newobj__, (self.cls,)


def busy(engine, name):
    """An object of the class, holding something."""
    target = getattr(engine, name)(*((0.01, 4, 4, 2) if name == "StreamLog" else ()))
    if name == "StreamLog":
        for value in (2.0, 0.5, -2.0, 0.0):
            target.add_latency(value)
        target.add_event("a", 3)
        target.add_unique("x")
    else:
        target.merge(getattr(engine, name)())
        getattr(target, next(iter(CALLS[name])))(*next(iter(CALLS[name].values())))
    return target


def call(target, method, args):
    getattr(target, method)(*(args if args is not None else (type(target)(),)))


def check_pickling(module_name):
    engine = importlib.import_module(module_name)
    log = busy(engine, "StreamLog")
    labelled = SUBCLASSES[module_name].from_dict(log.to_dict())
    originals = [(name, busy(engine, name)) for name in CALLS] + [("StreamLog", labelled)]
    for protocol in PROTOCOLS:
        for name, original in originals:
            clone = pickle.loads(pickle.dumps(original, protocol))
            assert type(clone) is type(original), protocol
            assert VIEWS[name](clone) == VIEWS[name](original), protocol
            assert clone == original, protocol


def check_objects_without_state(module_name):
    engine = importlib.import_module(module_name)
    for name, calls in CALLS.items():
        cls = getattr(engine, name)
        made_bare = cls.__new__(cls)
        unpickled_bare = pickle.loads(pickle.dumps(Stateless(cls), 0))
        for bare in (made_bare, unpickled_bare):
            for method, args in calls.items():
                with pytest.raises(TypeError, match=f"^{name} is not initialised$"):
                    call(bare, method, args)
            with pytest.raises(TypeError, match=f"^{name} is not initialised$"):
                cls().merge(bare)
            with pytest.raises(AttributeError, match=r"'append'$"):  # as unpickling may look up
                bare.append  # noqa: B018
        # Still open to its one initialisation, after which every call works; a refused state
        # leaves it without one.
        made_bare.__init__()
        state = busy(engine, name).to_dict()
        broken, message = BROKEN_STATES[name]
        with pytest.raises(ValueError, match=f"^{message}$"):
            unpickled_bare.__setstate__(broken(state))
        with pytest.raises(TypeError, match=f"^{name} is not initialised$"):
            unpickled_bare.to_dict()
        unpickled_bare.__setstate__(state)
        assert VIEWS[name](unpickled_bare) == VIEWS[name](busy(engine, name))
        for method, args in calls.items():
            call(made_bare, method, args)


def test_every_method_is_called():
    for name, calls in CALLS.items():
        native = getattr(_tallyloom_cpp, name)
        methods = {member for member in vars(native) if not member.startswith("_")}
        assert methods - {"from_dict", "from_bytes"} == {
            method for method in calls if method[0] != "_"
        }


def test_pickling_at_every_protocol(engine):
    isolated(check_pickling, engine.__name__)


def test_objects_without_state_refuse_every_call(engine):
    isolated(check_objects_without_state, engine.__name__)


@pytest.mark.parametrize("name", CALLS)
def test_a_second_initialisation_is_refused(engine, name):
    assert_refused(
        busy(engine, name),
        lambda target: target.__init__(),
        TypeError,
        f"{name} is already initialised",
        VIEWS[name],
    )


@pytest.mark.parametrize("name", CALLS)
def test_restoring_into_a_live_object_is_refused(engine, name):
    state = getattr(engine, name)().to_dict()
    assert_refused(
        busy(engine, name),
        lambda target: target.__setstate__(state),
        TypeError,
        f"{name} is already initialised",
        VIEWS[name],
    )


@pytest.mark.parametrize(
    "misuse",
    [
        lambda log: log.add_event(name=5),
        lambda log: log.add_event(key="a"),
        lambda log: log.add_event(name="a", key=5),
        lambda log: log.add_event("a", key=5),
        lambda log: log.event_count(name=5),
        lambda log: log.event_count(key="a"),
        lambda log: log.add_unique(item=5),
        lambda log: log.add_unique(id="x"),
        lambda log: log.add_unique("x", id=5),
    ],
)
def test_a_keyword_names_its_form(engine, misuse):
    assert_refused(busy(engine, "StreamLog"), misuse, TypeError, None)


def test_keywords_and_positions_select_the_same_form(engine):
    by_keyword, by_position = busy(engine, "StreamLog"), busy(engine, "StreamLog")
    by_keyword.add_event(name="a", count=2)
    by_keyword.add_event(key=5, count=3)
    by_keyword.add_unique(item="y")
    by_keyword.add_unique(id=7)
    by_position.add_event("a", 2)
    by_position.add_event(5, 3)
    by_position.add_unique("y")
    by_position.add_unique(7)
    assert answers(by_keyword) == answers(by_position)
    assert by_keyword.event_count(name="a") == by_keyword.event_count("a") == 5
    assert by_keyword.event_count(key=5) == by_keyword.event_count(5) == 3


def test_a_subclass_rebuilds_and_copies_as_itself(engine):
    log = busy(engine, "StreamLog")
    subclass = SUBCLASSES[engine.__name__]
    rebuilt = subclass.from_dict(log.to_dict())
    for twin in (rebuilt, copy.copy(rebuilt), copy.deepcopy(rebuilt)):
        assert type(twin) is subclass
        assert answers(twin) == answers(log)
        assert not hasattr(twin, "label")  # its own __init__ never ran
