"""Client of the simulated bench's control socket, for the lab's site-host stand-ins.

khsim's control socket takes one command per line and answers with output lines
followed by "ok" or "error <text>". The bench power supply's commands
("powercntl ...") are among them.

Address: "host:port" or a bare port on 127.0.0.1; by default the value of the
KHLAB_SUPPLY_ADDRESS environment variable.

A process that serves many sessions (the lab's simulated power-control host)
calls keep_connections(): connect() then hands out one kept connection per
address, which close() leaves open; a connection that fails is dropped.
"""
import os
import socket

_kept = None  # address -> Connection, once keep_connections() was called


class SupplyError(Exception):
    """The supply could not be reached or refused a command."""


def parse_address(text):
    text = (text or "").strip()
    if text.startswith("tcp:"):
        text = text[4:]
    host, sep, port = text.rpartition(":")
    if not sep:
        host, port = "127.0.0.1", text
    if not port.isdigit() or not 0 < int(port) < 65536:
        raise SupplyError("invalid supply address '%s'" % text)
    return host or "127.0.0.1", int(port)


def default_address():
    address = os.environ.get("KHLAB_SUPPLY_ADDRESS", "")
    if not address:
        raise SupplyError("KHLAB_SUPPLY_ADDRESS is not set")
    return address


class Connection:
    """One session with the supply's controller."""

    def __init__(self, address=None, timeout=10.0):
        host, port = parse_address(address if address is not None else default_address())
        try:
            self._socket = socket.create_connection((host, port), timeout=timeout)
        except OSError as error:
            raise SupplyError("cannot reach the supply at %s:%d: %s" % (host, port, error)) from None
        self._file = self._socket.makefile("rwb")
        self._kept = False

    def command(self, line):
        """Runs one command; returns its output lines. Raises SupplyError on an error answer."""
        try:
            self._file.write(line.encode() + b"\n")
            self._file.flush()
            lines = []
            while True:
                raw = self._file.readline()
                if not raw:
                    self._drop()
                    raise SupplyError("the supply closed the connection")
                text = raw.decode(errors="replace").rstrip("\r\n")
                if text == "ok":
                    return lines
                if text.startswith("error"):
                    raise SupplyError("supply refused '%s': %s" % (line, text[5:].strip()))
                lines.append(text)
        except OSError as error:
            self._drop()
            raise SupplyError("supply connection failed: %s" % error) from None

    def fileno(self):
        return self._socket.fileno()

    def closed_by_peer(self):
        """True when the other end has closed the connection (nothing is pending)."""
        try:
            return self._socket.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def _drop(self):
        if self._kept:
            self._kept = False
            for address, connection in list(_kept.items()):
                if connection is self:
                    del _kept[address]
        self.close()

    def close(self):
        if self._kept:
            return
        try:
            self._file.close()
            self._socket.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def keep_connections():
    global _kept
    if _kept is None:
        _kept = {}


def connect(address=None, timeout=10.0):
    """A connection to the supply; the kept one for this address when connections are kept."""
    if _kept is None:
        return Connection(address, timeout)
    key = parse_address(address if address is not None else default_address())
    connection = _kept.get(key)
    if connection is None:
        connection = Connection(address, timeout)
        connection._kept = True
        _kept[key] = connection
    return connection
