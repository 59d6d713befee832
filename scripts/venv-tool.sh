#!/usr/bin/env bash
# Runs one tool of the project's virtual environment, where scripts/setup.sh installed the
# pinned versions that CI uses; the pre-commit hooks go through here. Usage: venv-tool.sh TOOL ARGS
set -euo pipefail
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${TALLYLOOM_VENV:-$project_root/.venv}
tool="$venv/bin/$1"
shift
if [ ! -x "$tool" ]; then
    printf '%s is missing: run scripts/setup.sh first\n' "$tool" >&2
    exit 1
fi
exec "$tool" "$@"
