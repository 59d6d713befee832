#!/usr/bin/env bash
# Builds the extension and the native tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (the "sanitize" CMake preset), runs the native tests, then the Python tests against that
# extension; extra arguments go to pytest. Any sanitizer report fails the run.
set -euo pipefail
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$project_root/scripts/setup.sh"
venv=${TALLYLOOM_VENV:-$project_root/.venv}
cd "$project_root"

"$venv/bin/cmake" --preset sanitize \
    -DPython_EXECUTABLE="$venv/bin/python" -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja"
"$venv/bin/cmake" --build --preset sanitize
"$venv/bin/ctest" --preset sanitize

# CPython itself is not instrumented, so the sanitizer runtimes must be loaded before it; its
# own allocations are never freed at exit, which is not ours to report.
runtimes="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
# ASan aborts on an allocation it cannot serve instead of letting it fail with bad_alloc, so
# the tests that provoke one are left out here.
export PYTHONPATH="$project_root/build/preset-sanitize" LD_PRELOAD="$runtimes"
export ASAN_OPTIONS=detect_leaks=0
# The installed extension would pass every test unchecked: make sure this build is the one used.
"$venv/bin/python" -c '
import sys, _tallyloom_cpp, tallyloom._native
for module in (_tallyloom_cpp, tallyloom._native):
    if "/preset-sanitize/" not in module.__file__:
        sys.exit("the sanitized extension was not loaded: " + module.__file__)'
# The examples exercise nothing the suite does not, and Ray's own binaries would inherit the
# sanitizer runtimes.
exec "$venv/bin/python" -m pytest -p no:cacheprovider -k "not unallocatable" \
    --ignore=tests/package/test_examples.py "$@"
