#!/usr/bin/env python3
"""The stream endpoint /var/run/korvelin/u.stream: requests over a
connection, a client in network and mount namespaces of its own (as in a
container), one unprivileged user's attack on the endpoint, and the daemon
started with sockets passed by a service manager."""

import os
import shutil
import signal
import socket
import struct
import time

import harness
from harness import status
from harness import (NOBODY, REAPER, SOCKET_PATH, UNKNOWN_KIND, Client, KeysimTestCase,
                     as_nobody, body, plain_block, plain_output, result_of)

KEY = (905000, 7)
STREAM_PATH = "/var/run/korvelin/u.stream"
SEED = 0x1234567


def padded(datagram):
    return datagram + bytes(harness.DATAGRAM_SIZE - len(datagram))


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def stream_request(datagram, timeout=5.0, path=STREAM_PATH):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(padded(datagram))
        return read_exactly(s, harness.DATAGRAM_SIZE)



def read_memory(addr, count, request=None):
    request = request or (lambda d: harness.request(d))
    reply = request(body(16, plain_block(2, *KEY, SEED, addr=addr, count=count)))
    assert reply is not None and result_of(reply) == 0, reply and result_of(reply)
    return plain_output(reply, SEED)[:count]


def write_memory(addr, data, request):
    return request(body(16, plain_block(3, *KEY, SEED, addr=addr, count=len(data), data=data)))


# Runs in network and mount namespaces of its own, with a private /tmp:
# argv[1] "stream" writes argv[2] (hex) at address 40 over the stream socket
# and reads it back; "datagram" sends the same write from an autobound
# datagram socket and waits a second for a reply.
CONTAINED = r"""
import socket, struct, sys
sys.path.insert(0, sys.argv[3])
import harness
from harness import body, plain_block, plain_output, result_of
KEY, SEED = (905000, 7), 0x1234567
data = bytes.fromhex(sys.argv[2])
write = body(16, plain_block(3, *KEY, SEED, addr=40, count=len(data), data=data))
read = body(16, plain_block(2, *KEY, SEED, addr=40, count=len(data)))
if sys.argv[1] == "stream":
    def ask(d):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect("/var/run/korvelin/u.stream")
            s.sendall(d + bytes(1024 - len(d)))
            reply = b""
            while len(reply) < 1024:
                reply += s.recv(1024 - len(reply))
            return reply
    assert result_of(ask(write)) == 0
    back = plain_output(ask(read), SEED)[:len(data)]
    print("read back", back.hex(), flush=True)
else:
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.bind("")
        s.settimeout(1)
        s.sendto(write, "/var/run/korvelin/u.daemon")
        try:
            s.recv(2048)
            print("answered", flush=True)
        except socket.timeout:
            print("no reply", flush=True)
"""

# As nobody: argv[1] connections that send half a record and stop, then as
# many that send whole requests and never read, each passing descriptors;
# holds them all for argv[2] seconds.
ATTACK = r"""
import array, os, socket, struct, sys, time
held = []
null = os.open("/dev/null", os.O_RDONLY)
refused = 0
for i in range(int(sys.argv[1]) * 2):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("/var/run/korvelin/u.stream")
        rights = array.array("i", [null] * 100)
        record = struct.pack("<i", 16) + bytes(1020)
        part = record[:500] if i % 2 == 0 else record * 50
        s.setblocking(False)
        s.sendmsg([part[:4096]], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, rights)])
        held.append(s)
    except OSError:
        refused += 1
print("holding", len(held), "refused", refused, flush=True)
time.sleep(float(sys.argv[2]))
"""


