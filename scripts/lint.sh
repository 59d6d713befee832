#!/usr/bin/env bash
# Sets everything up if needed, then runs every static check over the whole tree: ruff's lint
# and format check of the Python sources, clang-format's check of the C++ sources, clang-tidy over
# the binding sources and the core headers they include, mypy over the package, the extension's
# stub and the examples, the reference pages against the stubs and the command's help, the
# constants the Python side takes from the C++ headers, and what a user of the installed package
# sees: stubtest of the stubs against the built modules, and a typed user script under
# mypy and pyright. Every check runs; any finding fails the script.
set -euo pipefail
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$project_root/scripts/setup.sh"
venv=${TALLYLOOM_VENV:-$project_root/.venv}
cd "$project_root"

failed=()
check() {
    local name=$1
    shift
    printf '[lint] %s\n' "$name"
    "$@" || failed+=("$name")
}

mapfile -t cpp_sources < <(find core bindings tests/native benchmarks/native \
    -name '*.cpp' -o -name '*.hpp' | sort)

check "ruff check" "$venv/bin/ruff" check .
check "ruff format" "$venv/bin/ruff" format --check .
check "clang-format" "$venv/bin/clang-format" --dry-run --Werror "${cpp_sources[@]}"
check "mypy" "$venv/bin/mypy"
check "mypy examples" "$venv/bin/mypy" --strict examples
check "reference pages" "$venv/bin/python" scripts/gen-api-docs.py --check
check "core constants" "$venv/bin/python" scripts/gen-core-constants.py --check

# clang-tidy reads the compile commands of a configuration of its own: each module's unit (the
# unity build) holds its sources, so pybind11's headers are read once per module, not per file.
# Clang does not report the GCC atomics CPython's headers look for, though it has them.
tidy_build=build/tidy
tidy_units() {
    "$venv/bin/python" -c '
import json, sys
for entry in json.load(sys.stdin):
    print(entry["file"])' <"$tidy_build/compile_commands.json"
}
clang_tidy() {
    "$venv/bin/cmake" -S . -B "$tidy_build" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
        -DPython_EXECUTABLE="$venv/bin/python" -DTALLYLOOM_UNITY_BUILD=ON \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null || return 1
    tidy_units | xargs -P "$(nproc)" -n 1 clang-tidy -p "$tidy_build" --quiet \
        --extra-arg=-D_Py_USE_GCC_BUILTIN_ATOMICS=1
}
check "clang-tidy" clang_tidy

# From a folder outside the source tree, so that only the installed package is seen.
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cp tests/typing/user_script.py tests/typing/pyrightconfig.json "$outside"
from_outside() { (cd "$outside" && "$@"); }
# stubtest compares the stubs of the source tree with the built modules.
check "stubtest" from_outside env MYPYPATH="$project_root/bindings/tallyloom_cpp:$project_root" \
    "$venv/bin/python" -m mypy.stubtest \
    --allowlist "$project_root/tests/typing/stubtest-allowlist.txt" _tallyloom_cpp tallyloom._native
check "mypy user script" from_outside "$venv/bin/mypy" --strict \
    --cache-dir "$project_root/.mypy_cache/user-script" user_script.py
check "pyright user script" from_outside "$venv/bin/pyright" --pythonpath "$venv/bin/python" \
    user_script.py

if [ "${#failed[@]}" -ne 0 ]; then
    printf '[lint] failed: %s\n' "${failed[*]}" >&2
    exit 1
fi
printf '[lint] all checks passed\n'
