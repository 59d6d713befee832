"""The module frame: interpreter check, caching, its classes, docstrings, type stub.

All native only: the pure-Python engine has no module frame of its own to check.
"""

import ast
import importlib
import pathlib
import subprocess
import sys

import pytest

import _tallyloom_cpp

pytestmark = pytest.mark.native_only

REGISTERED_CLASSES = ["DDSketch", "HyperLogLog", "CountMinSketch", "StreamLog"]


def test_module_docstring():
    assert _tallyloom_cpp.__doc__ == (
        "tallyloom C++ core \u2014 constant-memory streaming analytics engine"
    )


def test_module_holds_the_four_classes_in_order():
    present = [name for name in vars(_tallyloom_cpp) if not name.startswith("_")]
    assert present == REGISTERED_CLASSES


# Each class's docstring and its first methods, as words; the methods added to them later carry
# full docstrings.
FIXED_MEMBERS = {
    "DDSketch": (
        "Logarithmic quantile sketch. O(1) memory for any percentile.",
        "add add_batch quantile min max count memory_bytes merge reset",
    ),
    "HyperLogLog": (
        "Probabilistic cardinality estimator. O(1) memory.",
        "add_string add_int estimate memory_bytes precision merge reset",
    ),
    "CountMinSketch": (
        "Probabilistic frequency estimator. Never underestimates.",
        (
            "add_string add_int estimate_string estimate_int total_count width depth "
            "memory_bytes merge reset"
        ),
    ),
    "StreamLog": (
        (
            "Streaming approximate analytics engine in constant memory.\n\n"
            "Tracks latency percentiles (DDSketch), event frequency (Count-Min),\n"
            "and cardinality (HyperLogLog) over unlimited events using ~93 KB."
        ),
        (
            "add_latency add_batch percentile p50 p95 p99 p999 count_greater_than add_event "
            "event_count add_unique unique_count total_events latency_count memory_bytes "
            "memory_kb reset merge stats memory_breakdown to_dict from_dict"
        ),
    ),
}


def public_members(name):
    return [member for member in vars(getattr(_tallyloom_cpp, name)) if not member.startswith("_")]


@pytest.mark.parametrize("name", FIXED_MEMBERS)
def test_classes_have_their_docstrings_and_first_methods(name):
    docstring, members = FIXED_MEMBERS[name]
    assert getattr(_tallyloom_cpp, name).__doc__ == docstring
    assert set(members.split()) <= set(public_members(name))


@pytest.mark.parametrize("name", FIXED_MEMBERS)
def test_added_methods_have_full_docstrings(name):
    added = set(public_members(name)) - set(FIXED_MEMBERS[name][1].split())
    for member in sorted(added):
        text = getattr(getattr(_tallyloom_cpp, name), member).__doc__
        # Past the signature pybind11 writes: a summary, a description and an example.
        assert text.count("\n") > 3, member
        assert "Example:" in text, member


@pytest.mark.parametrize(
    "method, summary",
    [
        ("DDSketch.add", "Add a single observation."),
        ("DDSketch.add_batch", "Bulk-add values from an iterable (fast path for numpy arrays)."),
        ("HyperLogLog.add_string", "Add a string item."),
        ("HyperLogLog.add_int", "Add a uint64 item."),
        ("StreamLog.add_latency", "Add a latency measurement."),
        (
            "StreamLog.add_batch",
            "Bulk-add latency values from an iterable (fast path for numpy arrays).",
        ),
    ],
)
def test_method_docstrings_end_with_their_summary(method, summary):
    class_name, name = method.split(".")
    assert getattr(getattr(_tallyloom_cpp, class_name), name).__doc__.rstrip().endswith(summary)


@pytest.mark.parametrize(
    "method",
    [
        "HyperLogLog.estimate",
        *(f"CountMinSketch.{name}" for name in FIXED_MEMBERS["CountMinSketch"][1].split()),
    ],
)
def test_one_line_docstrings(method):
    class_name, name = method.split(".")
    assert "\n" not in getattr(getattr(_tallyloom_cpp, class_name), name).__doc__.strip()


def test_reimport_and_reload_return_the_cached_module():
    module = _tallyloom_cpp
    sketch_class = module.DDSketch
    assert importlib.reload(module) is module
    del sys.modules["_tallyloom_cpp"]
    try:
        again = importlib.import_module("_tallyloom_cpp")
        assert again is module
        assert again.DDSketch is sketch_class
    finally:
        sys.modules["_tallyloom_cpp"] = module


def _other_python():
    # The release before the one built for (after it, for the oldest): its interpreter can load
    # the module's file, so that the module's own check is what refuses it.
    minor = sys.version_info.minor - 1 if sys.version_info[:2] > (3, 11) else 12
    versions = pathlib.Path("~/.pyenv/versions").expanduser()
    candidates = sorted(versions.glob(f"3.{minor}*/bin/python3.{minor}"))
    for candidate in [f"python3.{minor}", *candidates]:
        try:
            subprocess.run([candidate, "-c", "pass"], check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError):
            continue
        return candidate
    return None


def test_other_interpreter_versions_are_refused():
    python = _other_python()
    if python is None:
        pytest.skip("no interpreter of the neighbouring CPython release on this machine")
    script = (
        "import importlib.machinery as m, importlib.util as u, sys\n"
        "path = sys.argv[1]\n"
        "spec = u.spec_from_file_location('_tallyloom_cpp', path,"
        " loader=m.ExtensionFileLoader('_tallyloom_cpp', path))\n"
        "try:\n"
        "    u.module_from_spec(spec)\n"
        "except ImportError as error:\n"
        "    print(error, end='')\n"
        "    print('|' + sys.version, end='')\n"
    )
    result = subprocess.run(
        [python, "-c", script, _tallyloom_cpp.__file__], capture_output=True, text=True, check=True
    )
    message, _, version = result.stdout.partition("|")
    assert message == (
        f"Python version mismatch: module was compiled for Python 3.{sys.version_info.minor}, "
        f"but the interpreter version is incompatible: {version}."
    )


def shipped_stub():
    """The stub beside the module in the build folder, in its stub package once installed."""
    module = pathlib.Path(_tallyloom_cpp.__file__)
    beside = module.with_name("_tallyloom_cpp.pyi")
    return beside if beside.exists() else module.with_name("_tallyloom_cpp-stubs") / "__init__.pyi"


def test_type_stub_lists_every_member():
    with shipped_stub().open(encoding="utf-8") as stub:
        tree = ast.parse(stub.read())
    stubbed = {
        node.name: {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
        for node in tree.body
        if isinstance(node, ast.ClassDef)
    }
    assert set(stubbed) == set(REGISTERED_CLASSES)
    for name, members in stubbed.items():
        actual = {member for member in vars(getattr(_tallyloom_cpp, name)) if member[0] != "_"}
        assert {member for member in members if member[0] != "_"} == actual, name
