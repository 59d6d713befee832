#!/usr/bin/env bash
# Bounded coverage-guided fuzzing of the state readers, unpickling, batch ingestion, the
# access-log parser and the command run end to end on hostile logs, seeded from the golden
# states, small streams and log lines. A finding
# (crash, disagreement of the engines, memory or time out) is written to
# build/fuzz/<harness>/, its path printed, and the script fails.
#
#   scripts/fuzz.sh [SECONDS_PER_HARNESS] [HARNESS...]
#
# 10 seconds for each of from_dict, sketch_states, from_bytes, unpickle, add_batch, log_parser
# and command by default, about two minutes in all with their start-up. Corpora stay in
# build/fuzz/<harness>/corpus, so every run starts where the last one ended. Needs the virtual
# environment that scripts/setup.sh makes; atheris, pinned, is installed into it on first use.
# With TALLYLOOM_FUZZ_REPEATABLE set, each harness runs a fixed number of inputs from a fixed
# seed instead (as CI does).
set -euo pipefail
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${TALLYLOOM_VENV:-$project_root/.venv}
python=$venv/bin/python
seconds=${1:-10}
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
    harnesses=(from_dict sketch_states from_bytes unpickle add_batch log_parser command)
fi
atheris_version=3.1.0
# libFuzzer polls the resident size once a second; the address-space limit makes a runaway
# allocation fail at once, as a MemoryError the harness reports, before it can exhaust the host.
rss_limit_mb=2048
address_space_kb=$((6 * 1024 * 1024))
# Instrumenting the imports and loading the corpus come before the fuzzing time starts.
startup_seconds=180

installed=$("$python" -c "import importlib.metadata as m; print(m.version('atheris'))" \
    2>/dev/null || true)
if [ "$installed" != "$atheris_version" ]; then
    "$python" -m pip install --quiet --disable-pip-version-check "atheris==$atheris_version"
fi

status=0
for harness in "${harnesses[@]}"; do
    script=$project_root/fuzz/fuzz_$harness.py
    if [ ! -f "$script" ]; then
        echo "fuzz: no harness fuzz/fuzz_$harness.py" >&2
        exit 2
    fi
    work=$project_root/build/fuzz/$harness
    mkdir -p "$work/corpus"
    log=$work/log
    if ! "$python" "$script" --write-seeds "$work/seeds" >"$log" 2>&1; then
        grep -v '^INFO: Instrumenting' "$log" >&2
        echo "fuzz: $harness could not write its seeds; has scripts/setup.sh made $venv?" >&2
        exit 2
    fi
    if [ -n "${TALLYLOOM_FUZZ_REPEATABLE:-}" ]; then
        # CI: a fixed seed and a fixed number of inputs, about ten seconds each, so a run can
        # fail only on a change of the code, never on the speed of the machine.
        case $harness in
            add_batch) runs=600 ;;
            unpickle) runs=8000 ;;
            log_parser) runs=4000 ;;
            command) runs=3000 ;;
            *) runs=15000 ;;
        esac
        options=(-seed=20261216 -runs="$runs" -timeout=20 -rss_limit_mb="$rss_limit_mb")
        export PYTHONHASHSEED=0
    else
        options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb="$rss_limit_mb")
    fi
    options+=(-print_final_stats=1 -artifact_prefix="$work/")
    if [ -f "$project_root/fuzz/$harness.dict" ]; then
        options+=(-dict="$project_root/fuzz/$harness.dict")
    fi
    echo "== fuzz $harness"
    result=0
    (
        ulimit -v "$address_space_kb"
        exec timeout --kill-after=10 $((seconds + startup_seconds)) \
            "$python" "$script" "${options[@]}" "$work/corpus" "$work/seeds"
    ) >"$log" 2>&1 || result=$?
    if [ "$result" -eq 0 ]; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        echo "== fuzz $harness: clean, ${runs:-?} inputs, ${rate:-?} per second"
        continue
    fi
    status=1
    grep -v '^INFO: Instrumenting' "$log" | tail -n 40
    finding=$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)
    if [ -n "$finding" ]; then
        echo "== fuzz $harness: FINDING $finding"
        echo "   replay: $python $script $finding"
    elif [ "$result" -eq 124 ] || [ "$result" -eq 137 ]; then
        echo "== fuzz $harness: FINDING, the run did not end in time; see $log"
    else
        echo "== fuzz $harness: FAILED (status $result) without a reproducer; see $log"
    fi
done
exit $status
