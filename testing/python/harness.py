"""End-to-end harness for ziravudoz: runs the real daemon against emulated
keys behind the real libusb.

A test script calls main(). Started from ctest (outside), it re-runs itself
as the command of `korvelin-keysim --isolate`, so the daemon, its socket
directory and its instance semaphore live in private namespaces and the keys
are emulated. Inside, the script is the subreaper of everything it starts:
the detached daemon becomes its child, and its exit status can be read.

Inside, nothing here uses the subprocess module: processes are spawned and
reaped explicitly, so that no reaping steals another's exit status.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

SOCKET_PATH = "/var/run/korvelin/u.daemon"
STATUS_PATH = "/var/run/korvelin/status"
RUNTIME_DIR = "/var/run/korvelin"
INSTANCE_LOCK = "/var/run/korvelin/ziravudoz.lock"
INSTANCE_KEY = 0x401CA
MASK_CONSTANT = 0x74666557
DATAGRAM_SIZE = 1024
PLAIN_BLOCK_SIZE = 544
NO_KEY = 20022
UNKNOWN_KIND = -1

_INNER = "KORVELIN_E2E_INNER"

# The line after each start failure that says what to do next.
NEXT_STEP_RUNNING = "Stop the running daemon first (kvctl status names its pid and user)."
NEXT_STEP_LOCK = (f"Start the daemon as the owner of {RUNTIME_DIR}, or remove {INSTANCE_LOCK}"
                  " while no daemon runs.")
NEXT_STEP_RUNTIME_DIR = (f"Make {RUNTIME_DIR} a directory (no symbolic link) owned by root or by"
                         " the daemon's user, mode 0755, or remove it and the daemon creates it.")


def next_step_socket(path):
    return (f"Remove what the daemon could not replace at {path} (a directory, for example)"
            f" and let its user create files in {RUNTIME_DIR}.")


def bin_dir():
    return os.environ["KORVELIN_BIN_DIR"]


def work_dir():
    return os.environ["KORVELIN_E2E_DIR"]


def daemon_binary():
    return os.path.join(bin_dir(), "ziravudoz")


def reachable_copy(program):
    """A copy of `program` that every user may run, in the working
    directory (searchable by all): a start as another user must not need
    to enter the build tree, which may lie where only root can go (a
    checkout under /root or in a `mktemp -d` directory)."""
    shared = os.path.join(work_dir(), "shared-bin")  # daemon_pids() knows it too
    os.makedirs(shared, mode=0o755, exist_ok=True)
    os.chmod(shared, 0o755)
    copy = os.path.join(shared, os.path.basename(program))
    if not os.path.exists(copy):
        shutil.copy2(program, copy)
        os.chmod(copy, 0o755)
    return copy


# ---------------------------------------------------------------------------
# Plain requests: the 544-byte block, scrambled with the request's own mask.


def mask_of(seed):
    return (seed + MASK_CONSTANT) & 0xFFFFFFFF


def mask_bytes(seed):
    return struct.pack("<I", mask_of(seed))


def scramble(data, seed):
    m = mask_bytes(seed)
    return bytes(b ^ m[i % 4] for i, b in enumerate(data))


def plain_block(op, serial, model, seed=0x1234567, addr=0, count=0, data=b"", password=0,
                host_id=0, head=(0x4B, 0x56), byte283=0xC3):
    """A plain request block; the reply part is left as a client would send
    it (zero, with `byte283` where the daemon must keep the client's byte)."""
    m = mask_of(seed)
    data = bytes(data).ljust(256, b"\0")
    block = bytearray(PLAIN_BLOCK_SIZE)
    block[0], block[1] = head
    block[2] = op
    block[3] = model
    struct.pack_into("<II", block, 4, serial, seed)
    struct.pack_into("<HH", block, 12, addr ^ (m & 0xFFFF), count ^ (m & 0xFFFF))
    block[16:272] = scramble(data, seed)
    struct.pack_into("<I", block, 272, password ^ m)
    block[276] = host_id ^ (m & 0xFF)
    block[283] = byte283
    return bytes(block)


def body(kind, block=b""):
    return struct.pack("<i", kind) + block


def result_of(reply):
    return struct.unpack_from("<i", reply, 0)[0]


def plain_output(reply, seed):
    """The 256 output bytes of a plain reply, unscrambled."""
    return scramble(reply[4 + 288:4 + 288 + 256], seed)


class Client:
    """A client socket: autobound (abstract), bound to a path, or unbound."""

    def __init__(self, path=None, bind=True):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.path = path
        if bind:
            self.sock.bind(path if path else "")

    def close(self):
        self.sock.close()
        if self.path:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, datagram):
        self.sock.sendto(datagram, SOCKET_PATH)

    def receive(self, timeout=15.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(4096)
        except socket.timeout:
            return None

    def request(self, datagram, timeout=15.0):
        self.send(datagram)
        return self.receive(timeout)


def request(datagram, timeout=15.0):
    with Client() as c:
        return c.request(datagram, timeout)


def ping(timeout):
    """True when a daemon answers a request of an unknown kind, which
    touches no key."""
    try:
        reply = request(body(99, b"ping"), timeout)
    except OSError:
        return False
    return reply is not None and result_of(reply) == UNKNOWN_KIND


def ping_time(timeout=5.0):
    """Seconds until a request of an unknown kind is answered, or None."""
    with Client() as c:
        start = time.monotonic()
        reply = c.request(body(99, b"ping"), timeout)
        if reply is None or result_of(reply) != UNKNOWN_KIND:
            return None
        return time.monotonic() - start


def status_text():
    """The status socket's document as text."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.settimeout(5)
        c.connect(STATUS_PATH)
        chunks = []
        while chunk := c.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks).decode()


def status():
    """The status socket's document, parsed."""
    return json.loads(status_text())


def plain(op, serial, model, seed=0x1234567, **fields):
    """Sends one plain request; returns (result, reply, block that was sent)."""
    block = plain_block(op, serial, model, seed, **fields)
    reply = request(body(16, block))
    if reply is None:
        raise AssertionError("no reply within the timeout")
    return result_of(reply), reply, block


# ---------------------------------------------------------------------------
# keysim control socket and trace.


class Control:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.file = self.sock.makefile("rw", encoding="ascii", newline="\n")

    def command(self, line):
        self.file.write(line + "\n")
        self.file.flush()
        reply = self.file.readline().rstrip("\n")
        if not reply.startswith("ok"):
            raise AssertionError(f"keysim control '{line}': {reply}")
        return reply[2:].strip()

    def plug(self, serial, model, bcd=0x0300, mem=None):
        """Attaches a simulated key; returns its id. With `mem`, the key's
        memory is saved to that file when it is unplugged."""
        description = f"serial={serial},model={model},bcd=0x{bcd:04x}"
        if mem:
            description += f",mem={mem}"
        details = self.command("plug " + description)
        match = re.search(r"\d+", details)
        if match is None:
            raise AssertionError(f"plug gave no key id: '{details}'")
        return int(match.group(0))

    def unplug(self, key_id):
        self.command(f"unplug #{key_id}")

    def attached_ids(self):
        details = self.command("list")
        return [int(m) for m in re.findall(r"#(\d+)", details)]

    def unplug_all(self):
        for key_id in self.attached_ids():
            self.unplug(key_id)


class Trace:
    """keysim's transfer trace, read from a remembered offset on."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.mark()

    def mark(self):
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def lines(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path, "r", encoding="ascii") as f:
            f.seek(self.offset)
            return [line.split() for line in f.read().splitlines() if line.strip()]


# ---------------------------------------------------------------------------
# Processes.


def _set_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


class Reaper:
    """Collects the exit statuses of every process that ends below us."""

    def __init__(self):
        self.statuses = {}

    def poll(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self.statuses[pid] = status

    def wait_for(self, pid, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.poll()
            if pid in self.statuses:
                return self.statuses.pop(pid)
            time.sleep(0.02)
        return None

    def wait_for_status(self, predicate, timeout):
        """Waits for some process to end with a status that `predicate`
        accepts; returns (pid, status) or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.poll()
            for pid, status in list(self.statuses.items()):
                if predicate(status):
                    del self.statuses[pid]
                    return pid, status
            time.sleep(0.02)
        return None


REAPER = Reaper()


def spawn(argv, stdout_path=None, stderr_path=None, stdout_fd=None, stderr_fd=None, env=None):
    """Starts argv with its output in files (or on descriptors, such as a
    pipe's write end); returns the pid."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0)]
    for target, path, fd in ((1, stdout_path, stdout_fd), (2, stderr_path, stderr_fd)):
        if fd is not None:
            actions.append((os.POSIX_SPAWN_DUP2, fd, target))
        elif path:
            actions.append((os.POSIX_SPAWN_OPEN, target, path,
                            os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644))
    # Python ignores SIGPIPE; a program started from a shell or a service
    # manager does not.
    return os.posix_spawn(argv[0], argv, os.environ if env is None else env,
                          file_actions=actions, setsigdef=(signal.SIGPIPE,))


def run_program(argv, name, env=None):
    """Runs argv to its end: (exit status, standard output and error).
    `env` is added to the environment."""
    out = os.path.join(work_dir(), name + ".out")
    if os.path.exists(out):
        os.unlink(out)
    pid = spawn(argv, out, out, env=dict(os.environ, **env) if env else None)
    status = REAPER.wait_for(pid, 60)
    if status is None:
        raise AssertionError(f"{argv[0]} did not end")
    return os.waitstatus_to_exitcode(status), read_text(out)


def readme_commands(heading):
    """The commands shown in README.md's section `heading` (its lines
    indented by four blanks), as written."""
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## " + heading + "\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end != -1 else len(text)]
    return [line[4:] for line in section.splitlines() if line.startswith("    ")]


def read_text(path):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def process_state(pid):
    """The one-letter state of `pid`, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "r") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def alive(pid):
    state = process_state(pid)
    return state is not None and state not in ("Z", "X")