class StreamTest(KeysimTestCase):
    def test_requests_over_one_connection_are_answered_in_order(self):
        self.control.plug(*KEY)
        self.start_daemon()
        data = bytes(range(16))
        self.assertEqual(result_of(write_memory(40, data, stream_request)), 0)
        self.assertEqual(read_memory(40, 16, stream_request), data)
        self.assertEqual(read_memory(40, 16), data)  # the datagram socket agrees
        # Several requests written at once, answered one after the other.
        requests = [body(99, b"first"), body(16, plain_block(1, *KEY)), body(99, b"third")]
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(STREAM_PATH)
            s.sendall(b"".join(padded(r) for r in requests))
            replies = [read_exactly(s, 1024) for _ in requests]
        self.assertEqual([result_of(r) for r in replies], [UNKNOWN_KIND, 0, UNKNOWN_KIND])
        self.assertEqual(replies[0][4:9], b"first")
        self.assertEqual(replies[2][4:9], b"third")
        self.assertEqual(os.stat(STREAM_PATH).st_mode & 0o777, 0o777)

    def test_a_contained_client_uses_the_stream_and_its_datagram_write_does_not_run(self):
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("unshare is needed for the namespaces")
        self.control.plug(*KEY)
        self.start_daemon()
        before = read_memory(40, 4)
        contained = [unshare, "-n", "-m", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs tmpfs /tmp && exec "$@"', "contained",
                     "/usr/bin/python3", "-c", CONTAINED]
        lib = os.path.dirname(harness.__file__)
        status, out = harness.run_program(contained + ["datagram", "deadbeef", lib], "dgram")
        self.assertEqual(status, 0, out)
        self.assertIn("no reply", out)
        self.assertEqual(read_memory(40, 4), before, "a write whose reply was lost ran")
        self.assertGreaterEqual(status_doc_undeliverable(), 1)

        status, out = harness.run_program(contained + ["stream", "cafef00d", lib], "stream")
        self.assertEqual(status, 0, out)
        self.assertIn("read back cafef00d", out)
        self.assertEqual(read_memory(40, 4), bytes.fromhex("cafef00d"))

    def test_one_user_cannot_take_the_stream_from_the_others(self):
        self.control.plug(*KEY)
        d = self.start_daemon()
        out = os.path.join(harness.work_dir(), "stream-attack.out")
        if os.path.exists(out):
            os.unlink(out)
        attacker = harness.spawn(as_nobody(self) + ["/usr/bin/python3", "-c", ATTACK, "40", "30"],
                                 out, out)
        try:
            self.assertTrue(harness.wait_until(lambda: "holding" in harness.read_text(out), 30),
                            harness.read_text(out))
            # Half records and unread replies of nobody's do not hold
            # root's requests on either socket.
            for _ in range(5):
                start = time.monotonic()
                self.assertEqual(result_of(stream_request(body(16, plain_block(1, *KEY)))), 0)
                with Client() as c:
                    self.assertEqual(result_of(c.request(body(16, plain_block(1, *KEY)), 5)), 0)
                self.assertLess(time.monotonic() - start, 2.0)
            doc = status()
            self.assertLessEqual(doc["stream"]["connections"], 16 + 1)
            self.assertGreaterEqual(doc["stream"]["refused"], 1)
            self.assertLess(len(harness.open_fds(d.pid)), 100)
            # The half records are closed after the stall time.
            self.assertTrue(harness.wait_until(lambda: status()["stream"]["stalled"] >= 1, 20))
        finally:
            os.kill(attacker, signal.SIGKILL)
            REAPER.wait_for(attacker, 10)
        self.assertServes()


class ReadmeContainerTest(KeysimTestCase):
    """README.md's container recipe as written (unshare standing in for
    docker), and whom the daemon sees as the container's user."""

    def test_the_recipe_and_the_user_the_daemon_sees(self):
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("unshare is needed for the namespaces")
        self.control.plug(900000, 3)  # the README's key
        d = self.start_daemon(env={"KORVELIN_LOG": "requests"})
        recipe = [line for line in harness.readme_commands("From a container or over ssh")
                  if line.startswith("unshare ")]
        self.assertEqual(len(recipe), 1, recipe)
        # kvctl and its library where every user may run them, and not in
        # /tmp, which the container does not share.
        installed = "/run/kv-container-bin"
        os.makedirs(installed, mode=0o755, exist_ok=True)
        shutil.copy(os.path.join(harness.bin_dir(), "kvctl"), installed)
        library = os.path.join(harness.bin_dir(), "..", "lib", "libkorvelin.so.0")
        shutil.copy(os.path.realpath(library), os.path.join(installed, "libkorvelin.so.0"))
        env = {"PATH": installed + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "LD_LIBRARY_PATH": installed}
        # Root without a user namespace, and nobody's container whose root
        # is nobody on the host; kvctl tells the cause of an absent key in
        # both (exit status 10).
        for name, prefix, uid in (("root", [], 0), ("userns", as_nobody(self), NOBODY)):
            line = recipe[0] if not prefix else recipe[0].replace("unshare ", "unshare -U -r ", 1)
            status_, out = harness.run_program(prefix + ["/bin/sh", "-c", line],
                                               f"readme-container-{name}", env=env)
            self.assertEqual((status_, out), (0, "ok\n"), name)
            # The request log line follows the reply.
            def logged_checks():
                return [line for line in d.errors().splitlines()
                        if line.startswith("request ") and " kind=16 " in line]
            harness.wait_until(
                lambda: any(f"request uid={uid} " in l for l in logged_checks()), 5)
            checks = logged_checks()
            self.assertTrue(checks, d.errors())
            self.assertIn(f"request uid={uid} ", checks[-1])
            self.assertIn(" serial=900000 model=3 op=1 result=0 ", checks[-1])
            # The status socket beside the stream socket gives the cause of
            # the container's own failure, under the uid the daemon saw.
            absent = line.replace("--serial 900000", "--serial 900001")
            status_, out = harness.run_program(prefix + ["/bin/sh", "-c", absent],
                                               f"readme-container-{name}-absent", env=env)
            self.assertEqual(status_, 10, out)
            self.assertTrue(out.endswith(" [20022]\n"), out)


