#!/usr/bin/env python3
"""The daemon against hostile local users: clients that never read their
replies, floods while a key stalls, a runtime directory or an envelope key
file that someone else could have placed, and a socket removed under load."""

import os
import pwd
import select
import shutil
import signal
import socket
import stat
import struct
import threading
import time

import harness
from harness import (NO_KEY, NOBODY, SOCKET_PATH, RUNTIME_DIR, UNKNOWN_KIND, Client, Daemon,
                     KeysimTestCase, REAPER, as_nobody, body, ping_time, plain_block,
                     remove_instance_semaphore, result_of, run_program)

KEY = (905000, 7)
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEY_FILE = "/etc/korvelin/envelope.key"
# The main thread, the key worker and libusb's own, with room to spare: the
# daemon's threads do not grow with the load.
THREAD_BOUND = 8


FLOOD = r"""
import socket, struct, sys, time
path, sockets, per_socket = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
held = []
for i in range(sockets):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("")
    s.settimeout(5)
    for j in range(per_socket):
        if j % 2:
            s.sendto(struct.pack("<i", 99) + b"never read", path)
        else:
            block = bytes([0x4B, 0x56, 1, 9]) + struct.pack("<II", 123, j) + bytes(536)
            s.sendto(struct.pack("<i", 16) + block, path)
    held.append(s)
print("sent", flush=True)
time.sleep(120)
"""


class NeverReadingClientsTest(KeysimTestCase):
    def test_clients_that_never_read_do_not_silence_the_daemon(self):
        nobody = as_nobody(self)
        self.control.plug(*KEY)
        d = self.start_daemon()
        out = os.path.join(harness.work_dir(), "flood.out")
        flood = harness.spawn(nobody + ["/usr/bin/python3", "-c", FLOOD, SOCKET_PATH, "40", "12"],
                              out, out)
        try:
            self.assertTrue(harness.wait_until(lambda: "sent" in harness.read_text(out), 60),
                            "the flood did not get through: " + harness.read_text(out))
            # 480 requests, none of whose replies are read: root is still
            # answered, at once for a request that needs no key...
            elapsed = ping_time()
            self.assertIsNotNone(elapsed, "no answer while replies pile up unread")
            self.assertLess(elapsed, 1.0)
            # ...and for a key operation.
            with Client() as c:
                start = time.monotonic()
                reply = c.request(body(16, plain_block(1, *KEY)), 5)
                self.assertIsNotNone(reply)
                self.assertEqual(result_of(reply), 0)
                self.assertLess(time.monotonic() - start, 1.0)
            self.assertLessEqual(harness.thread_count(d.pid), THREAD_BOUND)
        finally:
            os.kill(flood, signal.SIGKILL)
            REAPER.wait_for(flood, 10)
        # Replies that could not be delivered were reported, not waited for.
        self.assertIn(f"sock error !! user {harness.NOBODY}", d.output())


class StalledKeyTest(KeysimTestCase):
    def test_flood_while_the_key_stalls(self):
        key_id = self.control.plug(*KEY)
        d = self.start_daemon()
        # Each request to the key holds the key mutex while its link blocks
        # time out (a second each): ten keep it held well past the flood. A
        # request needing no key does not wait for it.
        self.control.command(f"stall #{key_id} 1000 out")
        stalled = [Client() for _ in range(10)]
        for c in stalled:
            c.send(body(16, plain_block(1, *KEY)))
        time.sleep(0.5)
        waiting = [Client() for _ in range(5)]
        for c in waiting:
            c.send(body(16, plain_block(1, KEY[0] + 1, KEY[1])))
        for _ in range(3):
            elapsed = ping_time()
            self.assertIsNotNone(elapsed)
            self.assertLess(elapsed, 0.05)

        # 1,000 datagrams from 100 sockets, ten each: as many replies as each
        # socket's queue holds, so that none is lost while the reading below
        # falls behind. The daemon takes them all while the key stalls (they
        # wait in its bounded queue); its threads do not grow.
        senders = [Client() for _ in range(100)]
        for c in senders:
            c.sock.setblocking(False)
        reached = {c: 0 for c in senders}
        peak = harness.thread_count(d.pid)
        for i in range(1000):
            c = senders[i % len(senders)]
            try:
                c.sock.sendto(body(16, plain_block(1, KEY[0] + 2, KEY[1], seed=i)), SOCKET_PATH)
            except BlockingIOError:
                pass
            else:
                reached[c] += 1
            if i % 100 == 0:
                peak = max(peak, harness.thread_count(d.pid))
        time.sleep(1)
        peak = max(peak, harness.thread_count(d.pid))
        self.assertLessEqual(peak, THREAD_BOUND, "threads beyond the bound")
        total = sum(reached.values())
        self.assertGreater(total, 0)

        # Unplugging the key ends the stall; every datagram that reached the
        # daemon is answered.
        self.control.unplug(key_id)
        answered = {c: 0 for c in senders}
        deadline = time.monotonic() + 60
        while sum(answered.values()) < total and time.monotonic() < deadline:
            readable, _, _ = select.select([c.sock for c in senders], [], [], 1)
            for s in readable:
                c = next(c for c in senders if c.sock is s)
                while True:
                    try:
                        reply = s.recv(2048)
                    except BlockingIOError:
                        break
                    self.assertEqual(result_of(reply), NO_KEY)
                    answered[c] += 1
        self.assertEqual(answered, reached)
        for c in stalled + waiting + senders:
            c.close()


