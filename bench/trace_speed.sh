#!/usr/bin/env bash
# Wall-clock speed of the whole `khbench trace` command beside its peers (run on demand):
#
#   bench/trace_speed.sh BUILD_DIR [SAMPLES]
#
# Writes, in a temporary folder, a realistic trace of SAMPLES samples (default
# 10 000 000, about 80 MB, with a million-bit scan) and one of a tenth of that
# (bench_trace --write-trace), reads each once so that it sits in the page
# cache, then times with hyperfine, outputs to /dev/null:
#   - khbench trace on the large trace: mean wall time and samples per second;
#   - wc -l on the same file: the cost of merely reading it line by line;
#   - sigrok-cli's JTAG decoder on the small trace, when sigrok-cli is installed
#     (two runs; it is far slower).
# Then the peak resident size of khbench trace on the large trace beside that on
# a two-line trace (flat memory shows as close figures), and the load average,
# since other work on the machine stretches wall times. The aims: 100 M samples/s
# or more, and within 5 times the time of wc -l.
set -euo pipefail
build=$(realpath "${1:?usage: trace_speed.sh BUILD_DIR [SAMPLES]}")
samples=${2:-10000000}
small_samples=$((samples / 10))
khbench="$build/cli/khbench"
generator="$build/bench/bench_trace"
for tool in "$khbench" "$generator" hyperfine python3 wc /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 4; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

large="$work/large.trace"
small="$work/small.trace"
"$generator" --write-trace="$large" --samples="$samples" --long-scan-bits=1000000
"$generator" --write-trace="$small" --samples="$small_samples"
cat "$large" "$small" >/dev/null

# Prints the mean wall seconds of hyperfine's runs of the command.
mean_seconds() {
    local runs=$1
    shift
    hyperfine --runs "$runs" --warmup "$((runs > 2 ? 2 : 0))" -N --style none \
        --export-json "$work/timing.json" "$(printf '%q ' "$@")" >/dev/null 2>"$work/hyperfine.txt" || {
        echo "failed: $*" >&2
        cat "$work/hyperfine.txt" >&2
        exit 1
    }
    python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' \
        "$work/timing.json"
}

row() { # NAME FILE_SAMPLES SECONDS
    awk -v name="$1" -v n="$2" -v s="$3" \
        'BEGIN { printf "%-36s %10d samples %9.1f ms %9.1f M samples/s\n", name, n, s * 1000, n / s / 1e6 }'
}

echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo "Trace of $samples samples ($(du -h "$large" | cut -f1)), of $small_samples samples ($(du -h "$small" | cut -f1))"
k_large=$(mean_seconds 20 "$khbench" trace "$large")
wc_large=$(mean_seconds 20 wc -l "$large")
k_small=$(mean_seconds 20 "$khbench" trace "$small")
row "khbench trace (large)" "$samples" "$k_large"
row "wc -l (large)" "$samples" "$wc_large"
row "khbench trace (small)" "$small_samples" "$k_small"
if command -v sigrok-cli >/dev/null; then
    s_small=$(mean_seconds 2 sigrok-cli -i "$small" -I "csv:column_separator= :samplerate=1000000" \
        -P jtag:tdi=TDI:tdo=TDO:tck=TCK:tms=TMS)
    row "sigrok-cli -P jtag (small)" "$small_samples" "$s_small"
    awk -v k="$k_small" -v s="$s_small" 'BEGIN { printf "sigrok-cli / khbench on the small trace: %.0f times\n", s / k }'
else
    echo "sigrok-cli: not installed"
fi
awk -v k="$k_large" -v w="$wc_large" -v n="$samples" 'BEGIN {
    printf "khbench / wc -l on the large trace: %.2f times (aim: 5 or less: %s)\n", k / w, (k / w <= 5) ? "met" : "NOT met"
    printf "khbench samples/s on the large trace: %.1f M (aim: 100 M or more: %s)\n", n / k / 1e6, (n / k >= 1e8) ? "met" : "NOT met"
}'

printf 'TMS TCK TDI TDO\n1 0 0 0\n' >"$work/two_lines.trace"
peak() { /usr/bin/time -f '%M' -o "$work/peak.txt" "$khbench" trace "$1" >/dev/null && cat "$work/peak.txt"; }
echo "Peak memory: $(peak "$large") KiB on the large trace, $(peak "$work/two_lines.trace") KiB on a two-line trace"
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
