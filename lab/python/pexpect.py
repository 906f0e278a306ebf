"""pexpect stand-in for the khbench lab's simulated power-control host.

The generated power-control script spawns "ssh user@host", answers a password
prompt if there is one, runs "telnet <supply address> > <capture file>" and then
sends the supply's commands. This module plays both ends: a login shell on the
power-control host and a telnet session with the bench power supply's controller,
whose commands it carries to khsim's control socket (see khlab_supply).

What a script sees is what a terminal would show: the typed lines are echoed
(except the password), the shell prints a "$ " prompt, and output of the telnet
session goes to the capture file named after ">". expect() searches what has been
shown so far and returns the index of the pattern that matches first.

Lab environment:
  KHLAB_POWER_HOST      when set, the only host ssh accepts
  KHLAB_POWER_USER      when set, the only user ssh accepts
  KHLAB_POWER_PASSWORD  when set, ssh asks for it; when unset, no password is asked
  KHLAB_SUPPLY_ADDRESS  control socket used when telnet names no port

A supply that refuses a command, or cannot be reached, ends the session with an
exception, as a dropped connection would; the script then exits with an error.
Passwords are never printed.
"""
import os
import re
import shlex

import khlab_supply

__version__ = "4.8-khlab"


class ExceptionPexpect(Exception):
    pass


class EOF(ExceptionPexpect):
    pass


class TIMEOUT(ExceptionPexpect):
    pass


_PROMPT = "[khlab]$ "


def _env(name):
    value = os.environ.get(name, "")
    return value if value else None


class spawn:
    def __init__(self, command, args=None, timeout=30, **kwargs):
        words = shlex.split(command) + list(args or [])
        if len(words) != 2 or words[0] != "ssh" or "@" not in words[1]:
            raise ExceptionPexpect("the lab's power-control host only takes 'ssh user@host'")
        user, _, host = words[1].rpartition("@")
        expected_host = _env("KHLAB_POWER_HOST")
        expected_user = _env("KHLAB_POWER_USER")
        if expected_host and host != expected_host:
            raise ExceptionPexpect("ssh: Could not resolve hostname %s" % host)
        if expected_user and user != expected_user:
            raise ExceptionPexpect("ssh: %s@%s: Permission denied" % (user, host))
        self.timeout = timeout
        self.before = ""
        self.after = ""
        self.closed = False
        self._user = user
        self._host = host
        self._password = _env("KHLAB_POWER_PASSWORD")
        self._supply = None
        self._capture = None
        self._shown = ""
        if self._password:
            self._state = "password"
            self._shown = "%s@%s's password: " % (user, host)
        else:
            self._state = "shell"
            self._shown = _PROMPT

    # -- what the script calls ------------------------------------------------------

    def expect(self, pattern, timeout=-1):
        patterns = pattern if isinstance(pattern, list) else [pattern]
        best = None
        for index, item in enumerate(patterns):
            if item is EOF or item is TIMEOUT:
                continue
            match = re.search(item, self._shown)
            if match and (best is None or match.start() < best[1].start()):
                best = (index, match)
        if best is None:
            if self._state == "closed" and EOF in patterns:
                return patterns.index(EOF)
            if TIMEOUT in patterns:
                return patterns.index(TIMEOUT)
            if self._state == "closed":
                raise EOF("End Of File (EOF) in the lab's ssh session")
            raise TIMEOUT("Timeout exceeded: nothing shown matches %r" % (patterns,))
        index, match = best
        self.before = self._shown[: match.start()]
        self.after = match.group(0)
        self._shown = self._shown[match.end():]
        return index

    def sendline(self, s=""):
        self._line(s)
        return len(s) + 1

    def send(self, s):
        for line in s.splitlines():
            self._line(line)
        return len(s)

    def isalive(self):
        return self._state != "closed"

    def close(self, force=True):
        self._end_telnet()
        self._state = "closed"
        self.closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # -- the simulated host -----------------------------------------------------------

    def _show(self, text):
        self._shown += text

    def _line(self, line):
        if self._state == "closed":
            raise EOF("the lab's ssh session is closed")
        if self._state == "password":
            self._show("\n")
            if line == self._password:
                self._state = "shell"
                self._show(_PROMPT)
            else:
                self._show("Permission denied, please try again.\n%s@%s's password: " % (self._user, self._host))
            return
        self._show(line + "\n")
        if self._state == "telnet":
            self._telnet_line(line)
        else:
            self._shell_line(line)

    def _shell_line(self, line):
        words = shlex.split(line)
        if not words:
            self._show(_PROMPT)
        elif words[0] == "telnet":
            self._start_telnet(words[1:])
        elif words[0] == "exit":
            self._state = "closed"
        elif words[0] in ("source", "."):
            self._show(_PROMPT)
        else:
            self._show("bash: %s: command not found\n%s" % (words[0], _PROMPT))

    def _start_telnet(self, words):
        capture = None
        if ">" in words:
            at = words.index(">")
            if at + 1 >= len(words):
                raise ExceptionPexpect("bash: syntax error near unexpected token `newline'")
            capture = words[at + 1]
            words = words[:at]
        if not words:
            raise ExceptionPexpect("usage: telnet host [port]")
        address = words[0] if len(words) == 1 else "%s:%s" % (words[0], words[1])
        if ":" not in address and _env("KHLAB_SUPPLY_ADDRESS"):
            address = _env("KHLAB_SUPPLY_ADDRESS")
        self._supply = khlab_supply.connect(address)
        if capture:
            fd = os.open(capture, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            self._capture = os.fdopen(fd, "w")
        self._state = "telnet"

    def _telnet_line(self, line):
        words = line.split()
        if not words:
            return
        if words[0] in ("exit", "quit", "logout"):
            self._end_telnet()
            self._state = "shell"
            self._show(_PROMPT)
            return
        if words[0] in ("source", "."):
            return
        output = self._supply.command(" ".join(words))
        if self._capture:
            for text in output:
                self._capture.write(text + "\n")
            self._capture.flush()

    def _end_telnet(self):
        if self._supply:
            self._supply.close()
            self._supply = None
        if self._capture:
            self._capture.close()
            self._capture = None
