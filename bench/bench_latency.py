#!/usr/bin/env python3
"""Cable round trips and what they cost: 'khbench run LIST' at several cable latencies.

Runs the list on khbench's private simulated lab once per latency (the site setting
sim_latency_us, through KHBENCH_SIM_LATENCY_US: khsim answers every cable request that
many microseconds after it came in, as a USB cable or an XVC server on the lab's network
does) and prints per test the cable round trips (requests khsim answered on both cables
while the test ran), its time (the JUnit report's) and the ratio of that time to the
zero-latency run's. The round trips are read from khsim's control socket ('state':
hub_cable.requests, dut_cable.requests) each time a RESULT line comes out, so a test's
count also holds what happened before it since the last RESULT line (the first test's
holds the run's start: the server's chain scans, the bench check).

    bench/bench_latency.py build/release/cli/khbench [--list examples/regression.txt]
                           [--latencies 0,125,1000] [--save AFTER.json] [--before BEFORE.json]

--save keeps the figures as JSON; --before prints a saved run's figures beside this one's
(round trips and time before and after, per latency), so that a change to the JTAG path
can be judged on the same list.
"""
import argparse
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree


def control_port(tmpdir):
    """khsim's control port of the private lab started under `tmpdir` (None until it is up)."""
    for ports in glob.glob(os.path.join(tmpdir, "khbench-lab.*", "ports")):
        try:
            with open(ports) as f:
                for line in f:
                    name, _, value = line.strip().partition("=")
                    if name == "control":
                        return int(value)
        except OSError:
            pass
    return None


def requests(port):
    """Requests khsim answered on both cables so far, or None when it cannot be asked."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"state\nquit\n")
            data = b""
            while True:  # "quit" closes the connection after the state
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    found = dict(re.findall(r"^(hub_cable\.requests|dut_cable\.requests) (\d+)$", data.decode(), re.M))
    if len(found) != 2:
        return None
    return int(found["hub_cable.requests"]) + int(found["dut_cable.requests"])


def junit_times(work):
    """{label: seconds} of the run's JUnit report."""
    path = os.path.join(work, "runs", "latest", "junit.xml")
    times = {}
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        times[case.get("name")] = float(case.get("time", "0"))
    return times


def run_once(khbench, test_list, latency_us):
    """One run of the list at one latency: {"wall": s, "tests": [[label, trips, seconds, verdict]]}."""
    root = tempfile.mkdtemp(prefix="khbench-latency.")
    try:
        tmpdir = os.path.join(root, "tmp")
        work = os.path.join(root, "work")
        os.makedirs(tmpdir)
        env = dict(os.environ)
        env["TMPDIR"] = tmpdir  # the private lab's folder, where its ports file is found
        env["KHBENCH_SIM_LATENCY_US"] = str(latency_us)
        start = time.monotonic()
        proc = subprocess.Popen([khbench, "run", test_list, "--work-dir", work], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, env=env)
        port, last, rows = None, 0, []
        for line in proc.stdout:
            match = re.match(r"^RESULT \d+ ==> CMD (\S+).* - (\S+)$", line.rstrip("\n"))
            if not match:
                continue
            port = port or control_port(tmpdir)
            count = requests(port) if port else None
            trips = None if count is None else count - last
            last = count if count is not None else last
            rows.append([match.group(1), trips, None, match.group(2)])
        status = proc.wait()
        wall = time.monotonic() - start
        if status not in (0, 1):
            sys.exit("khbench run ended with exit status %d at %d us" % (status, latency_us))
        times = junit_times(work)
        for row in rows:
            row[2] = times.get(row[0])
        return {"wall": wall, "tests": rows}
    finally:
        shutil.rmtree(root, ignore_errors=True)


def text(value, form):
    return "-" if value is None else form % value


def print_runs(runs, before):
    latencies = sorted(runs, key=int)
    base = runs[latencies[0]]
    for latency in latencies:
        run = runs[latency]
        old = before.get(latency) if before else None
        old_rows = {row[0]: row for row in old["tests"]} if old else {}
        print("\n%s us per cable answer (wall %.2f s%s)" %
              (latency, run["wall"], ", before %.2f s" % old["wall"] if old else ""))
        header = "%-14s %8s %9s %8s" % ("test", "trips", "seconds", "x0us")
        if old:
            header += "   %12s %11s %9s" % ("trips before", "s before", "x0 before")
        print(header)
        base_rows = {row[0]: row for row in base["tests"]}
        old_base = {row[0]: row for row in before[latencies[0]]["tests"]} if old and latencies[0] in before else {}
        totals = [0, 0.0, 0.0, 0, 0.0, 0.0]
        for label, trips, seconds, verdict in run["tests"]:
            zero = base_rows.get(label, [None, None, None])[2]
            ratio = seconds / zero if seconds is not None and zero else None
            line = "%-14s %8s %9s %8s" % (label, text(trips, "%d"), text(seconds, "%.3f"), text(ratio, "%.2f"))
            totals[0] += trips or 0
            totals[1] += seconds or 0
            totals[2] += zero or 0
            if old:
                o = old_rows.get(label, [label, None, None, None])
                o_zero = old_base.get(label, [None, None, None])[2]
                o_ratio = o[2] / o_zero if o[2] is not None and o_zero else None
                line += "   %12s %11s %9s" % (text(o[1], "%d"), text(o[2], "%.3f"), text(o_ratio, "%.2f"))
                totals[3] += o[1] or 0
                totals[4] += o[2] or 0
                totals[5] += o_zero or 0
            if verdict != "Pass":
                line += "   (%s)" % verdict
            print(line)
        tests = max(1, len(run["tests"]))
        line = "%-14s %8d %9.3f %8s" % ("all", totals[0], totals[1],
                                        text(totals[1] / totals[2] if totals[2] else None, "%.2f"))
        if old:
            line += "   %12d %11.3f %9s" % (totals[3], totals[4],
                                           text(totals[4] / totals[5] if totals[5] else None, "%.2f"))
        print(line)
        line = "%-14s %8.0f" % ("per test", totals[0] / tests)
        if old:
            line += " %9s %8s   %12.0f" % ("", "", totals[3] / tests)
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("khbench")
    parser.add_argument("--list", default=os.path.join(os.path.dirname(__file__), "..", "examples",
                                                       "regression.txt"))
    parser.add_argument("--latencies", default="0,125,1000", help="microseconds per answer, comma-separated")
    parser.add_argument("--save", default=None, help="write the figures to this JSON file")
    parser.add_argument("--before", default=None, help="print a saved run's figures beside these")
    args = parser.parse_args()
    khbench = os.path.abspath(args.khbench)
    test_list = os.path.abspath(args.list)
    latencies = [str(int(v)) for v in args.latencies.split(",")]
    before = None
    if args.before:
        with open(args.before) as f:
            before = json.load(f)
    print("khbench %s, list %s, load %.1f" % (khbench, test_list, os.getloadavg()[0]))
    runs = {}
    for latency in latencies:
        runs[latency] = run_once(khbench, test_list, int(latency))
        sys.stderr.write("%s us: %.2f s\n" % (latency, runs[latency]["wall"]))
    if args.save:
        with open(args.save, "w") as f:
            json.dump(runs, f, indent=1)
    print_runs(runs, before)


if __name__ == "__main__":
    main()
