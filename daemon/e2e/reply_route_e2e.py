#!/usr/bin/env python3
"""A reply goes only to the socket that sent the request, owned by the user
who sent it: tried as nobody with relative names that lead the daemon to
its own socket or to another user's, a path swapped for a symbolic link,
another user's abstract name held in a network namespace of its own, and
floods of requests whose replies fail, against the daemon's output."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import harness
from harness import status
from harness import (NOBODY, SOCKET_PATH, UNKNOWN_KIND, Client, KeysimTestCase, REAPER,
                     as_nobody, as_user, body, plain_block, result_of)

KEY = (905000, 7)
VICTIM = 64001

# As the victim: binds argv[1] (a path, or "" to autobind), prints its name,
# then reports every datagram that arrives within argv[2] seconds.
LISTEN = r"""
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("name", s.getsockname().hex() if isinstance(s.getsockname(), bytes)
      else s.getsockname().encode().hex(), flush=True)
s.settimeout(0.2)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        data = s.recv(4096)
        print("got", len(data), flush=True)
    except socket.timeout:
        pass
print("done", flush=True)
"""

# As the attacker: changes to directory argv[1], binds argv[2] (hex of the
# name; a leading zero byte is an abstract name) and sends the datagram in
# hex argv[3] argv[4] times to the daemon; with argv[5] set, then swaps its
# socket file for a symbolic link to argv[5].
ATTACK = r"""
import os, socket, sys
os.chdir(sys.argv[1])
name = bytes.fromhex(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(name if name[:1] == b"\0" else name.decode())
datagram = bytes.fromhex(sys.argv[3])
for _ in range(int(sys.argv[4])):
    s.sendto(datagram, "/var/run/korvelin/u.daemon")
if len(sys.argv) > 5:
    os.rename(name.decode(), name.decode() + ".moved")
    os.symlink(sys.argv[5], name.decode())
print("sent", flush=True)
"""

# As nobody for argv[1] seconds: requests of an unknown kind from a socket
# that never reads (once its queue is full, every reply fails), and every
# tenth from an unbound socket (no reply address at all).
FLOOD = r"""
import socket, struct, sys, time
end = time.monotonic() + float(sys.argv[1])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("")
s.setblocking(False)
datagram = struct.pack("<i", 99) + b"x" * 60
sent = 0
while time.monotonic() < end:
    try:
        if sent % 10 == 9:
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as u:
                u.sendto(datagram, "/var/run/korvelin/u.daemon")
        else:
            s.sendto(datagram, "/var/run/korvelin/u.daemon")
        sent += 1
    except OSError:
        time.sleep(0.0005)
print("sent", sent, flush=True)
"""



def private_dir(uid, mode=0o700):
    path = tempfile.mkdtemp(prefix="korvelin-route-", dir="/tmp")
    os.chown(path, uid, uid)
    os.chmod(path, mode)
    return path


class ReplyRouteTest(KeysimTestCase):
    def setUp(self):
        super().setUp()
        self.dirs = []
        self.pids = []

    def tearDown(self):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            REAPER.wait_for(pid, 10)
        for path in self.dirs:
            shutil.rmtree(path, ignore_errors=True)
        super().tearDown()

    def dir_of(self, uid, mode=0o700):
        path = private_dir(uid, mode)
        self.dirs.append(path)
        return path

    def run_as(self, prefix, name, script, *args, wait=True):
        out = os.path.join(harness.work_dir(), name + ".out")
        if os.path.exists(out):
            os.unlink(out)
        pid = harness.spawn(prefix + ["/usr/bin/python3", "-c", script] + list(args), out, out)
        if wait:
            status = REAPER.wait_for(pid, 60)
            self.assertEqual(status, 0, harness.read_text(out))
        else:
            self.pids.append(pid)
        return out

    def victim(self, bind_to, seconds=4):
        """A victim socket that listens; (output path, its name in hex)."""
        out = self.run_as(as_user(self, VICTIM), "victim", LISTEN, bind_to, str(seconds),
                          wait=False)
        self.assertTrue(harness.wait_until(lambda: "name" in harness.read_text(out), 10))
        name = harness.read_text(out).split("name ")[1].split()[0]
        return out, name

    def assertAnswersEveryone(self):
        for _ in range(20):
            reply = harness.request(body(99, b"ping"), 2.0)
            self.assertIsNotNone(reply, "a ping went unanswered")
            self.assertEqual(result_of(reply), UNKNOWN_KIND)
        for _ in range(5):
            with Client() as c:
                reply = c.request(body(16, plain_block(1, *KEY)), 5.0)
            self.assertIsNotNone(reply)
            self.assertEqual(result_of(reply), 0)

    def test_relative_name_of_the_daemons_socket_is_not_answered(self):
        """The daemon would resolve it from its own working directory: its
        reply would go to itself, and so on, for good."""
        self.control.plug(*KEY)
        d = self.start_daemon()
        home = self.dir_of(NOBODY)
        os.makedirs(os.path.join(home, "var/run/korvelin"))
        shutil.chown(os.path.join(home, "var/run/korvelin"), NOBODY, NOBODY)
        self.run_as(as_nobody(self), "loop", ATTACK, home,
                    b"var/run/korvelin/u.daemon".hex(), body(99, b"loop").hex(), "20")
        self.assertAnswersEveryone()
        self.assertLess(len(d.output()), 4096, d.output()[-2000:])
        self.assertGreaterEqual(status()["queue"]["undeliverable"], 20)

    def test_no_reply_reaches_another_users_socket(self):
        self.control.plug(*KEY)
        self.start_daemon()
        victim_dir = self.dir_of(VICTIM)
        victim_path = os.path.join(victim_dir, "v.sock")
        cases = [
            # A relative name that the daemon resolves to the victim's socket.
            ("relative", lambda home: (victim_path.lstrip("/"), None)),
            # Its own absolute path, swapped for a link to the victim's
            # socket right after sending requests that need the key.
            ("swapped for a link", lambda home: (os.path.join(home, "s"), victim_path)),
        ]
        for name, setup in cases:
            with self.subTest(name):
                out, _ = self.victim(victim_path)
                home = self.dir_of(NOBODY, 0o755)
                bound, link_to = setup(home)
                if not bound.startswith("/"):
                    os.makedirs(os.path.join(home, os.path.dirname(bound)))
                    for root, dirs, _files in os.walk(home):
                        for sub in dirs:
                            shutil.chown(os.path.join(root, sub), NOBODY, NOBODY)
                args = [home, bound.encode().hex(),
                        body(16, plain_block(1, *KEY)).hex(), "20"]
                if link_to:
                    args.append(link_to)
                self.run_as(as_nobody(self), "attack-" + name.replace(" ", "-"), ATTACK, *args)
                self.assertTrue(harness.wait_until(
                    lambda: "done" in harness.read_text(out), 15))
                self.assertNotIn("got", harness.read_text(out))
                os.unlink(victim_path)
        self.assertAnswersEveryone()

    def test_another_users_abstract_name_in_another_namespace_gets_nothing(self):
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("unshare is needed for a network namespace")
        self.control.plug(*KEY)
        self.start_daemon()
        out, name = self.victim("")
        # The attacker holds the victim's name in a network namespace of its
        # own and sends from it.
        self.run_as([unshare, "-n"] + as_nobody(self), "thief", ATTACK, "/",
                    name, body(16, plain_block(1, *KEY)).hex(), "20")
        self.assertTrue(harness.wait_until(lambda: "done" in harness.read_text(out), 15))
        self.assertNotIn("got", harness.read_text(out))
        self.assertGreaterEqual(status()["queue"]["undeliverable"], 20)
        self.assertAnswersEveryone()

    def test_the_daemons_output_stays_bounded_under_failing_replies(self):
        self.control.plug(*KEY)
        os.environ["KORVELIN_LOG"] = "requests"
        try:
            d = self.start_daemon()
        finally:
            del os.environ["KORVELIN_LOG"]
        self.run_as(as_nobody(self), "flood", FLOOD, "4")
        time.sleep(2)  # the counts of the last second follow
        lines = d.output().splitlines()
        sock_errors = [l for l in lines if l.startswith("sock error !! ")]
        self.assertGreaterEqual(len(sock_errors), 1, d.output()[-2000:])
        self.assertLessEqual(len(sock_errors), 8, "\n".join(sock_errors))
        self.assertIn(f"sock error !! user {NOBODY}", sock_errors[0])
        self.assertLessEqual(len(lines), 30, d.output()[-3000:])
        self.assertTrue(any("left out" in l for l in lines), d.output()[-2000:])
        logged = d.errors().splitlines()
        # 50 lines a second and a count for each second past it.
        self.assertLessEqual(len(logged), 50 * 7 + 10, logged[-5:])
        self.assertTrue(any("left out" in l for l in logged), logged[-5:])
        self.assertAnswersEveryone()


if __name__ == "__main__":
    harness.main()
