"""The module frame: interpreter check, caching, docstrings, argument conversion."""

import ast
import glob
import importlib
import os
import subprocess
import sys

import pytest

import _tallyloom_cpp

REGISTERED_CLASSES = ["DDSketch", "HyperLogLog", "CountMinSketch", "StreamLog"]


def test_module_docstring_has_its_em_dash():
    assert _tallyloom_cpp.__doc__ == (
        "tallyloom C++ core \u2014 constant-memory streaming analytics engine"
    )


def test_classes_are_registered_in_order_with_their_docstrings():
    present = [name for name in vars(_tallyloom_cpp) if not name.startswith("_")]
    assert present == REGISTERED_CLASSES[: len(present)]
    assert _tallyloom_cpp.DDSketch.__doc__ == (
        "Logarithmic quantile sketch. O(1) memory for any percentile."
    )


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


def _python_313():
    candidates = sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.13*/bin/python3.13")))
    for candidate in ["python3.13", *candidates]:
        try:
            subprocess.run([candidate, "-c", "pass"], check=True, capture_output=True)
        except OSError, subprocess.CalledProcessError:
            continue
        return candidate
    return None


def test_other_interpreter_versions_are_refused():
    python = _python_313()
    if python is None:
        pytest.skip("no CPython 3.13 interpreter on this machine")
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
        "Python version mismatch: module was compiled for Python 3.14, "
        f"but the interpreter version is incompatible: {version}."
    )


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "value, expected",
    [(3, 3.0), (True, 1.0), (Floaty(), 2.5)],
)
def test_float_parameters_accept_numbers(value, expected):
    sketch = _tallyloom_cpp.DDSketch()
    sketch.add(value)
    assert sketch.max() == expected


@pytest.mark.parametrize("value", ["3.0", None, 10**400, object(), b"1"])
def test_float_parameters_refuse_non_numbers(value):
    sketch = _tallyloom_cpp.DDSketch()
    with pytest.raises(TypeError):
        sketch.add(value)
    assert sketch.count() == 0


def test_keyword_and_positional_arguments_are_the_same():
    by_keyword = _tallyloom_cpp.DDSketch(relative_accuracy=0.05)
    by_position = _tallyloom_cpp.DDSketch(0.05)
    by_keyword.merge(by_position)  # only equal accuracies merge
    with pytest.raises(TypeError):
        _tallyloom_cpp.DDSketch(accuracy=0.05)


@pytest.mark.parametrize("other", [None, 1.0, "sketch"])
def test_merge_refuses_other_types(other):
    with pytest.raises(TypeError):
        _tallyloom_cpp.DDSketch().merge(other)


def test_type_stub_lists_every_member():
    stub_path = os.path.join(os.path.dirname(_tallyloom_cpp.__file__), "_tallyloom_cpp.pyi")
    with open(stub_path, encoding="utf-8") as stub:
        tree = ast.parse(stub.read())
    stubbed = {
        node.name: {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
        for node in tree.body
        if isinstance(node, ast.ClassDef)
    }
    assert list(stubbed) == REGISTERED_CLASSES
    for name, members in stubbed.items():
        actual = {member for member in vars(getattr(_tallyloom_cpp, name)) if member[0] != "_"}
        assert members - {"__init__"} == actual, name
