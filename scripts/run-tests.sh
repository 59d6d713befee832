#!/usr/bin/env bash
# Sets everything up if needed, then runs the whole test suite; extra arguments go to pytest.
# TALLYLOOM_PYTHON names another interpreter (CPython 3.11 to 3.14), as for scripts/setup.sh.
set -euo pipefail
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$project_root/scripts/setup.sh" --extras test
venv=${TALLYLOOM_VENV:-$project_root/.venv}
cd "$project_root"
exec "$venv/bin/python" -m pytest "$@"
