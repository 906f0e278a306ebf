#!/usr/bin/env python3
"""Wall time of 'khbench run' against the length of the test list.

Builds test lists of growing length from the combinations the bench supports
(read from 'khbench list DUT': PFL passive tests with DCLK, active tests from
the serial configuration device), runs each list on the private simulated lab
and prints one row per list: tests, passed, failed, wall seconds, seconds per
test. The lists are drawn in a fixed pseudo-random order, so rows are
comparable between runs; each list is a prefix of the next one. A size of 0
stands for every combination there is (300 on the default bench).

With --peer, every list runs with a second khbench too (for example one built
before a change, or with other interpreter settings through --peer-env), and
the rows show both side by side with the ratio.

    bench/bench_run_lists.py build/default/cli/khbench [--sizes 1,4,16,64,0]
                             [--example examples/regression.txt]
                             [--peer OTHER_KHBENCH] [--peer-env NAME=VALUE ...]
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

DUTS = ["VV5GXB7N2F40C2", "QV5GXA5N1F35C2", "TV5GXA3N2F27C3"]


def supported(khbench, dut):
    """Rows of one DUT's listing: {section: [(name, kinds)]}."""
    out = subprocess.run([khbench, "list", dut], check=True, capture_output=True, text=True).stdout
    sections, current = {}, None
    for line in out.splitlines():
        header = re.match(r"\s+Supported (\w+)", line)
        if header:
            current = header.group(1)
            sections[current] = []
            continue
        row = re.match(r"\s+\d+\) (.*?)(?: \((.*)\))?$", line)
        if row and current:
            sections[current].append((row.group(1), row.group(2) or ""))
    return sections


def combinations(khbench):
    tests = []
    for dut in DUTS:
        rows = supported(khbench, dut)
        schemes = [name for name, _ in rows["Scheme"]]
        for scheme in schemes:
            active = scheme.startswith("Active")
            kind = "active" if active else "passive"
            for vccpgm, kinds in rows["VCCPGM"]:
                if kind not in kinds:
                    continue
                for memory, mkinds in rows["Memory"]:
                    if kind not in mkinds:
                        continue
                    for clock, ckinds in rows["Freq"]:
                        if kind in ckinds:
                            tests.append((dut, scheme, vccpgm, memory, clock))
    return tests


def run_list(khbench, lines, work, env=None):
    path = os.path.join(work, "list.txt")
    with open(path, "w") as f:
        for i, (dut, scheme, vccpgm, memory, clock) in enumerate(lines):
            f.write("CMD t%d @%s @%s @%s @%s @%s\n" % (i, dut, scheme, vccpgm, memory, clock))
    return run_file(khbench, path, work, env)


def run_file(khbench, path, work, env=None):
    start = time.monotonic()
    done = subprocess.run([khbench, "run", path, "--work-dir", os.path.join(work, "files")],
                          capture_output=True, text=True, env=env)
    wall = time.monotonic() - start
    results = [l for l in done.stdout.splitlines() if l.startswith("RESULT ")]
    passed = sum(1 for l in results if l.endswith(" - Pass"))
    return len(results), passed, len(results) - passed, wall


def timed(run):
    """One run in a fresh work folder: every run pays for its own file generation."""
    work = tempfile.mkdtemp(prefix="khbench-bench.")
    try:
        return run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def load():
    return "%.1f" % os.getloadavg()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("khbench")
    parser.add_argument("--sizes", default="1,4,16,64")
    parser.add_argument("--example", default=None, help="also time this list (e.g. examples/regression.txt)")
    parser.add_argument("--peer", default=None, help="a second khbench to run every list with")
    parser.add_argument("--peer-env", action="append", default=[], metavar="NAME=VALUE",
                        help="environment of the peer's runs (e.g. KHBENCH_POWER_PYTHON=/usr/bin/python3)")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    khbench = os.path.abspath(args.khbench)
    peer = os.path.abspath(args.peer) if args.peer else (khbench if args.peer_env else None)
    peer_env = dict(os.environ)
    peer_env.update(item.split("=", 1) for item in args.peer_env)
    pool = combinations(khbench)
    random.Random(args.seed).shuffle(pool)
    sizes = [int(s) or len(pool) for s in args.sizes.split(",")]
    if max(sizes) > len(pool):
        sys.exit("only %d distinct tests exist" % len(pool))
    header = "%6s %7s %7s %9s %9s" % ("tests", "passed", "failed", "wall_s", "s/test")
    if peer:
        header += " | %7s %7s %9s %9s %7s" % ("passed", "failed", "wall_s", "s/test", "ratio")
        print("left: %s; right (peer): %s %s" % (khbench, peer, " ".join(args.peer_env)))
    print(header + "  load  list")
    jobs = []
    if args.example:
        example = os.path.abspath(args.example)
        jobs.append((args.example, lambda work, exe, env: run_file(exe, example, work, env)))
    for size in sizes:
        jobs.append(("%d drawn" % size, lambda work, exe, env, size=size: run_list(exe, pool[:size], work, env)))
    for label, job in jobs:
        n, passed, failed, wall = timed(lambda work: job(work, khbench, None))
        row = "%6d %7d %7d %9.1f %9.2f" % (n, passed, failed, wall, wall / max(n, 1))
        if peer:
            pn, ppassed, pfailed, pwall = timed(lambda work: job(work, peer, peer_env))
            row += " | %7d %7d %9.1f %9.2f %7.2f" % (ppassed, pfailed, pwall, pwall / max(pn, 1), pwall / wall)
        print("%s %5s  %s" % (row, load(), label))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
