"""The package picks its backend: native when the extension imports, pure Python otherwise."""

import subprocess
import sys

import pytest

import _tallyloom_cpp
import tallyloom


@pytest.mark.native_only
def test_native_backend_is_used_when_the_module_imports():
    assert tallyloom.BACKEND == "native"
    assert tallyloom.StreamLog is _tallyloom_cpp.StreamLog
    assert tallyloom.DDSketch is _tallyloom_cpp.DDSketch


def test_pure_python_backend_without_the_extension():
    script = (
        "import sys\n"
        "sys.modules['_tallyloom_cpp'] = None\n"  # makes the import fail
        "import tallyloom\n"
        "log = tallyloom.StreamLog()\n"
        "log.add_latency(2.0)\n"
        "log.add_event('login', 3)\n"
        "print(tallyloom.BACKEND, log.total_events(), repr(log), tallyloom.DDSketch.__module__)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    )
    assert result.stdout.strip() == (
        "python 4 StreamLog(events=4, memory=81.260 KB) tallyloom._python.ddsketch"
    )