def status_doc_undeliverable():
    return status()["queue"]["undeliverable"]


class SocketActivationTest(KeysimTestCase):
    def start_with(self, sockets, names):
        """Starts the daemon in the foreground with `sockets` at descriptors
        3, 4, ... and LISTEN_* set as a service manager would."""
        pid = os.fork()
        if pid == 0:
            try:
                # Out of the way first: a socket may sit at 3 or 4 already.
                import fcntl
                high = [fcntl.fcntl(s.fileno(), fcntl.F_DUPFD, 100) for s in sockets]
                for i, fd in enumerate(high):
                    os.dup2(fd, 3 + i, inheritable=True)
                env = dict(os.environ, LISTEN_PID=str(os.getpid()), LISTEN_FDS=str(len(sockets)))
                if names:
                    env["LISTEN_FDNAMES"] = names
                out = os.open(os.path.join(harness.work_dir(), "activated.out"),
                              os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.dup2(out, 1)
                os.dup2(out, 2)
                os.execve(harness.daemon_binary(), [harness.daemon_binary()], env)
            finally:
                os._exit(127)
        self.daemon_pid = pid
        return pid

    def bound(self, kind, path):
        os.makedirs(harness.RUNTIME_DIR, mode=0o755, exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        s = socket.socket(socket.AF_UNIX, kind)
        s.bind(path)
        os.chmod(path, 0o777)
        if kind == socket.SOCK_STREAM:
            s.listen(16)
        else:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        return s

    def test_passed_sockets_are_served_and_kept(self):
        self.control.plug(*KEY)
        dgram = self.bound(socket.SOCK_DGRAM, SOCKET_PATH)
        stream = self.bound(socket.SOCK_STREAM, STREAM_PATH)
        # A request waits in the passed socket before the daemon runs.
        file_before = os.stat(SOCKET_PATH).st_ino
        early = Client()
        early.send(body(99, b"early"))
        pid = self.start_with([dgram, stream], "u.daemon:u.stream")
        try:
            reply = early.receive(10)
            self.assertIsNotNone(reply, "the request that started it went unanswered")
            self.assertEqual(reply[4:9], b"early")
            self.assertEqual(result_of(stream_request(body(16, plain_block(1, *KEY)))), 0)
            with Client() as c:
                self.assertEqual(result_of(c.request(body(16, plain_block(1, *KEY)))), 0)
            # The files are the manager's: the daemon did not replace them,
            # and moving one away ends nothing.
            self.assertEqual(os.stat(SOCKET_PATH).st_ino, file_before)
            os.rename(SOCKET_PATH, SOCKET_PATH + ".away")
            time.sleep(6)  # past an idle check
            self.assertTrue(harness.alive(pid))
            os.rename(SOCKET_PATH + ".away", SOCKET_PATH)
            self.assertServes()
        finally:
            early.close()
            os.kill(pid, signal.SIGKILL)
            REAPER.wait_for(pid, 10)

    def test_socket_activate_with_a_datagram_socket(self):
        activate = shutil.which("systemd-socket-activate")
        if activate is None:
            self.skipTest("systemd-socket-activate is not installed")
        self.control.plug(*KEY)
        os.makedirs(harness.RUNTIME_DIR, mode=0o755, exist_ok=True)
        for path in (SOCKET_PATH, STREAM_PATH):
            if os.path.exists(path):
                os.unlink(path)
        out = os.path.join(harness.work_dir(), "socket-activate.out")
        if os.path.exists(out):
            os.unlink(out)
        # The tool passes on only the variables it is told to: the emulated
        # bus lives in them.
        keep = [arg for name in os.environ for arg in ("-E", name)]
        pid = harness.spawn([activate, "--datagram", "-l", SOCKET_PATH] + keep +
                            [harness.daemon_binary()], out, out)
        try:
            # The first datagram starts the daemon, which answers it.
            self.assertTrue(harness.wait_until(
                lambda: "Listening on" in harness.read_text(out), 10), harness.read_text(out))
            with Client() as c:
                reply = c.request(body(16, plain_block(1, *KEY)), 15)
            self.assertIsNotNone(reply, harness.read_text(out))
            self.assertEqual(result_of(reply), 0)
            for _ in range(3):
                self.assertServes()
        finally:
            for p in harness.daemon_pids() + [pid]:
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            REAPER.wait_for(pid, 10)


if __name__ == "__main__":
    harness.main()
