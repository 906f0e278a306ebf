#!/usr/bin/env bash
# Peak memory of `khbench trace` on large and hostile input (run on demand):
#
#   bench/trace_peak_memory.sh BUILD_DIR [MEGABYTES]
#
# Writes, in a temporary folder, files of MEGABYTES MB each (default 100):
# 1. a realistic trace (bench_trace --write-trace: resets, idle runs, debug-port
#    scans, pauses and one long scan), interpreted plainly and with
#    "debug,armcs-dp";
# 2. one line of that size: "0 " repeated after a valid header (a bad sample of
#    millions of tokens), then the same without a line end at all;
# and also reads /dev/zero (no line end ever). Prints the maximum resident size
# of each run (GNU time's %M, KiB) beside that of a two-line trace, so a flat
# memory use shows as figures close to the baseline. Output goes to /dev/null.
set -euo pipefail
build=$(realpath "${1:?usage: trace_peak_memory.sh BUILD_DIR [MEGABYTES]}")
megabytes=${2:-100}
khbench="$build/cli/khbench"
generator="$build/bench/bench_trace"
for tool in "$khbench" "$generator" /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 4; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bytes=$((megabytes * 1000000))

# Prints "PEAK_KIB WALL_SECONDS EXIT_STATUS" of one run of `khbench trace ARGS...`.
measure() {
    local status=0
    /usr/bin/time -f '%M %e' -o "$work/time.txt" "$khbench" trace "$@" >/dev/null 2>"$work/stderr.txt" ||
        status=$?
    echo "$(cat "$work/time.txt" | tail -1) $status"
}

report() {
    local name=$1
    shift
    read -r peak wall status < <(measure "$@")
    printf '%-44s %10s KiB peak %8s s  exit %s\n' "$name" "$peak" "$wall" "$status"
}

printf 'TMS TCK TDI TDO\n1 0 0 0\n' >"$work/small.trace"
# A realistic trace averages about 8 bytes per sample.
"$generator" --write-trace="$work/realistic.trace" --samples=$((bytes / 8)) --long-scan-bits=1000000
{
    printf 'TMS TCK TDI TDO\n'
    head -c $((bytes / 2)) /dev/zero | tr '\0' '0' | sed 's/0/0 /g'
    printf '\n'
} >"$work/one_line.trace"
head -c "$bytes" /dev/zero | tr '\0' '1' >"$work/no_line_end.trace"

echo "khbench trace, peak memory (files of $megabytes MB):"
report "two-line trace (baseline)" "$work/small.trace"
report "realistic trace $(du -h "$work/realistic.trace" | cut -f1)" "$work/realistic.trace"
report "realistic trace, debug,armcs-dp" "$work/realistic.trace" --options debug,armcs-dp
report "one line of tokens $(du -h "$work/one_line.trace" | cut -f1)" "$work/one_line.trace"
report "one line without line end $(du -h "$work/no_line_end.trace" | cut -f1)" "$work/no_line_end.trace"
report "/dev/zero" /dev/zero
