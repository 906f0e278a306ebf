#!/usr/bin/env python3
"""Checks that `khbench trace` and sigrok-cli's JTAG decoder find the same scans.

    bench/trace_sigrok_crosscheck.py KHBENCH TRACE

Both tools read TRACE (a trace whose TDO is stable around each rising TCK edge,
as bench_trace writes them). Every SIR / SDR statement of khbench must match,
in order, sigrok's IR / DR bit strings: the same length, TDI and (for data
scans) TDO. Prints the number of scans compared; exit 1 on the first mismatch.
"""
import re
import subprocess
import sys

SIGROK_INPUT = ["-I", "csv:column_separator= :samplerate=1000000",
                "-P", "jtag:tdi=TDI:tdo=TDO:tck=TCK:tms=TMS", "-A", "jtag=bitstrings-tdi:bitstrings-tdo"]


def khbench_scans(khbench, trace):
    out = subprocess.run([khbench, "trace", trace], check=True, capture_output=True, text=True).stdout
    scans = []
    for m in re.finditer(r"^(SIR|SDR) (\d+) TDI \(([0-9A-F]+)\)(?:  TDO \(([0-9A-F]+)\))?;", out, re.M):
        kind = "IR" if m.group(1) == "SIR" else "DR"
        tdo = int(m.group(4), 16) if m.group(4) else None
        scans.append((kind, int(m.group(2)), int(m.group(3), 16), tdo))
    return scans


def sigrok_scans(trace):
    out = subprocess.run(["sigrok-cli", "-i", trace] + SIGROK_INPUT, check=True, capture_output=True,
                         text=True).stdout
    scans = []
    pending = {}
    for m in re.finditer(r"^jtag-1: (IR|DR) (TDI|TDO): ([01]+) \(0x[0-9a-f]+\), (\d+) bits", out, re.M):
        kind, pin, bits, count = m.group(1), m.group(2), m.group(3), int(m.group(4))
        pending[pin] = int(bits, 2)  # printed most significant (last shifted) bit first
        if "TDI" in pending and "TDO" in pending:
            scans.append((kind, count, pending["TDI"], pending["TDO"] if kind == "DR" else None))
            pending = {}
    return scans


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ours = khbench_scans(sys.argv[1], sys.argv[2])
    theirs = sigrok_scans(sys.argv[2])
    for i, (a, b) in enumerate(zip(ours, theirs)):
        if a != b:
            print(f"scan {i}: khbench {a} but sigrok-cli {b}")
            sys.exit(1)
    if len(ours) != len(theirs):
        print(f"khbench found {len(ours)} scans, sigrok-cli {len(theirs)}")
        sys.exit(1)
    print(f"{len(ours)} scans agree")


if __name__ == "__main__":
    main()
