#!/usr/bin/env bash
# Sets everything up if needed, then runs `tallyloom demo`: a generated access log summarised
# beside the exact figures.
set -euo pipefail
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$project_root/scripts/setup.sh" >&2
venv=${TALLYLOOM_VENV:-$project_root/.venv}
exec "$venv/bin/tallyloom" demo "$@"
