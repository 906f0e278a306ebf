#!/usr/bin/env python3
"""An XVC 1.0 client of the tests' own, written from the protocol's description.

    xvc_client.py PORT idcodes        the IDCODEs of the chain, from the device nearest TDO
    xvc_client.py PORT send HEX       sends the bytes and ends its side, prints what came back
                                      and whether the server closed the connection
    xvc_client.py PORT hold SECONDS   asks getinfo:, says "connected" and stays connected
                                      (silent) for SECONDS or until the server closes it
    xvc_client.py PORT shift BITS     one shift of BITS cycles in Shift-DR, timed

The protocol: "getinfo:" answers "xvcServer_v1.0:<max vector bytes>\\n"; "settck:" and a
32-bit little-endian period in ns answers the period in force; "shift:", a 32-bit
little-endian count of TCK cycles and that many bits of TMS, then of TDI (bit i in byte
i/8 at bit i%8) answers the TDO bits, TDO bit i read before the i-th rising TCK edge.
"""
import select
import socket
import struct
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def receive_exactly(s, size):
    data = b""
    while len(data) < size:
        chunk = s.recv(size - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {len(data)} of {size} bytes")
        data += chunk
    return data


def getinfo(s):
    s.sendall(b"getinfo:")
    line = b""
    while not line.endswith(b"\n"):
        chunk = s.recv(1)
        if not chunk:
            raise ConnectionError("closed before the getinfo: answer")
        line += chunk
    return line.decode().strip()


def bits_to_bytes(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        if bit:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def shift(s, tms, tdi):
    """One shift: lists of bits; returns the TDO bits."""
    n = len(tms)
    s.sendall(b"shift:" + struct.pack("<I", n) + bits_to_bytes(tms) + bits_to_bytes(tdi))
    tdo = receive_exactly(s, (n + 7) // 8)
    return [(tdo[i // 8] >> (i % 8)) & 1 for i in range(n)]


def idcodes(s):
    """Resets the TAPs (each loads IDCODE, or BYPASS), walks to Shift-DR and reads the chain
    with ones shifted in: a 1 starts a 32-bit IDCODE, a 0 is a BYPASS register; the ones
    shifted in come out as an all-ones word after the last device."""
    shift(s, [1, 1, 1, 1, 1, 0, 1, 0, 0], [0] * 9)  # Test-Logic-Reset, then to Shift-DR
    bits = shift(s, [0] * 320, [1] * 320)
    shift(s, [1, 1, 1, 1, 1], [0] * 5)  # back to Test-Logic-Reset
    found, at = [], 0
    while at + 32 <= len(bits):
        if bits[at] == 0:
            found.append("BYPASS")
            at += 1
            continue
        word = sum(bit << i for i, bit in enumerate(bits[at:at + 32]))
        if word == 0xFFFFFFFF:
            break
        found.append(f"0x{word:08x}")
        at += 32
    return found


def main():
    port, action = int(sys.argv[1]), sys.argv[2]
    s = connect(port)
    if action == "idcodes":
        print(getinfo(s))
        for idcode in idcodes(s):
            print("IDCODE", idcode)
    elif action == "send":
        try:
            s.sendall(bytes.fromhex(sys.argv[3]))
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server closed first: what it answered is read below
        reply, closed = b"", False
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            ready, _, _ = select.select([s], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                closed = True
                break
            reply += chunk
        print("reply", reply.hex())
        print("closed" if closed else "open")
    elif action == "hold":
        print(getinfo(s))
        print("connected", flush=True)
        ready, _, _ = select.select([s], [], [], float(sys.argv[3]))
        print("closed by the server" if ready and not s.recv(1) else "time is up")
    elif action == "shift":
        getinfo(s)
        n = int(sys.argv[3])
        shift(s, [1, 1, 1, 1, 1, 0, 1, 0, 0], [0] * 9)
        start = time.monotonic()
        shift(s, [0] * n, [1] * n)
        print(f"{time.monotonic() - start:.6f}")
    s.close()


if __name__ == "__main__":
    main()