def start_refused(test, expected_line, next_step):
    """Starts a daemon that must refuse to serve: its line and the next
    step, status 255 from the starting command and the detached process."""
    d = Daemon(name="refused").start(expect_serving=False)
    test.assertEqual(os.waitstatus_to_exitcode(d.start_status), 255, d.output())
    ended = REAPER.wait_for_status(lambda s: os.WIFEXITED(s) and os.WEXITSTATUS(s) == 255, 10)
    test.assertIsNotNone(ended, "the daemon did not end with 255; output:\n" + d.output())
    test.assertEqual(d.output(), f"{expected_line}\n{next_step}\n")
    test.assertEqual(harness.daemon_pids(), [])
    return d


class RuntimeDirectoryTest(KeysimTestCase):
    def setUp(self):
        super().setUp()
        self.reset()

    def tearDown(self):
        super().tearDown()
        self.reset()

    def reset(self):
        if os.path.islink(RUNTIME_DIR) or os.path.isfile(RUNTIME_DIR):
            os.unlink(RUNTIME_DIR)
        elif os.path.isdir(RUNTIME_DIR):
            shutil.rmtree(RUNTIME_DIR)
        shutil.rmtree("/run/korvelin-elsewhere", ignore_errors=True)

    def test_fresh_start_creates_the_directory(self):
        d = self.start_daemon()
        self.assertEqual(stat.S_IMODE(os.lstat(RUNTIME_DIR).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.lstat(SOCKET_PATH).st_mode), 0o777)
        self.assertEqual(d.output(), "")

    def test_directories_others_could_change_are_refused(self):
        def symlink():
            os.mkdir("/run/korvelin-elsewhere", 0o777)
            os.symlink("/run/korvelin-elsewhere", RUNTIME_DIR)

        def owned_by_nobody():
            os.mkdir(RUNTIME_DIR, 0o755)
            os.chown(RUNTIME_DIR, NOBODY, NOBODY)

        def with_mode(mode):
            def make():
                os.mkdir(RUNTIME_DIR)
                os.chmod(RUNTIME_DIR, mode)
            return make

        def regular_file():
            with open(RUNTIME_DIR, "w"):
                pass

        cases = [
            (symlink, "is a symbolic link"),
            (owned_by_nobody, f"a daemon of user {pwd.getpwuid(NOBODY).pw_name} (uid {NOBODY})"
                              " already owns the directory (neither root's nor this daemon's"
                              " user's); stop that daemon, or start this one as that user"),
            (with_mode(0o775), "is writable by other users"),
            (with_mode(0o777), "is writable by other users"),
            (regular_file, "is not a directory"),
        ]
        for make, problem in cases:
            with self.subTest(problem=problem, case=make.__name__):
                self.reset()
                make()
                start_refused(self, f"Unsafe runtime directory {RUNTIME_DIR}: {problem}",
                              harness.NEXT_STEP_RUNTIME_DIR)
                self.assertFalse(os.path.lexists(SOCKET_PATH))
                if os.path.isdir("/run/korvelin-elsewhere"):
                    self.assertEqual(os.listdir("/run/korvelin-elsewhere"), [])

    def test_socket_that_cannot_be_created_is_reported(self):
        os.mkdir(RUNTIME_DIR, 0o755)
        os.mkdir(SOCKET_PATH)
        start_refused(self, f"Cannot create the socket {SOCKET_PATH}: Address already in use",
                      harness.next_step_socket(SOCKET_PATH))


