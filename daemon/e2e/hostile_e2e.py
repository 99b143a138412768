#!/usr/bin/env python3
"""What an unprivileged local user could do to take the service from the
others, tried as nobody: descriptors passed along with datagrams, the
instance semaphore created first, and readers of the daemon's output that
stall or go away."""

import errno
import os
import re
import shutil
import time

import harness
from harness import (NOBODY, RUNTIME_DIR, Client, Daemon, KeysimTestCase, REAPER, body,
                     plain_block, result_of)

KEY = (905000, 7)
# A system user of the daemon's own, as the package's `korvelin`.
SERVICE_UID = 64000
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The most descriptors one message can carry (the kernel's SCM_MAX_FD).
MOST_PASSED = 253
# The most connections the stream socket holds at once.
STREAM_CONNECTIONS = 256

# Sends datagrams that carry descriptors, alternately of a kind that goes to
# the key path and one that does not, and never reads a reply.
PASS_DESCRIPTORS = r"""
import array, errno, os, resource, socket, struct, sys, time
path = sys.argv[1]
rounds = [(int(n), int(count)) for n, count in (r.split("x") for r in sys.argv[2:])]
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("")
null = os.open("/dev/null", os.O_RDONLY)
sent = 0
for n, count in rounds:
    for i in range(n):
        datagram = struct.pack("<i", 99 if i % 2 else 16) + bytes(60)
        while True:
            try:
                rights = array.array("i", [null] * count)
                s.sendmsg([datagram], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, rights)], 0, path)
                break
            except OSError as e:
                # Descriptors in flight count against the sender's limit.
                if e.errno != errno.ETOOMANYREFS:
                    raise
                time.sleep(0.01)
        sent += 1
print("sent", sent, flush=True)
"""

# Creates the instance semaphore set first, with a mode and value of its own.
SQUAT = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
key, mode, value = int(sys.argv[1], 0), int(sys.argv[2], 8), int(sys.argv[3])
IPC_CREAT, IPC_EXCL, SETVAL = 0o1000, 0o2000, 16
semid = libc.semget(key, 1, IPC_CREAT | IPC_EXCL | mode)
if semid == -1 or libc.semctl(semid, 0, SETVAL, ctypes.c_int(value)) != 0:
    sys.exit("semaphore: errno %d" % ctypes.get_errno())
"""


def check(timeout=5.0):
    """A root client's check of KEY: its result, or None without a reply."""
    with Client() as c:
        reply = c.request(body(16, plain_block(1, *KEY)), timeout)
        return None if reply is None else result_of(reply)


def unit_file_limit():
    with open(os.path.join(SOURCE_DIR, "daemon", "service", "ziravudoz.service.in")) as f:
        return int(re.search(r"^LimitNOFILE=(\d+)$", f.read(), re.M).group(1))


class PassedDescriptorsTest(KeysimTestCase):
    def test_passed_descriptors_are_not_kept(self):
        nobody = harness.as_nobody(self)
        self.control.plug(*KEY)
        d = self.start_daemon()
        self.assertEqual(check(), 0)
        before = harness.open_fds(d.pid)
        status, output = harness.run_program(
            nobody + ["/usr/bin/python3", "-c", PASS_DESCRIPTORS, harness.SOCKET_PATH, "300x4",
                      "50x200"], "passer")
        self.assertEqual(status, 0, output)
        self.assertIn("sent 350", output)
        # Answered after every datagram before it has been taken in.
        self.assertEqual(check(), 0)
        after = harness.open_fds(d.pid)
        self.assertLessEqual(len(after), len(before) + 2, f"{len(before)} before")
        self.assertTrue(harness.alive(d.pid))

    def test_unit_file_leaves_room_for_what_the_daemon_holds(self):
        """At rest with several keys the daemon holds a few descriptors; a
        datagram may bring MOST_PASSED more for the moment before they are
        closed, while a key operation opens a few of its own. The unit's
        limit must cover that with room to spare."""
        keys = [(KEY[0] + i, KEY[1]) for i in range(4)]
        for key in keys:
            self.control.plug(*key)
        d = self.start_daemon()
        for key in keys:
            with Client() as c:
                self.assertEqual(result_of(c.request(body(16, plain_block(1, *key)))), 0)
        held = len(harness.open_fds(d.pid))
        spare = unit_file_limit() - held - MOST_PASSED - STREAM_CONNECTIONS
        self.assertGreaterEqual(spare, 128, f"{held} descriptors held at rest")


class SquattedSemaphoreTest(KeysimTestCase):
    def setUp(self):
        super().setUp()
        self.reset()

    def tearDown(self):
        super().tearDown()
        self.reset()

    def reset(self):
        harness.remove_instance_semaphore()
        shutil.rmtree(RUNTIME_DIR, ignore_errors=True)

    def service_user_daemon(self, name):
        harness.hand_runtime_dir_to(SERVICE_UID)
        harness.open_device_nodes_to_all()
        return Daemon(wrapper=harness.as_user(self, SERVICE_UID), name=name,
                      binary=harness.reachable_daemon_binary()).start()

    def test_nobody_cannot_keep_the_daemon_out_or_let_a_second_in(self):
        nobody = harness.as_nobody(self)
        passed_over = "Instance semaphore 0x401CA passed over: owned by user {}\n"
        cases = [
            ("nobody's, mode 0600, value 0", "0600", 0, passed_over.format("65534 (nobody)")),
            ("nobody's, mode 0666, value 1", "0666", 1, passed_over.format("65534 (nobody)")),
            # Left by a root start: the service user's start passes it over.
            ("root's own", None, None, ""),
        ]
        self.control.plug(*KEY)
        for name, mode, value, root_output in cases:
            with self.subTest(semaphore=name):
                harness.stop_all_daemons()
                self.reset()
                if mode is not None:
                    status, output = harness.run_program(
                        nobody + ["/usr/bin/python3", "-c", SQUAT, hex(harness.INSTANCE_KEY), mode,
                                  str(value)], "squat")
                    self.assertEqual(status, 0, output)

                first = self.start_daemon(name="first")
                self.assertEqual(first.output(), root_output)
                self.assertEqual(check(), 0)
                semid, _ = harness.instance_semaphore()
                if mode is not None:
                    # Passed over, not taken: the set is as nobody left it.
                    self.assertEqual(harness.semaphore_owner(), NOBODY)
                    self.assertEqual(harness.semaphore_value(semid), value)
                else:
                    self.assertEqual(harness.semaphore_value(semid), 1)

                second = Daemon(name="second").start(expect_serving=False)
                self.assertEqual(os.waitstatus_to_exitcode(second.start_status), 255,
                                 second.output())
                ended = REAPER.wait_for_status(
                    lambda s: os.WIFEXITED(s) and os.WEXITSTATUS(s) == 255, timeout=10)
                self.assertIsNotNone(ended, "the second daemon did not end with 255: " +
                                     second.output())
                self.assertTrue(second.output().endswith(
                    f"ziravudoz already running!!\n{harness.NEXT_STEP_RUNNING}\n"),
                    second.output())
                self.assertEqual(harness.daemon_pids(), [first.pid])

                first.kill()
                service = self.service_user_daemon("service")
                owner = "65534 (nobody)" if mode is not None else "0 (root)"
                self.assertEqual(service.output(), passed_over.format(owner))
                self.assertEqual(check(), 0)


class OutputReadersTest(KeysimTestCase):
    def test_a_stalled_request_log_reader_holds_up_no_request(self):
        reader, writer = os.pipe()
        try:
            d = Daemon(name="stalled", stderr_fd=writer,
                       env={"KORVELIN_LOG": "requests"}).start()
            os.close(writer)
            writer = None
            # Nobody reads: the pipe fills after about a thousand lines.
            with Client() as c:
                for i in range(5000):
                    reply = c.request(body(99, b"%d" % i), timeout=2)
                    self.assertIsNotNone(reply, f"request {i} not answered")
            times = [harness.ping_time(2) for _ in range(10)]
            self.assertTrue(all(t is not None and t < 0.2 for t in times), times)
            self.assertTrue(harness.alive(d.pid))

            # The reader comes back: every line either written or counted in
            # a line that says how many were dropped.
            os.set_blocking(reader, False)
            text = b""

            def accounted():
                nonlocal text
                try:
                    while chunk := os.read(reader, 65536):
                        text += chunk
                except BlockingIOError:
                    pass
                written = len(re.findall(rb"^request uid=0 .* kind=99 ", text, re.M))
                dropped = sum(int(n) for n in re.findall(
                    rb"^(\d+) lines dropped: output not read in time$", text, re.M))
                # Past its rate a user's lines are counted, not written.
                left_out = sum(int(n) for n in re.findall(
                    rb"(\d+) more from user 0 left out", text))
                return written + dropped + left_out >= 5000 + len(times)

            self.assertTrue(harness.wait_until(accounted, 10), text[-300:])
        finally:
            os.close(reader)
            if writer is not None:
                os.close(writer)

    def test_a_reader_of_standard_output_that_went_away_ends_nothing(self):
        reader, writer = os.pipe()
        d = Daemon(name="broken", stdout_fd=writer).start()
        os.close(writer)
        os.close(reader)
        # Replies to unbound senders cannot be delivered, and each is
        # reported on standard output, which now has no reader.
        for _ in range(20):
            with Client(bind=False) as c:
                c.send(body(99, b"no address"))
        self.assertTrue(harness.wait_until(lambda: harness.ping(1), 5))
        time.sleep(0.2)
        self.assertTrue(harness.alive(d.pid))
        self.assertServes()


if __name__ == "__main__":
    harness.main()
