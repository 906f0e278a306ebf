#!/usr/bin/env python3
"""What recording the JTAG cables costs: time and peak memory with and without --record-jtag.

    bench/bench_record_overhead.py build/release/cli/khbench [--runs 3]
        [--list examples/regression.txt] [--extra-ff 1048576]

Two jobs, each run --runs times plainly and --runs times with --record-jtag:

1. the example regression ('khbench run LIST'), its programming files made once
   beforehand in a shared work folder so that every measured run does the same work;
2. one passive configuration streaming a configuration of more than 1 MiB
   ('khbench configure VV5GXB7N2F40C2 ps 1.8 V --extra-ff N'), to show that a long
   recorded stream does not grow the server's memory.

Every run gets a fresh simulated lab kept with 'khbench lab start' (in a private
runtime folder), so that the JTAG server's peak resident size (VmHWM) belongs to
that run alone. Prints per job and mode the median wall time, the largest peak
resident size of khbench (with the tools it ran) and of khjtagserver, and the size
of the recordings.
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run_measured(argv, env, cwd):
    """Runs argv; returns (exit status, wall seconds, peak resident KiB of it and its children)."""
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.stderr.write(process.stderr.read().decode(errors="replace"))
    return process.returncode, wall, usage.ru_maxrss


def server_peak_kib(lab_folder):
    """VmHWM of the khjtagserver serving the lab in lab_folder, in KiB."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().split(b"\0")
            if not cmdline[0].endswith(b"khjtagserver") or lab_folder.encode() not in b" ".join(cmdline):
                continue
            with open(f"/proc/{pid}/status") as f:
                return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
        except (OSError, AttributeError):
            continue
    return 0


def one_run(khbench, env, cwd, job, record_dir):
    """A fresh kept lab, one run of `job`, the lab stopped: (status, wall, khbench KiB, server KiB, bytes)."""
    started = subprocess.run([khbench, "lab", "start"], env=env, check=True, capture_output=True, text=True)
    folder = re.search(r"^folder: (.*)$", started.stdout, re.M).group(1)
    try:
        argv = [khbench] + job + (["--record-jtag", record_dir] if record_dir else [])
        status, wall, peak = run_measured(argv, env, cwd)
        server = server_peak_kib(folder)
    finally:
        subprocess.run([khbench, "lab", "stop"], env=env, capture_output=True)
    recorded = 0
    if record_dir:
        for name in os.listdir(record_dir):
            recorded += os.path.getsize(os.path.join(record_dir, name))
        shutil.rmtree(record_dir)
    return status, wall, peak, server, recorded


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("khbench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--list", default=os.path.join(os.path.dirname(__file__), "..", "examples", "regression.txt"))
    parser.add_argument("--extra-ff", type=int, default=1 << 20)
    args = parser.parse_args()
    khbench = os.path.abspath(args.khbench)
    test_list = os.path.abspath(args.list)

    with tempfile.TemporaryDirectory(prefix="khbench-record-bench.") as root:
        env = dict(os.environ)
        for name in ("run", "tmp", "work", "config"):
            os.makedirs(os.path.join(root, name))
        os.chmod(os.path.join(root, "run"), 0o700)
        with open(os.path.join(root, "config", "site.ini"), "w") as f:
            f.write("# the simulated lab\n")
        env.update({"XDG_RUNTIME_DIR": os.path.join(root, "run"), "TMPDIR": os.path.join(root, "tmp"),
                    "KHBENCH_CONFIG": os.path.join(root, "config", "site.ini"),
                    "KHBENCH_USER_INI": os.path.join(root, "config", "user.ini")})
        env.pop("KHBENCH_JTAG_SERVER", None)
        work = os.path.join(root, "work")
        regression = ["run", test_list, "--work-dir", work]
        print(f"preparing: {' '.join(['khbench'] + regression)} (programming files made once)", flush=True)
        status, _, _, _, _ = one_run(khbench, env, work, regression, None)
        if status not in (0, 1):
            sys.exit(f"the preparing run ended with exit status {status}")
        jobs = [
            ("example regression", regression),
            (f"passive configuration + {args.extra_ff} bytes",
             ["configure", "VV5GXB7N2F40C2", "ps", "1_8v", "--extra-ff", str(args.extra_ff)]),
        ]
        print(f"{'job':44} {'mode':10} {'wall s':>8} {'khbench KiB':>12} {'server KiB':>11} {'recorded MB':>12}")
        for name, job in jobs:
            for mode in ("plain", "recorded"):
                rows = []
                for _ in range(args.runs):
                    record_dir = os.path.join(root, "rec") if mode == "recorded" else None
                    rows.append(one_run(khbench, env, work, job, record_dir))
                statuses = sorted({row[0] for row in rows})
                print(f"{name:44} {mode:10} {statistics.median(r[1] for r in rows):8.2f} "
                      f"{max(r[2] for r in rows):12d} {max(r[3] for r in rows):11d} "
                      f"{max(r[4] for r in rows) / 1e6:12.1f}" + ("" if statuses == [0] else f"  exit {statuses}"),
                      flush=True)


if __name__ == "__main__":
    main()
