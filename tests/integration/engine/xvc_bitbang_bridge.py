#!/usr/bin/env python3
"""An XVC 1.0 cable server for tests, written from the protocol's description alone:
it serves one XVC client at a time on 127.0.0.1 and clocks every shift on a
remote_bitbang port (the bit-level protocol OpenOCD speaks), such as khsim's.

    xvc_bitbang_bridge.py RBB_PORT

Prints the port it listens on, then serves until it is killed; prints "N shifts" when an
XVC client goes.

XVC 1.0: "getinfo:" is answered "xvcServer_v1.0:<largest vector in bytes>\\n";
"settck:<period ns, u32>" with the period in use (u32); "shift:<bits, u32><TMS
vector><TDI vector>" with the TDO vector. Words are little-endian; bit i of a vector
is bit i%8 of byte i/8; TDO is read before each rising TCK edge.
remote_bitbang: '0'..'7' set TCK (4), TMS (2) and TDI (1); 'R' asks for TDO, answered
'0' or '1'; 'Q' ends the session.
"""
import socket
import struct
import sys

VECTOR_BYTES = 2048


def receive(conn, size):
    data = bytearray()
    while len(data) < size:
        part = conn.recv(size - len(data))
        if not part:
            raise EOFError
        data += part
    return bytes(data)


def shift(rbb, bits, tms, tdi):
    commands = bytearray()
    for i in range(bits):
        low = ord("0") | ((tms[i >> 3] >> (i & 7)) & 1) << 1 | ((tdi[i >> 3] >> (i & 7)) & 1)
        commands += bytes((low, ord("R"), low | 4))
    rbb.sendall(commands)
    answers = receive(rbb, bits)
    tdo = bytearray((bits + 7) // 8)
    for i, answer in enumerate(answers):
        if answer == ord("1"):
            tdo[i >> 3] |= 1 << (i & 7)
    return bytes(tdo)


def serve(conn, rbb_port):
    rbb = socket.create_connection(("127.0.0.1", rbb_port))
    rbb.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    period_ns = 1000
    shifts = 0
    try:
        while True:
            command = b""
            while not command.endswith(b":"):
                command += receive(conn, 1)
                if len(command) > 8:
                    return
            if command == b"getinfo:":
                conn.sendall(b"xvcServer_v1.0:%d\n" % VECTOR_BYTES)
            elif command == b"settck:":
                receive(conn, 4)
                conn.sendall(struct.pack("<I", period_ns))
            elif command == b"shift:":
                (bits,) = struct.unpack("<I", receive(conn, 4))
                size = (bits + 7) // 8
                if size > VECTOR_BYTES:
                    return
                tms = receive(conn, size)
                tdi = receive(conn, size)
                conn.sendall(shift(rbb, bits, tms, tdi))
                shifts += 1
            else:
                return
    except EOFError:
        pass
    finally:
        rbb.sendall(b"Q")
        rbb.close()
        print(f"{shifts} shifts", flush=True)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with conn:
            serve(conn, int(sys.argv[1]))


if __name__ == "__main__":
    main()
