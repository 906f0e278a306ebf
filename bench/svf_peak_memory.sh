#!/usr/bin/env bash
# Peak memory and time of 'khbench svf' on a large SVF file of many scans (run on demand):
#
#   bench/svf_peak_memory.sh BUILD_DIR [MEGABYTES]
#
# Writes, in a temporary folder, an SVF file of MEGABYTES MB (default 1000): BYPASS on the
# hub cable's controller FPGA, then 4096-bit SDR scans of a fixed pattern, every 1000th
# with its TDO compared (the pattern one bit later, through the bypass bit). Plays it
# with --dry-run (the check pass alone) and on a simulated lab kept for the run (private
# settings, runtime and temporary folders), and prints each run's maximum resident size
# (GNU time's %M, KiB) and wall time beside those of a one-scan file. Goal: under 50 MB.
set -euo pipefail
build=$(realpath "${1:?usage: svf_peak_memory.sh BUILD_DIR [MEGABYTES]}")
megabytes=${2:-1000}
khbench="$build/cli/khbench"
for tool in "$khbench" /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 4; }
done
work=$(mktemp -d)
mkdir -p "$work/run" "$work/tmp"
chmod 700 "$work/run"
: >"$work/site.ini"
export XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" KHBENCH_CONFIG="$work/site.ini"
trap '"$khbench" lab stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

python3 - "$work/big.svf" "$((megabytes * 1000000))" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
bits = 4096
pattern = int("C3A5" * (bits // 16), 16)
through_bypass = (pattern << 1) & ((1 << bits) - 1)  # the bypass bit captures 0 first
digits = bits // 4
plain = "SDR %d TDI (%0*X);\n" % (bits, digits, pattern)
checked = "SDR %d TDI (%0*X) TDO (%0*X);\n" % (bits, digits, pattern, digits, through_bypass)
block = plain * 999 + checked
with open(path, "w") as out:
    out.write("! %d bytes of 4096-bit scans through BYPASS\nSTATE RESET;\nSTATE IDLE;\nSIR 10 TDI (3FF);\n" % size)
    written = 0
    while written < size:
        out.write(block)
        written += len(block)
PY
printf 'STATE RESET;\nSTATE IDLE;\nSIR 10 TDI (3FF);\nSDR 8 TDI (A5) TDO (4A);\n' >"$work/small.svf"
"$khbench" lab start >/dev/null

# Prints "PEAK_KIB WALL_SECONDS EXIT_STATUS" of one run of `khbench svf ARGS...`.
measure() {
    local status=0
    /usr/bin/time -f '%M %e' -o "$work/time.txt" "$khbench" svf "$@" >"$work/out.txt" 2>"$work/err.txt" || status=$?
    echo "$(tail -1 "$work/time.txt") $status"
}

report() {
    local name=$1
    shift
    read -r peak wall status < <(measure "$@")
    printf '%-42s %10s KiB peak %8s s  exit %s\n' "$name" "$peak" "$wall" "$status"
}

echo "khbench svf, peak memory (a file of $(du -h "$work/big.svf" | cut -f1)):"
report "one-scan file (baseline)" "$work/small.svf"
report "one-scan file, --dry-run" "$work/small.svf" --dry-run
report "large file, --dry-run" "$work/big.svf" --dry-run
report "large file, played on the simulated bench" "$work/big.svf"
cat "$work/out.txt"