def reachable_daemon_binary():
    """The daemon binary as every user can run it (see reachable_copy)."""
    return reachable_copy(daemon_binary())


def daemon_pids():
    """Living processes that run the daemon binary (also under valgrind),
    or the copy that other users run."""
    binaries = {os.path.realpath(daemon_binary())}
    if "KORVELIN_E2E_DIR" in os.environ:  # not set for the Python package's tests
        binaries.add(os.path.join(work_dir(), "shared-bin", os.path.basename(daemon_binary())))
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(a and os.path.realpath(a.decode(errors="replace")) in binaries for a in argv):
            if alive(int(entry)):
                pids.append(int(entry))
    return pids


def wait_until(predicate, timeout, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


class Daemon:
    """One start of the daemon binary and, if it serves, the detached
    process."""

    def __init__(self, args=(), wrapper=(), name="daemon", binary=None, stdout_fd=None,
                 stderr_fd=None, env=None):
        """`binary` defaults to the build's daemon (a program run as another
        user takes reachable_daemon_binary()); `stdout_fd` and `stderr_fd`
        replace the output files; `env` is added to the environment."""
        self.out = os.path.join(work_dir(), f"{name}.out")
        self.err = os.path.join(work_dir(), f"{name}.err")
        for path in (self.out, self.err):
            if os.path.exists(path):
                os.unlink(path)
        self.argv = list(wrapper) + [binary or daemon_binary()] + list(args)
        self.fds = (stdout_fd, stderr_fd)
        self.env = dict(os.environ, **env) if env else None
        self.pid = None
        self.start_status = None

    def start(self, expect_serving=True, timeout=10.0):
        """Runs the starting command to its end (it waits until the detached
        daemon serves or has failed); with `expect_serving`, waits until the
        daemon answers and remembers its pid."""
        before = set(daemon_pids())
        starter = spawn(self.argv, self.out, self.err, *self.fds, env=self.env)
        self.start_status = REAPER.wait_for(starter, timeout)
        if self.start_status is None:
            raise AssertionError("the starting command did not end")
        if expect_serving:
            # Up once it answers (a socket file may be left from an earlier
            # daemon) and only the detached process is left. Listed after
            # the answer: a listing taken before could miss the detached
            # process, just forked, and take the one about to end for it.
            def up():
                if not ping(0.5):
                    return False
                new = [p for p in daemon_pids() if p not in before]
                if len(new) == 1:
                    self.pid = new[0]
                    return True
                return False
            if not wait_until(up, timeout, interval=0.05):
                raise AssertionError("daemon did not come up; output:\n" + self.output())
        return self

    def output(self):
        return read_text(self.out)

    def errors(self):
        return read_text(self.err)

    def kill(self, sig=signal.SIGKILL):
        if self.pid is not None and alive(self.pid):
            os.kill(self.pid, sig)
            REAPER.wait_for(self.pid, 30)
        REAPER.poll()

    def wait_end(self, timeout):
        """The daemon's wait status once it ended within `timeout`, or None."""
        return REAPER.wait_for(self.pid, timeout)


def stop_all_daemons():
    for pid in daemon_pids():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        REAPER.wait_for(pid, 30)
    REAPER.poll()


def instance_semaphore():
    """(semid, perms) of the instance semaphore set, or None."""
    with open("/proc/sysvipc/sem") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if int(fields[0]) == INSTANCE_KEY:
                return int(fields[1]), int(fields[2], 8)
    return None


def semaphore_line():
    with open("/proc/sysvipc/sem") as f:
        for line in f.read().splitlines()[1:]:
            if int(line.split()[0]) == INSTANCE_KEY:
                return line
    return None


def semaphore_value(semid):
    libc = ctypes.CDLL(None, use_errno=True)
    GETVAL = 12
    return libc.semctl(semid, 0, GETVAL)


def semaphore_owner():
    """The uid that owns the instance semaphore set, or None."""
    line = semaphore_line()
    return None if line is None else int(line.split()[4])


def remove_instance_semaphore():
    """Lets the next start, or another user, create the set anew."""
    libc = ctypes.CDLL(None, use_errno=True)
    semid = libc.semget(INSTANCE_KEY, 0, 0)
    if semid != -1:
        libc.semctl(semid, 0, 0)  # IPC_RMID


NOBODY = 65534


def as_user(test, uid):
    """The command prefix that runs a program as `uid` (its group the same
    number, no other groups); skips `test` when there is none."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        test.skipTest("setpriv is needed to act as another user")
    return [setpriv, f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def as_nobody(test):
    return as_user(test, NOBODY)


def hand_runtime_dir_to(uid):
    """Gives the runtime directory and what is in it to `uid`, as systemd's
    RuntimeDirectory= does for a service's user before it starts it."""
    os.makedirs(RUNTIME_DIR, exist_ok=True)
    for root, dirs, files in os.walk(RUNTIME_DIR):
        for name in dirs + files:
            os.chown(os.path.join(root, name), uid, uid, follow_symlinks=False)
    os.chown(RUNTIME_DIR, uid, uid)


def open_device_nodes_to_all():
    """Lets every user reach the emulated keys, as a udev rule would for a
    group: the testbed's device nodes and the sockets behind them (the
    emulation writes beside them too)."""
    top = os.environ["UMOCKDEV_DIR"]
    os.chmod(top, 0o777)
    for root, dirs, files in os.walk(top):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o777)
        for name in files:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                os.chmod(path, 0o666)


