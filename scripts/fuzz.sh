#!/usr/bin/env bash
# Bounded coverage-guided fuzzing of the state readers, unpickling, batch ingestion and the
# access-log parser, seeded from the golden states, small streams and log lines. A finding (crash, disagreement of the engines,
# memory or time out) is written to build/fuzz/<harness>/ and makes the script fail.
#
#   scripts/fuzz.sh [SECONDS_PER_HARNESS] [HARNESS...]
#
# 12 seconds for each of from_dict, sketch_states, unpickle, add_batch and log_parser by default,
# about a minute in all. Corpora stay in
# build/fuzz/<harness>/corpus, so every run starts where the last one ended.
set -euo pipefail
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${TALLYLOOM_VENV:-$project_root/.venv}
python=$venv/bin/python
seconds=${1:-12}
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
    harnesses=(from_dict sketch_states unpickle add_batch log_parser)
fi

"$python" -c "import atheris" 2>/dev/null || "$python" -m pip install --quiet atheris

status=0
for harness in "${harnesses[@]}"; do
    script=$project_root/fuzz/fuzz_$harness.py
    work=$project_root/build/fuzz/$harness
    mkdir -p "$work/corpus"
    "$python" "$script" --write-seeds "$work/seeds" 2>/dev/null
    options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1)
    options+=(-artifact_prefix="$work/")
    if [ -f "$project_root/fuzz/$harness.dict" ]; then
        options+=(-dict="$project_root/fuzz/$harness.dict")
    fi
    echo "== fuzz $harness for ${seconds}s"
    if ! "$python" "$script" "${options[@]}" "$work/corpus" "$work/seeds" \
        >"$work/log" 2>&1; then
        status=1
        grep -v '^INFO: Instrumenting' "$work/log" | tail -n 40
        echo "== fuzz $harness: FINDING, see $work/ (replay: $python $script <file>)"
    else
        grep -E '^(#[0-9]+\s+DONE|stat::number_of_executed_units)' "$work/log" || true
    fi
done
exit $status
