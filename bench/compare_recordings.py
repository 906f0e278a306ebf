#!/usr/bin/env python3
"""Whether two builds clock the same cycles: the example regression's JTAG recordings compared.

Each side is a khbench program or a folder of an earlier recording (hub.csv, hub.vcd,
dut.csv, dut.vcd). For a program the list is run on its private simulated lab with
'khbench run LIST --record-jtag DIR' (in a fresh work folder); then the trace tables and
VCD files of both sides are compared byte for byte. A change to how the bench library or
the JTAG server sends scans (queued writes, scans sent together) must leave them
identical: the same scans in the same order, the same TDO. (A VCD file's `$date` line,
when the recording started, is the one line left out.)

    bench/compare_recordings.py BEFORE AFTER [--list examples/regression.txt] [--keep DIR]

BEFORE and AFTER: build/default/cli/khbench, or a folder kept by --keep. Exit status 0
when every file is identical, 1 when one differs (the first differing line is shown),
2 when a run fails.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

FILES = ["hub.csv", "dut.csv", "hub.vcd", "dut.vcd"]


def record(khbench, test_list, into):
    """Runs the list with khbench, recording into `into`; exits 2 when the run fails."""
    work = tempfile.mkdtemp(prefix="khbench-recording.")
    try:
        done = subprocess.run([khbench, "run", test_list, "--work-dir", work, "--record-jtag", into],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        results = [l for l in done.stdout.splitlines() if l.startswith("RESULT ")]
        if done.returncode != 0:
            sys.stdout.write(done.stdout[-4000:])
            sys.exit("%s run %s: exit status %d" % (khbench, test_list, done.returncode))
        print("%s: %d tests, %s" % (khbench, len(results),
                                    ", ".join("%s %d bytes" % (f, os.path.getsize(os.path.join(into, f)))
                                              for f in FILES)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def side(what, test_list, scratch, name):
    """The recording folder of one side: recorded now for a program, as it is for a folder."""
    if os.path.isdir(what):
        return what
    folder = os.path.join(scratch, name)
    record(os.path.abspath(what), test_list, folder)
    return folder


def first_difference(a, b):
    """(line number, line a, line b) of the first difference, None when the files match."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        first_a, first_b = fa.readline(), fb.readline()
        if first_a != first_b and not (first_a.startswith(b"$date ") and first_b.startswith(b"$date ")):
            return 1, first_a, first_b
        lines = 1
        while True:
            block_a, block_b = fa.read(1 << 20), fb.read(1 << 20)
            if block_a != block_b:
                at = next((i for i, (x, y) in enumerate(zip(block_a, block_b)) if x != y),
                          min(len(block_a), len(block_b)))
                start = block_a.rfind(b"\n", 0, at) + 1
                line = lines + block_a.count(b"\n", 0, start) + 1
                end_a, end_b = block_a.find(b"\n", start), block_b.find(b"\n", start)
                return line, block_a[start:end_a if end_a >= 0 else None], block_b[start:end_b if end_b >= 0 else None]
            if not block_a:
                return None
            lines += block_a.count(b"\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before", help="khbench program or recording folder")
    parser.add_argument("after", help="khbench program or recording folder")
    parser.add_argument("--list", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                       "examples", "regression.txt"))
    parser.add_argument("--keep", default=None, help="keep the recordings made here (before/, after/)")
    args = parser.parse_args()
    test_list = os.path.abspath(args.list)
    scratch = args.keep or tempfile.mkdtemp(prefix="khbench-compare.")
    os.makedirs(scratch, exist_ok=True)
    try:
        before = side(args.before, test_list, scratch, "before")
        after = side(args.after, test_list, scratch, "after")
        differing = 0
        for name in FILES:
            a, b = os.path.join(before, name), os.path.join(after, name)
            found = first_difference(a, b)
            if not found:
                print("%s: identical (%d bytes)" % (name, os.path.getsize(a)))
                continue
            differing += 1
            print("%s: differs at line %d:\n  before: %r\n  after:  %r" % (name, found[0], found[1], found[2]))
        print("recordings identical" if differing == 0 else "%d of %d files differ" % (differing, len(FILES)))
        return 0 if differing == 0 else 1
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
