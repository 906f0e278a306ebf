#!/usr/bin/env bash
# Side-by-side speed of `khbench trace` and Debian's sigrok-cli JTAG decoder on
# the same traces (run on demand, from a Release build):
#
#   bench/trace_compare_sigrok.sh BUILD_DIR [SAMPLES]
#
# 1. A realistic trace of SAMPLES samples (default 1 000 000, written by
#    bench_trace --write-trace): wall time, samples per second and peak memory
#    of both tools, and the speed ratio.
# 2. Single long scans of growing length: time of both tools, to show how each
#    grows with the scan length.
# 3. A cross-check that both tools find the same scans (trace_sigrok_crosscheck.py)
#    on a trace without Pause-DR stretches, which sigrok-cli's decoder splits.
# Both tools read the same file; their outputs go to /dev/null. Times are wall
# clock per run (khbench: mean of 20 runs) plus CPU time, since the machine may be busy.
set -euo pipefail
build=$(realpath "${1:?usage: trace_compare_sigrok.sh BUILD_DIR [SAMPLES]}")
samples=${2:-1000000}
khbench="$build/cli/khbench"
generator="$build/bench/bench_trace"
for tool in "$khbench" "$generator" sigrok-cli /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 4; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sigrok_input=(-I "csv:column_separator= :samplerate=1000000" -P jtag:tdi=TDI:tdo=TDO:tck=TCK:tms=TMS)

# Prints "WALL_SECONDS CPU_SECONDS PEAK_KIB" per run of the command, averaged over RUNS runs.
measure() {
    local runs=$1
    shift
    local start end cpu=0 used
    start=$(date +%s%N)
    for ((i = 0; i < runs; ++i)); do
        /usr/bin/time -f '%U %S %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
            echo "failed: $*" >&2
            cat "$work/stderr.txt" >&2
            exit 1
        }
        used=$(awk '{ print $1 + $2 }' "$work/time.txt")
        cpu=$(awk -v a="$cpu" -v b="$used" 'BEGIN { print a + b }')
    done
    end=$(date +%s%N)
    awk -v s="$start" -v e="$end" -v c="$cpu" -v n="$runs" -v m="$(awk '{ print $3 }' "$work/time.txt")" \
        'BEGIN { printf "%.4f %.3f %d\n", (e - s) / 1e9 / n, c / n, m }'
}

rate() { awk -v n="$1" -v s="$2" 'BEGIN { if (s <= 0) s = 0.005; printf "%.3g", n / s }'; }

trace="$work/realistic.trace"
"$generator" --write-trace="$trace" --samples="$samples"
echo "Trace: $samples samples ($(du -h "$trace" | cut -f1)), realistic traffic with a 100000-bit scan"
read -r k_wall k_cpu k_mem < <(measure 20 "$khbench" trace "$trace")
read -r s_wall s_cpu s_mem < <(measure 1 sigrok-cli -i "$trace" "${sigrok_input[@]}")
printf '%-11s %9s s wall %14s samples/s %8s s CPU %14s samples/s CPU %8s KiB peak\n' \
    khbench "$k_wall" "$(rate "$samples" "$k_wall")" "$k_cpu" "$(rate "$samples" "$k_cpu")" "$k_mem"
printf '%-11s %9s s wall %14s samples/s %8s s CPU %14s samples/s CPU %8s KiB peak\n' \
    sigrok-cli "$s_wall" "$(rate "$samples" "$s_wall")" "$s_cpu" "$(rate "$samples" "$s_cpu")" "$s_mem"
awk -v k="$k_wall" -v s="$s_wall" 'BEGIN { printf "khbench is %.0f times faster (wall clock)\n", s / k }'

echo
echo "Single long scans (wall seconds per run):"
printf '%10s %10s %12s\n' bits khbench sigrok-cli
for bits in ${LONG_SCAN_BITS:-10000 20000 40000 80000}; do
    "$generator" --write-trace="$work/long.trace" --long-scan-only --long-scan-bits="$bits"
    read -r k_wall _ < <(measure 5 "$khbench" trace "$work/long.trace")
    read -r s_wall _ < <(measure 1 sigrok-cli -i "$work/long.trace" "${sigrok_input[@]}")
    printf '%10s %10s %12s\n' "$bits" "$k_wall" "$s_wall"
done

echo
echo "Cross-check of the decoded scans (100000 samples, no pauses):"
"$generator" --write-trace="$work/check.trace" --samples=100000 --long-scan-bits=5000 --no-pauses
python3 "$(dirname "$0")/trace_sigrok_crosscheck.py" "$khbench" "$work/check.trace"
