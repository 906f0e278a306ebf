#!/usr/bin/env python3
"""What 'khbench xvc' costs: one long XVC shift through it, against the same shift sent
straight to khsim's own XVC port of the same cable.

    bench/bench_xvc.py build/release/cli/khbench [--bits 1048576] [--runs 20]

Starts a simulated lab kept with 'khbench lab start' (in a private runtime folder) and
'khbench xvc --cable hub' on it, then, over each of the two XVC servers in turn, walks the
hub's TAP to Shift-DR and times --runs shifts of --bits cycles (TMS low, TDI a pattern)
from sending the command to the last TDO byte. Through khbench the shift goes khbench ->
khjtagserver -> khsim, each hop on loopback. Prints the median and fastest time of each
side by side and their ratio (the goal: through khbench at most 2 times the direct time).
"""
import argparse
import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def receive_exactly(s, size):
    data = bytearray()
    while len(data) < size:
        chunk = s.recv(min(size - len(data), 1 << 20))
        if not chunk:
            raise ConnectionError("the XVC server closed the connection")
        data += chunk
    return bytes(data)


def shift(s, bits, tms, tdi):
    s.sendall(b"shift:" + struct.pack("<I", bits) + tms + tdi)
    return receive_exactly(s, (bits + 7) // 8)


def time_shifts(port, bits, runs):
    """Seconds of each of `runs` shifts of `bits` cycles in Shift-DR on the XVC server at port."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"getinfo:")
        info = b""
        while not info.endswith(b"\n"):
            info += receive_exactly(s, 1)
        budget = int(info.decode().split(":")[1])
        if (bits + 7) // 8 > budget:
            sys.exit(f"the server at port {port} takes {budget} bytes per vector, fewer than {bits} bits")
        # Test-Logic-Reset, Run-Test/Idle, Select-DR, Capture-DR, Shift-DR.
        shift(s, 9, bytes([0x5F, 0x00]), bytes(2))
        size = (bits + 7) // 8
        tms = bytes(size)
        tdi = bytes((i * 37) & 0xFF for i in range(size))
        shift(s, bits, tms, tdi)  # a first one, not timed
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            shift(s, bits, tms, tdi)
            times.append(time.perf_counter() - start)
        shift(s, 5, bytes([0x1F]), bytes(1))  # back to Test-Logic-Reset
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("khbench")
    parser.add_argument("--bits", type=int, default=1 << 20)
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    khbench = os.path.abspath(args.khbench)
    with tempfile.TemporaryDirectory(prefix="bench_xvc.") as root:
        env = dict(os.environ)
        for folder in ("run", "tmp"):
            os.makedirs(os.path.join(root, folder), mode=0o700)
        with open(os.path.join(root, "site.ini"), "w") as f:
            f.write("# no JTAG server: the simulated lab\n")
        env.update(KHBENCH_CONFIG=os.path.join(root, "site.ini"), XDG_RUNTIME_DIR=os.path.join(root, "run"),
                   TMPDIR=os.path.join(root, "tmp"))
        env.pop("KHBENCH_JTAG_SERVER", None)
        subprocess.run([khbench, "lab", "start"], env=env, check=True, stdout=subprocess.DEVNULL)
        server = None
        try:
            with open(os.path.join(root, "run", "khbench", "lab.state")) as f:
                khsim_port = int(re.search(r"^port\.xvc_hub=(\d+)$", f.read(), re.M).group(1))
            server = subprocess.Popen([khbench, "xvc", "--cable", "hub", "--port", "0"], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            first = server.stdout.readline()
            match = re.search(r"port (\d+)$", first.strip())
            if not match:
                sys.exit(f"khbench xvc did not start: {first!r}")
            xvc_port = int(match.group(1))
            direct = time_shifts(khsim_port, args.bits, args.runs)
            through = time_shifts(xvc_port, args.bits, args.runs)
        finally:
            if server:
                server.send_signal(signal.SIGTERM)
                server.wait()
            subprocess.run([khbench, "lab", "stop"], env=env, check=False, stdout=subprocess.DEVNULL)
    ms = lambda seconds: f"{seconds * 1000:9.2f} ms"
    print(f"one shift of {args.bits} bits, {args.runs} runs each   median        fastest")
    print(f"  khsim's XVC port (direct)        {ms(statistics.median(direct))}  {ms(min(direct))}")
    print(f"  through khbench xvc              {ms(statistics.median(through))}  {ms(min(through))}")
    print(f"  ratio (goal: at most 2)          {statistics.median(through) / statistics.median(direct):9.2f}"
          f"     {min(through) / min(direct):9.2f}")


if __name__ == "__main__":
    main()
