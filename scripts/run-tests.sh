#!/usr/bin/env bash
# Sets everything up if needed, then runs the whole test suite; extra arguments go to pytest.
set -euo pipefail
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$project_root/scripts/setup.sh"
venv=${TALLYLOOM_VENV:-$project_root/.venv}
cd "$project_root"
exec "$venv/bin/python" -m pytest "$@"
