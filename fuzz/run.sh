#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs each of them for
# SECONDS seconds, one after another:
#
#   fuzz/run.sh SECONDS [TARGET...]
#
# Every fuzz/<area>/fuzz_<name>.cpp is a target; it starts from its seed corpus
# fuzz/<area>/corpus_<name>/ (which must exist) and uses the dictionary
# fuzz/<area>/fuzz_<name>.dict when there is one. New inputs go to a scratch
# corpus under build/fuzz/corpus/, so the committed seeds stay small; a crash,
# leak or time-out input is written to build/fuzz/artifacts/ and ends the run
# with status 1. Each target's log is build/fuzz/logs/<target>.log.
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
cd "$(dirname "$0")/.."
build=$PWD/build/fuzz # absolute: a target may change its current folder

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target khbench_fuzz

mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"
failed=()
for source in fuzz/*/fuzz_*.cpp; do
    target=$(basename "$source" .cpp)
    if [ $# -gt 0 ] && [[ " $* " != *" $target "* ]]; then
        continue
    fi
    area=$PWD/$(dirname "$source")
    seeds="$area/corpus_${target#fuzz_}"
    if [ ! -d "$seeds" ]; then
        echo "$target: no seed corpus $seeds" >&2
        failed+=("$target")
        continue
    fi
    dictionary=()
    if [ -f "$area/$target.dict" ]; then
        dictionary=("-dict=$area/$target.dict")
    fi
    mkdir -p "$build/corpus/$target"
    log="$build/logs/$target.log"
    status=0
    "$build/fuzz/$target" "$build/corpus/$target" "$seeds" "${dictionary[@]}" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
    if [ "$status" -eq 0 ]; then
        printf '%-28s ok      %10s runs  %s\n' "$target" "${runs:-?}" "$coverage"
    else
        printf '%-28s FAILED  (status %d, see %s)\n' "$target" "$status" "$log"
        grep -m 3 -E '^==[0-9]+==ERROR|^internal error|SUMMARY|Test unit written' "$log" | sed 's/^/    /' || true
        failed+=("$target")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
