#!/usr/bin/env python3
"""Fuzzes unpickling into the engine classes.

Every engine class a pickle names is taken from one engine, then from the other: the two must
end alike (the same kind of refusal, or objects that answer the same), and an engine object that
comes out, however it was built, must answer or refuse cleanly, never crash.

Only the engine classes, their public methods, `object` and copyreg's constructors can be
named: the unpickler refuses every other global, so no input reaches anything else (not even
`list(range(10**10))`; the pickle opcodes build every container themselves).

CPython's unpickler sizes its memo by the largest index a PUT names, and some of its buffers by
the length an opcode declares, before it reads on: five bytes make it allocate gigabytes, and a
BYTEARRAY8 too long to allocate leaves a freed bytearray with a buffer exported. That is its own
behaviour, not ours, so only pickles that parse to their end within small bounds are loaded.
"""

import copyreg
import io
import json
import pickle
import pickletools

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


# Far more than a pickle of some kilobytes can use, and a memo of a megabyte at most.
MEMO_BOUND = 1 << 16
MEMO_OPCODES = ("PUT", "BINPUT", "LONG_BINPUT")


def loadable(data):
    """Whether the pickle parses to its STOP within small bounds.

    Its memo indexes must be small and its frames no longer than itself; a length it declares
    beyond its end stops the parse.
    """
    try:
        for opcode, argument, _ in pickletools.genops(data):
            if opcode.name in MEMO_OPCODES and argument >= MEMO_BOUND:
                return False
            if opcode.name == "FRAME" and argument > len(data):
                return False
    except Exception:  # any way CPython's own parser may fail
        return False
    return True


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
    except Exception as error:  # a hostile pickle may fail in many ways, all of them clean
        # Loading a loadable pickle, CPython itself allocates little and never errs inside:
        # either is the engines' doing.
        if isinstance(error, (SystemError, MemoryError)):
            raise
        return ("not unpickled", type(error).__name__)
    # Built any way at all, an engine object answers or refuses cleanly.
    return [outcome(lambda obj=obj: view(obj)) for obj in engine_objects(value)]


def test_one_input(data):
    if not loadable(data):
        return
    native, python = (unpickle_and_use(data, engine) for engine in ENGINES)
    check_agreement(native, python)


def seeds():
    found = []
    for text in golden_states():
        for engine in ENGINES:
            log = engine.StreamLog.from_dict(json.loads(text))
            sketches = [log.to_dict()[section] for section in ("latency", "uniques", "events")]
            objects = [log] + [
                getattr(engine, name).from_dict(state) for name, state in zip(CLASS_NAMES, sketches)
            ]
            found += [pickle.dumps(obj, protocol) for obj in objects for protocol in range(6)]
    return found


if __name__ == "__main__":
    main(test_one_input, seeds)
