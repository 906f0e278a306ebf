"""The khbench lab's simulated power-control host.

On a site the generated perl script logs into the power-control host by telnet
and runs the generated python script there. In the lab the host is this process:
it listens on a Unix socket in the lab's run folder, the Net::Telnet stand-in
hands it each command, and it runs a python script given to its own interpreter
in this process, with the pexpect stand-in already imported and one connection to
khsim's control socket kept for every session. A command for any other program is
answered "local" and the stand-in runs it as a process, as before.

    python3 -S khlab_power_host.py SOCKET SUPPLY_ADDRESS READY_FILE [INTERPRETER]

INTERPRETER is the path this interpreter was started by (the settings name it;
sys.executable may be the real interpreter behind it). READY_FILE receives "python=<sys.executable>" once the socket listens. The host
ends when khsim closes the kept connection (the lab has stopped) or on SIGTERM.

Between scripts the host's working folder is "/": it never holds the folder of
the program that started it or of its last client.

Request (lines): "cwd <folder>", "env NAME=value" (the stand-ins' KHLAB_*
variables of the caller), "arg <word>" per word of the command, then "run".
Answer: "line <text>" per output line (standard output and error together),
then "exit <status>", or "local" alone.
"""
import sys

sys.dont_write_bytecode = True  # nothing compiled is left in the lab's folder

import io  # noqa: E402
import os  # noqa: E402
import select  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import traceback  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import khlab_supply  # noqa: E402
import pexpect  # noqa: E402,F401  (imported once here, used by every script)

# The caller's environment that the stand-ins read; nothing else is taken over.
_PASSED_ENV = ("KHLAB_POWER_HOST", "KHLAB_POWER_USER", "KHLAB_POWER_PASSWORD", "KHLAB_SUPPLY_ADDRESS")


def _exit_status(code):
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1


def run_script(path, args, cwd, env):
    """Runs one script as 'python PATH ARGS...' would; returns (status, output)."""
    output = io.StringIO()
    saved_env = {name: os.environ.get(name) for name in _PASSED_ENV}
    saved_streams = sys.stdout, sys.stderr, sys.argv
    status = 0
    try:
        os.chdir(cwd)
        for name in _PASSED_ENV:
            if name in env:
                os.environ[name] = env[name]
            else:
                os.environ.pop(name, None)
        sys.stdout = sys.stderr = output
        sys.argv = [path] + args
        try:
            with open(path, "rb") as source:
                code = compile(source.read(), path, "exec")
        except OSError as error:
            print("%s: can't open file %r: [Errno %d] %s" % (sys.executable, path, error.errno, error.strerror))
            return 2, output.getvalue()
        try:
            exec(code, {"__name__": "__main__", "__file__": path, "__builtins__": __builtins__})
        except SystemExit as end:
            status = _exit_status(end.code)
        except BaseException:  # noqa: B902  (python prints every uncaught exception and exits 1)
            traceback.print_exc()
            status = 1
    except OSError as error:
        print("cannot run %s: %s" % (path, error), file=saved_streams[1])
        status = 1
    finally:
        os.chdir("/")  # the caller's folder is not held once its script has run
        sys.stdout, sys.stderr, sys.argv = saved_streams
        for name, value in saved_env.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
    return status, output.getvalue()


class Host:
    def __init__(self, socket_path, supply_address, interpreters):
        self.interpreters = interpreters
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(socket_path):
            os.unlink(socket_path)
        self.listener.bind(socket_path)
        os.chmod(socket_path, 0o600)
        self.listener.listen(8)
        khlab_supply.keep_connections()
        self.supply = khlab_supply.connect(supply_address)

    def serve(self):
        while self.supply.fileno() >= 0:
            ready, _, _ = select.select([self.listener, self.supply.fileno()], [], [])
            if self.supply.fileno() in ready and self.supply.closed_by_peer():
                return
            if self.listener in ready:
                client, _ = self.listener.accept()
                with client:
                    self.session(client)

    def session(self, client):
        request = client.makefile("rb")
        cwd, env, argv = "/", {}, []
        for raw in request:
            text = raw.decode(errors="replace").rstrip("\n")
            word, _, value = text.partition(" ")
            if word == "cwd":
                cwd = value
            elif word == "env":
                name, _, setting = value.partition("=")
                env[name] = setting
            elif word == "arg":
                argv.append(value)
            elif word == "run":
                break
        else:
            return
        if len(argv) < 2 or argv[0] not in self.interpreters or argv[1].startswith("-"):
            answer = "local\n"
        else:
            status, output = run_script(argv[1], argv[2:], cwd, env)
            answer = "".join("line %s\n" % line for line in output.splitlines()) + "exit %d\n" % status
        try:
            client.sendall(answer.encode())
        except OSError:
            pass


def main():
    if len(sys.argv) not in (4, 5):
        print("usage: khlab_power_host.py SOCKET SUPPLY_ADDRESS READY_FILE [INTERPRETER]", file=sys.stderr)
        return 2
    socket_path, supply_address, ready_file = sys.argv[1:4]
    socket_path = os.path.abspath(socket_path)  # removed at the end, from "/"
    # Ends at once, also in the middle of a script (whose SystemExit would be its own).
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    # A command names the interpreter as the settings hold it: the started path or the real one.
    interpreters = {sys.executable, sys.argv[4] if len(sys.argv) == 5 else sys.executable}
    try:
        host = Host(socket_path, supply_address, interpreters)
    except (OSError, khlab_supply.SupplyError) as error:
        print("the power-control host did not start: %s" % error, file=sys.stderr)
        return 1
    partial = ready_file + ".part"
    with open(partial, "w") as ready:
        ready.write("python=%s\n" % sys.executable)
    os.rename(partial, ready_file)
    # A long-lived process holds no folder of whoever started it (a work folder, a mount).
    os.chdir("/")
    try:
        host.serve()
    finally:
        try:
            os.unlink(socket_path)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
