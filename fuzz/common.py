"""What the fuzz harnesses share.

Both engines imported under coverage, a view of an object that two engines can be compared by,
the outcome of a call, and the command line.

Coverage guidance comes from the Python code (the pure-Python engine, and the package's state
validator that the native reader calls first); the native code runs uninstrumented, so a crash
there is still caught, but reaching it is not steered.
"""

import contextlib
import gc
import json
import pathlib
import pickle
import sys
import traceback

import atheris

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "tests"), str(ROOT / "tests" / "states")]

WRITING_SEEDS = sys.argv[1:2] == ["--write-seeds"]

# Seeds need no coverage, and instrumenting takes seconds.
with contextlib.nullcontext() if WRITING_SEEDS else atheris.instrument_imports():
    import tallyloom  # noqa: F401 - the native reader runs its validator
    import tallyloom._python as python_engine
    from tallyloom._core_constants import DETERMINISTIC_STATE_NEEDS_PYTHON

from test_golden_states import GOLDEN_FILES, golden_answers, sketch_answers  # noqa: E402

import _tallyloom_cpp as native_engine  # noqa: E402

ENGINES = (native_engine, python_engine)
CLASS_NAMES = ("DDSketch", "HyperLogLog", "CountMinSketch", "StreamLog")
DETERMINISTIC_REFUSAL = ("ValueError", DETERMINISTIC_STATE_NEEDS_PYTHON)

# The errors a caller may be given; anything else escaping a call is a finding.
CLEAN_ERRORS = (TypeError, ValueError, OverflowError, KeyError, RuntimeError)


class DisagreementError(AssertionError):
    """The two engines answered the same input differently."""


def golden_states():
    """The stored states of tests/data/golden, as JSON text."""
    return [json.dumps(json.loads(path.read_text())["state"]) for path in GOLDEN_FILES]


def answers(obj):
    """What a caller reads from an object of either engine, besides its state."""
    return golden_answers(obj) if type(obj).__name__ == "StreamLog" else sketch_answers(obj)


def view(obj):
    """Everything an object of either engine answers, as text.

    It must also survive the trip through its state dictionary and through pickle unchanged.
    """
    if type(obj).__name__ not in CLASS_NAMES:
        return type(obj).__name__
    text = json.dumps([obj.to_dict(), answers(obj)])
    for copy in (type(obj).from_dict(obj.to_dict()), pickle.loads(pickle.dumps(obj))):
        again = json.dumps([copy.to_dict(), answers(copy)])
        if again != text or copy != obj:
            kind = type(obj).__name__
            raise AssertionError(f"a {kind} changed on a round trip:\n{text}\n{again}")
    return text


def outcome(call):
    """("ok", result) or the refusal; the wording of TypeError is each engine's own."""
    try:
        return ("ok", call())
    except TypeError:
        return ("TypeError", None)
    except CLEAN_ERRORS as error:
        return (type(error).__name__, str(error))


def check_agreement(native, python, allow_deterministic=False):
    """Raises DisagreementError unless both outcomes are the same.

    A state only the Python engine may restore is the one difference allowed where the caller
    says so.
    """
    if native == python:
        return
    if (
        allow_deterministic
        and native == DETERMINISTIC_REFUSAL
        and python[0] == "ok"
        and json.loads(python[1])[0]["deterministic"] is True
    ):
        return
    raise DisagreementError(f"native: {native!r}\npython: {python!r}")


class UnraisedError(AssertionError):
    """An error Python could only print, such as a buffer still exported when its owner died."""


unraised = []


def note_exception(kind, value, trace):
    unraised.append("".join(traceback.format_exception(kind, value, trace)))


def note_unraisable(hook):
    text = "".join(traceback.format_exception(hook.exc_type, hook.exc_value, hook.exc_traceback))
    unraised.append(f"{hook.err_msg or 'Exception ignored'}: {hook.object!r}\n{text}")


def checked(test_one_input):
    """The harness's test, also failing on an error that was printed instead of raised.

    Garbage is collected after every input, so whatever its death reports belongs to the input
    that made it.
    """

    def test(data):
        unraised.clear()
        try:
            test_one_input(data)
        finally:
            gc.collect()
        if unraised:
            raise UnraisedError("\n".join(unraised))

    return test


def main(test_one_input, seeds, **setup):
    """Runs a harness from its command line.

    `harness.py --write-seeds DIR` writes the seed inputs; any other arguments go to libFuzzer
    (a corpus directory, -max_total_time=N, or one input file to replay).
    """
    if WRITING_SEEDS:
        directory = pathlib.Path(sys.argv[2])
        directory.mkdir(parents=True, exist_ok=True)
        for index, seed in enumerate(seeds()):
            (directory / f"seed-{index:03d}").write_bytes(seed)
        return
    # A dealloc reports through sys.excepthook, a __del__ or a failed cleanup through
    # sys.unraisablehook.
    sys.excepthook = note_exception
    sys.unraisablehook = note_unraisable
    # What exists before the first input is never garbage; freezing it keeps the collection
    # after each input cheap.
    gc.collect()
    gc.freeze()
    atheris.Setup(sys.argv, checked(test_one_input), **setup)
    atheris.Fuzz()
