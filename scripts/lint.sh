#!/usr/bin/env bash
# Sets everything up if needed, then runs every static check over the whole tree: ruff's lint
# and format check of the Python sources, clang-format's check of the C++ sources, and mypy
# over the package and the extension's stub. Every check runs; any finding fails the script.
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

mapfile -t cpp_sources < <(find core bindings ext tests/native benchmarks/native \
    -name '*.cpp' -o -name '*.hpp' | sort)

check "ruff check" "$venv/bin/ruff" check .
check "ruff format" "$venv/bin/ruff" format --check .
check "clang-format" "$venv/bin/clang-format" --dry-run --Werror "${cpp_sources[@]}"
check "mypy" "$venv/bin/mypy"

if [ "${#failed[@]}" -ne 0 ]; then
    printf '[lint] failed: %s\n' "${failed[*]}" >&2
    exit 1
fi
printf '[lint] all checks passed\n'
