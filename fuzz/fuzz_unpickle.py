#!/usr/bin/env python3
"""Fuzzes unpickling into the engine classes.

Every engine class a pickle names is taken from one engine, then from the other: the two must
end alike (the same kind of refusal, or objects that answer the same), and an engine object that
comes out, however it was built, must answer or refuse cleanly, never crash.

Only the engine classes, their public methods, `object` and copyreg's constructors can be
named: the unpickler refuses every other global, so no input reaches anything else (not even
`list(range(10**10))`; the pickle opcodes build every container themselves).
"""

import copyreg
import io
import json
import pickle

from common import CLASS_NAMES, ENGINES, check_agreement, golden_states, main, outcome, view

ENGINE_MODULES = ("_tallyloom_cpp", "tallyloom", "tallyloom._python", "tallyloom.facade")
COPYREG = ("_reconstructor", "__newobj__", "__newobj_ex__")
# The protocol's own entry points on an engine class, besides its public methods.
PROTOCOL_NAMES = ("__new__", "__init__", "__setstate__", "__getstate__", "__reduce__")


class EngineUnpickler(pickle.Unpickler):
    def __init__(self, data, engine):
        super().__init__(io.BytesIO(data))
        self.engine = engine
        self.classes = {getattr(engine, name) for name in CLASS_NAMES}

    def find_class(self, module, name):
        from_engine = module in ENGINE_MODULES or module.startswith("tallyloom._python.")
        if from_engine and name in (*CLASS_NAMES, "_PythonStreamLog"):
            return getattr(self.engine, name.removeprefix("_Python"))
        if module in ("builtins", "__builtin__"):
            if name == "getattr":
                return self.engine_getattr
            if name == "object":
                return object
        if module in ("copyreg", "copy_reg") and name in COPYREG:
            return getattr(copyreg, name)
        raise pickle.UnpicklingError(f"refused global {module}.{name}")

    def engine_getattr(self, obj, name, *default):
        allowed = obj in self.classes and (not name.startswith("_") or name in PROTOCOL_NAMES)
        if not allowed:
            raise pickle.UnpicklingError(f"refused attribute {name!r}")
        return getattr(obj, name, *default)


def engine_objects(value, depth=0):
    """The engine objects in an unpickled value, looking a little way into containers."""
    if type(value).__name__ in CLASS_NAMES:
        yield value
    elif depth < 3 and isinstance(value, (list, tuple, set, frozenset, dict)):
        items = value.values() if isinstance(value, dict) else value
        for item in list(items)[:8]:
            yield from engine_objects(item, depth + 1)


def unpickle_and_use(data, engine):
    try:
        value = EngineUnpickler(data, engine).load()
    except Exception as error:  # a malformed pickle may fail in many ways, all of them clean
        if isinstance(error, SystemError):
            raise
        return ("not unpickled", type(error).__name__)
    # Built any way at all, an engine object answers or refuses cleanly.
    return [outcome(lambda obj=obj: view(obj)) for obj in engine_objects(value)]


def test_one_input(data):
    native, python = (unpickle_and_use(data, engine) for engine in ENGINES)
    check_agreement(native, python)


def seeds():
    found = []
    for text in golden_states():
        for engine in ENGINES:
            log = engine.StreamLog.from_dict(json.loads(text))
            # Protocols 0 and 1 only from the Python engine: the native one cannot write them.
            protocols = range(2, 6) if engine is ENGINES[0] else range(6)
            found += [pickle.dumps(log, protocol) for protocol in protocols]
    return found


if __name__ == "__main__":
    main(test_one_input, seeds)
