#!/usr/bin/env python3
"""Time and memory of khbench's JUnit reader on large reports, by the shape of the file.

    bench/bench_junit_reader.py build/release/cli/khbench [--before OTHER/khbench]
        [--sizes 4,8] [--runs 3]

The reader is what --last-failed, --durations and 'khbench report' go through. Each
report is read by 'khbench plan LIST --last-failed REPORT' (the reader and a small
plan; a report with no failed test ends with exit status 5 after reading it), --runs
times, in four shapes of --sizes megabytes each:

  attributes  one testcase with as many attributes as fit (the shape that was quadratic)
  soak        testcases as a long --repeat run writes them: properties, output, failures
  foreign     one testcase holding many small elements of another tool
  empty       nothing but empty testcases (the most outcomes per byte)

Prints per shape and size the median wall time, the peak resident size of khbench and
that peak as a multiple of the file (khbench alone takes some 10 MiB), and per shape how the time grew with the size (a
linear reader doubles its time when the file doubles). With --before, another khbench
(an earlier build) is measured beside it on the same files.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"  # GNU time (Debian package "time")
LIST = "CMD ps_cfi1 @VV5GXB7N2F40C2 @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK\n"
FIELDS = [("DUT", "VV5GXB7N2F40C2"), ("scheme", "Passive Serial"), ("VCCPGM", "1.8 V"),
          ("memory", "P30 2Gb 16-bits CFI flash"), ("clock", "DCLK")]
HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n<testsuites>\n<testsuite name="list.txt" tests="1">\n'
TAIL = "</testsuite>\n</testsuites>\n"


def body(shape, size):
    """The testcases of a report of about `size` bytes in `shape`, piece by piece (so that
    this script never holds a report: Linux counts the resident size a process had before
    exec into the peak of the program it runs)."""
    total = 0
    if shape == "attributes":
        yield '<testcase name="t"'
        i = 0
        while total < size:
            piece = f' a{i}="value {i}"'
            total += len(piece)
            i += 1
            yield piece
        yield "/>\n"
    elif shape == "soak":
        i = 0
        while total < size:
            failed = i % 7 == 3
            properties = "".join(f'<property name="{k}" value="{v}"/>' for k, v in FIELDS)
            verdict = '<failure message="Passive configuration failed -- NSTATUS goes low"/>' if failed else ""
            output = "\n".join([f"RESULT {i} ==&gt; {LIST.strip()} - {'Fail' if failed else 'Pass'}",
                                "powercntl 1 1.8 2 3.3 3 1.8 4 1.8 5 1.2 6 1.8 7 5",
                                "Setup PS mode of VV5GXB7N2F40C2 info: slot 0, msel 0",
                                "orvant_pgm: Info: programmed /tmp/w/pof_x/x.pof"])
            piece = (f'<testcase classname="VV5GXB7N2F40C2" name="ps_cfi1 [round {i + 1}]" time="5.0">'
                     f"<properties>{properties}<property name=\"line\" value=\"1\"/>"
                     f"<property name=\"round\" value=\"{i + 1}\"/></properties>{verdict}"
                     f"<system-out>{output}</system-out></testcase>\n")
            total += len(piece)
            i += 1
            yield piece
    elif shape == "foreign":
        yield '<testcase name="t">'
        while total < size:
            total += 10
            yield '<x a="1"/>'
        yield "</testcase>\n"
    elif shape == "empty":
        while total < size:
            total += 20
            yield '<testcase name="t"/>'


def write_report(path, shape, size):
    with open(path, "w") as f:
        f.write(HEAD)
        batch = []
        for piece in body(shape, size):
            batch.append(piece)
            if len(batch) == 10000:
                f.write("".join(batch))
                batch = []
        f.write("".join(batch) + TAIL)


def run_measured(argv, cwd):
    """Runs argv under GNU time; returns (exit status, wall seconds, peak resident KiB). The
    peak is time's report of its child: Linux counts the resident size a process had before
    exec into its peak, so the peak of a child of this (larger) script would be this script's."""
    peak_file = os.path.join(cwd, "peak.txt")
    start = time.monotonic()
    process = subprocess.run([GNU_TIME, "-f", "%M", "-o", peak_file] + argv, cwd=cwd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if process.returncode not in (0, 5):
        sys.stderr.write(process.stderr.decode(errors="replace"))
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    return process.returncode, wall, peak


def measure(khbench, report, folder, runs):
    """Median wall seconds and largest peak KiB of reading `report`."""
    walls, peaks = [], []
    for _ in range(runs):
        code, wall, peak = run_measured([khbench, "plan", "list.txt", "--last-failed", report], folder)
        if code not in (0, 5):
            return None
        walls.append(wall)
        peaks.append(peak)
    return statistics.median(walls), max(peaks)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("khbench")
    parser.add_argument("--before", help="another khbench to measure beside it")
    parser.add_argument("--sizes", default="4,8", help="report sizes in megabytes (default 4,8)")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not os.access(GNU_TIME, os.X_OK):
        sys.exit(f"{GNU_TIME} (GNU time) is needed to measure the peak memory: apt-get install time")
    programs = [("khbench", os.path.abspath(args.khbench))]
    if args.before:
        programs.insert(0, ("before", os.path.abspath(args.before)))
    sizes = [float(s) for s in args.sizes.split(",")]
    env_home = tempfile.mkdtemp(prefix="khbench-junit-bench.")
    os.environ.update({"HOME": env_home, "KHBENCH_CONFIG": "/dev/null", "XDG_RUNTIME_DIR": env_home})
    with open(os.path.join(env_home, "list.txt"), "w") as f:
        f.write(LIST)
    print(f"{'shape':<11} {'MB':>5} " + " ".join(f"{name + ' s':>10} {'peak MiB':>9} {'x file':>7}"
                                                for name, _ in programs))
    for shape in ("attributes", "soak", "foreign", "empty"):
        times = {name: [] for name, _ in programs}
        for size in sizes:
            report = os.path.join(env_home, f"{shape}.xml")
            write_report(report, shape, int(size * 1e6))
            file_mib = os.path.getsize(report) / 1048576
            row = f"{shape:<11} {size:>5g} "
            for name, khbench in programs:
                result = measure(khbench, report, env_home, args.runs)
                if result is None:
                    row += f"{'failed':>10} {'':>9} {'':>7} "
                    continue
                wall, peak = result
                times[name].append(wall)
                row += f"{wall:>10.3f} {peak / 1024:>9.1f} {peak / 1024 / file_mib:>7.1f} "
            print(row.rstrip(), flush=True)
            os.remove(report)
        for name, walls in times.items():
            if len(walls) >= 2 and walls[0] > 0:
                growth = walls[-1] / walls[0]
                print(f"{'':<11} {name}: {sizes[-1] / sizes[0]:g} times the size took {growth:.1f} times as long")
    subprocess.run(["rm", "-rf", env_home], check=False)


if __name__ == "__main__":
    main()
