#!/usr/bin/env python3
"""Where the time of 'khbench run LIST' goes, per test.

Runs the list once under 'strace -f' (process events only: fork, exec, exit) and
sums, for each program khbench starts, the wall time from the fork to the end of
that process and everything it started. A program started through 'sh -c' is
counted under the program the shell runs; an interpreter under its script. The
lab's own processes (khsim, khjtagserver, the simulated power-control host) run
beside the command and are left out; "lab start" runs from khsim's start to the
first program khbench starts after the lab's last process, "in khbench" is what
is left (planning, JTAG work over the simulated bench, waits). strace slows process start-up a little, so the
figures are a breakdown, not a timing: take the wall time from bench_run_lists.py.

    bench/bench_breakdown.py build/default/cli/khbench examples/regression.txt
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

SHELLS = {"sh", "bash", "dash", "env"}
INTERPRETERS = {"perl", "python3", "python"}
LAB = {"khsim", "khjtagserver", "khlab_power_host.py"}
POWER_SCRIPTS = {"powercntl.pl", "powercntl_on.py", "powercntl_off.py", "power_on.py", "power_off.py",
                 "powercycle.py"}

LINE = re.compile(r"^(\d+) +([\d.]+) (\w+)\((.*)$")
RESUMED = re.compile(r"^(\d+) +([\d.]+) <\.\.\. (\w+) resumed>(.*)$")


def program_of(args):
    """The name a process is counted under: the program, or an interpreter's script."""
    names = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
    if not names:
        return None
    words = names[1:]  # the first string is the path executed
    base = os.path.basename(names[0])
    if base in INTERPRETERS:
        scripts = [os.path.basename(w) for w in words[1:] if not w.startswith("-")]
        if scripts and (scripts[0] in LAB or scripts[0] in POWER_SCRIPTS):
            return scripts[0]
        return base + " scripts (file generation)" if scripts else base
    return base


def analyse(trace, root):
    parent, start, end, program = {}, {}, {}, {}
    first = last = None
    pending = {}  # pid -> (time, arguments) of a call strace shows in two pieces
    for raw in open(trace):
        raw = raw.rstrip("\n")
        match = LINE.match(raw)
        resumed = RESUMED.match(raw) if not match else None
        if match and raw.endswith("<unfinished ...>"):
            pending[int(match.group(1))] = (float(match.group(2)), match.group(4))
            continue
        if resumed:
            pid, call = int(resumed.group(1)), resumed.group(3)
            begun, arguments = pending.pop(pid, (float(resumed.group(2)), ""))
            # A fork counts from its start; an exec from its end (the program runs from then on).
            when = begun if call in ("clone", "clone3", "fork", "vfork") else float(resumed.group(2))
            rest = arguments + resumed.group(4)
        elif match:
            pid, when, call, rest = int(match.group(1)), float(match.group(2)), match.group(3), match.group(4)
        else:
            continue
        first = when if first is None else first
        last = when
        if call in ("clone", "clone3", "fork", "vfork"):
            child = re.search(r"= (\d+)\s*$", rest)
            if child and "CLONE_THREAD" not in rest:
                parent[int(child.group(1))] = pid
                start[int(child.group(1))] = when
        elif call == "execve" and rest.rstrip().endswith("= 0"):
            name = program_of(rest)
            # A shell or a version manager's shim hands over to the program it runs.
            if name and (pid not in program or program[pid] in SHELLS or ".pyenv" in rest.split(",")[0]):
                program[pid] = name
        elif call == "exit_group":
            end[pid] = when

    def subtree_program(pid):
        name = program.get(pid)
        if name and name not in SHELLS:
            return name
        for child, up in parent.items():
            if up == pid:
                found = subtree_program(child)
                if found:
                    return found
        return name

    totals = collections.defaultdict(float)
    counts = collections.Counter()
    lab_forks = [start[c] for c, up in parent.items() if up == root and subtree_program(c) in LAB]
    lab_begin, lab_end = (min(lab_forks), max(lab_forks)) if lab_forks else (first, first)
    lab_ready = last
    for child, up in parent.items():
        if up != root or child not in end:
            continue
        name = subtree_program(child)
        if name is None or name in LAB:
            continue
        totals[name] += end[child] - start[child]
        counts[name] += 1
        if start[child] > lab_end:
            lab_ready = min(lab_ready, start[child])
    # The lab is up when khbench starts its first program after the lab's last process.
    return last - first, lab_ready - lab_begin, totals, counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("khbench")
    parser.add_argument("list")
    args = parser.parse_args()
    if not shutil.which("strace"):
        sys.exit("strace is needed (apt-get install strace)")
    work = tempfile.mkdtemp(prefix="khbench-breakdown.")
    try:
        trace = os.path.join(work, "trace")
        done = subprocess.run(["strace", "-f", "--seccomp-bpf", "-ttt", "-qq", "-s", "512", "-e", "trace=execve,clone,clone3,fork,vfork,exit_group",
                               "-e", "signal=none", "-o", trace, os.path.abspath(args.khbench), "run",
                               os.path.abspath(args.list), "--work-dir", os.path.join(work, "files")],
                              capture_output=True, text=True)
        tests = sum(1 for l in done.stdout.splitlines() if l.startswith("RESULT "))
        root = int(open(trace).readline().split()[0])
        wall, lab_start, totals, counts = analyse(trace, root)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    tests = max(tests, 1)
    print("%d tests, %.2f s under strace (%.3f s per test)" % (tests, wall, wall / tests))
    print("%-28s %6s %9s %10s %8s" % ("part", "runs", "total_s", "s/test", "ms/run"))
    rows = [("lab start", 1, lab_start)]
    rows += sorted(((name, counts[name], totals[name]) for name in totals), key=lambda r: -r[2])
    rows.append(("in khbench (plan, JTAG, waits)", 0, wall - lab_start - sum(totals.values())))
    for name, runs, seconds in rows:
        print("%-28s %6s %9.2f %10.3f %8s" % (name, runs or "", seconds, seconds / tests,
                                               "%.1f" % (1000 * seconds / runs) if runs else ""))


if __name__ == "__main__":
    main()