def open_fds(pid):
    return sorted(os.listdir(f"/proc/{pid}/fd"))


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


class KeysimTestCase(unittest.TestCase):
    """Base of the end-to-end cases: a control connection, the trace, no
    daemon and no key left over from another case."""

    control = None

    @classmethod
    def setUpClass(cls):
        if KeysimTestCase.control is None:
            KeysimTestCase.control = Control(os.path.join(work_dir(), "control"))

    def setUp(self):
        stop_all_daemons()
        self.control.unplug_all()
        self.trace = Trace(os.path.join(work_dir(), "trace"))

    def tearDown(self):
        stop_all_daemons()
        self.control.unplug_all()

    def start_daemon(self, **kwargs):
        return Daemon(**kwargs).start()

    def assertServes(self, timeout=15.0):
        reply = request(body(99, b"still here"), timeout)
        self.assertIsNotNone(reply, "daemon does not answer")
        self.assertEqual(result_of(reply), UNKNOWN_KIND)


# ---------------------------------------------------------------------------


def main():
    if os.environ.get(_INNER) != "1":
        _run_outside()
    else:
        _set_subreaper()
        unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)


def _run_outside():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--bin-dir":
        sys.exit(f"usage: {sys.argv[0]} --bin-dir DIR [unittest arguments]")
    bin_path = os.path.abspath(args[1])
    keysim = os.path.join(bin_path, "korvelin-keysim")
    if not os.access(keysim, os.X_OK):
        sys.exit(f"{keysim} is not built")
    tmp = tempfile.mkdtemp(prefix="korvelin-e2e-")
    os.chmod(tmp, 0o755)
    env = dict(os.environ)
    env.update({_INNER: "1", "KORVELIN_BIN_DIR": bin_path, "KORVELIN_E2E_DIR": tmp,
                "PYTHONUNBUFFERED": "1"})
    argv = [keysim, "--isolate", "--control", os.path.join(tmp, "control"), "--trace",
            os.path.join(tmp, "trace"), "--", sys.executable, os.path.abspath(sys.argv[0])]
    argv += args[2:]
    sys.stdout.flush()
    pid = os.spawnve(os.P_NOWAIT, keysim, argv, env)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code == 0:
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        print(f"keeping {tmp} for inspection", file=sys.stderr)
    sys.exit(code if code >= 0 else 128 - code)