class EnvelopeKeyFileTest(KeysimTestCase):
    """The daemon's envelope key file, in a private /etc/korvelin of this
    namespace."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        inside = os.path.join(SOURCE_DIR, "client", "e2e", "inside.sh")
        status, output = run_program(["/bin/sh", inside, KEY_FILE, "/bin/true"], "inside")
        if status != 0:
            raise AssertionError("no private key file directory: " + output)
        with open(KEY_FILE) as f:
            cls.key_text = f.read()
        cls.good_copy = os.path.join(harness.work_dir(), "client.key")
        with open(cls.good_copy, "w") as f:
            f.write(cls.key_text)
        os.chmod(cls.good_copy, 0o600)

    def setUp(self):
        super().setUp()
        self.key_id = self.control.plug(*KEY)

    def tearDown(self):
        super().tearDown()
        self.write_key(0o600)

    def write_key(self, mode, owner=0, group=0):
        if os.path.lexists(KEY_FILE):
            os.unlink(KEY_FILE)
        with open(KEY_FILE, "w") as f:
            f.write(self.key_text)
        os.chown(KEY_FILE, owner, group)
        os.chmod(KEY_FILE, mode)

    def enciphered_check(self, timeout_ms=5000):
        """kvctl's enciphered check with a good copy of the key: (status, output)."""
        kvctl = os.path.join(harness.bin_dir(), "kvctl")
        start = time.monotonic()
        status, output = run_program([kvctl, "check", "--serial", str(KEY[0]), "--model",
                                      str(KEY[1]), "--key-file", self.good_copy, "--timeout",
                                      str(timeout_ms)], "kvctl")
        return status, output, time.monotonic() - start

    def test_missing_files_and_files_others_could_place_or_change_are_refused(self):
        def fifo():
            os.unlink(KEY_FILE)
            os.mkfifo(KEY_FILE, 0o600)

        def link():
            target = os.path.join("/etc/korvelin", "real.key")
            with open(target, "w") as f:
                f.write(self.key_text)
            os.chmod(target, 0o600)
            os.unlink(KEY_FILE)
            os.symlink(target, KEY_FILE)

        cases = [
            (lambda: os.unlink(KEY_FILE), "does not exist; make one with 'kvctl keyfile new "
             "--group korvelin' (as root)"),
            (fifo, "is not a regular file"),
            (link, "is a symbolic link"),
            (lambda: os.chmod(KEY_FILE, 0o666), "is writable by other users"),
            (lambda: os.chown(KEY_FILE, NOBODY, 0), f"is owned by user {NOBODY}, neither root "
             "nor the daemon's user"),
        ]
        for make, problem in cases:
            with self.subTest(problem=problem):
                harness.stop_all_daemons()
                self.write_key(0o600)
                make()
                d = self.start_daemon()
                for _ in range(2):
                    status, output, elapsed = self.enciphered_check()
                    self.assertNotEqual(status, 0, output)
                    self.assertIn(str(NO_KEY), output)
                    self.assertLess(elapsed, 2.0)
                    self.assertServes(timeout=1)
                self.assertEqual(d.output(),
                                 f"Envelope key file {KEY_FILE} refused: {problem}\n")

    def test_private_and_group_readable_files_work(self):
        d = self.start_daemon()
        for mode in (0o600, 0o640):
            with self.subTest(mode=oct(mode)):
                self.write_key(mode)
                status, output, _ = self.enciphered_check()
                self.assertEqual(status, 0, output)
        self.assertEqual(d.output(), "")

    def test_daemon_of_another_user_reads_the_key_through_its_group(self):
        nobody = as_nobody(self)
        self.write_key(0o640, owner=0, group=NOBODY)
        remove_instance_semaphore()
        harness.hand_runtime_dir_to(NOBODY)
        harness.open_device_nodes_to_all()
        try:
            d = Daemon(wrapper=nobody, name="nobody",
                       binary=harness.reachable_daemon_binary()).start()
            status, output, _ = self.enciphered_check()
            self.assertEqual(status, 0, output + d.output())
            self.assertEqual(d.output(), "")
        finally:
            harness.stop_all_daemons()
            shutil.rmtree(RUNTIME_DIR, ignore_errors=True)
            remove_instance_semaphore()


class SocketRemovedUnderLoadTest(KeysimTestCase):
    def test_removing_the_socket_stops_the_daemon_under_load(self):
        d = self.start_daemon()
        stop = threading.Event()

        def client():
            with Client() as c:
                c.sock.setblocking(False)
                while not stop.is_set():
                    try:
                        c.send(body(99, b"busy"))
                        c.sock.recv(2048)
                    except OSError:
                        pass
                    time.sleep(0.02)

        sender = threading.Thread(target=client)
        sender.start()
        try:
            time.sleep(6)  # well past one idle interval while requests keep coming
            self.assertTrue(harness.alive(d.pid))
            os.unlink(SOCKET_PATH)
            removed = time.monotonic()
            status = d.wait_end(timeout=15)
            elapsed = time.monotonic() - removed
        finally:
            stop.set()
            sender.join()
        self.assertIsNotNone(status, "daemon still runs 15 s after its socket was removed")
        self.assertLess(elapsed, 6.5)


if __name__ == "__main__":
    harness.main()
