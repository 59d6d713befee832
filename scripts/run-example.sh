#!/usr/bin/env bash
# Sets everything up if needed (the package and rich only), then runs `tallyloom demo`: a
# generated access log summarised beside the exact figures. TALLYLOOM_PYTHON names another
# interpreter (CPython 3.11 to 3.14), as for scripts/setup.sh.
set -euo pipefail
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$project_root/scripts/setup.sh" --extras rich >&2
venv=${TALLYLOOM_VENV:-$project_root/.venv}
exec "$venv/bin/tallyloom" demo "$@"
