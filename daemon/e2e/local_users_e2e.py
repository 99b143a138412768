#!/usr/bin/env python3
"""One local user cannot take the key service from the others: a connected
socket that never reads its replies, a deep queue of slow requests, a full
key path while a key stalls, and password guessing. The attacker runs as
nobody; root is the honest user."""

import os
import shutil
import signal
import time

import harness
from harness import (NOBODY, SOCKET_PATH, RUNTIME_DIR, UNKNOWN_KIND, Client, Daemon,
                     KeysimTestCase, REAPER, as_nobody, body, plain_block,
                     remove_instance_semaphore, result_of)

KEY = (905000, 7)
# A sanitized daemon is several times slower: absolute bounds scale with it.
SLOWDOWN = 4 if os.environ.get("KORVELIN_SANITIZED") == "1" else 1

# Sends one datagram of kind 0 after another on a socket connected to the
# daemon's, for argv[2] seconds, never reading a reply.
CONNECTED_FLOOD = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("")
s.connect(sys.argv[1])
s.setblocking(False)
end = time.monotonic() + float(sys.argv[2])
sent = 0
print("started", flush=True)
while time.monotonic() < end:
    try:
        s.send(struct.pack("<i", 0) + b"never read")
        sent += 1
    except BlockingIOError:
        time.sleep(0.0002)
print("sent", sent, flush=True)
time.sleep(120)
"""

# Sends argv[2] copies of the datagram in hex argv[1] from one socket
# without waiting, then reads the replies.
QUEUE = r"""
import socket, sys
datagram = bytes.fromhex(sys.argv[1])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("")
for _ in range(int(sys.argv[2])):
    s.sendto(datagram, sys.argv[3])
print("queued", flush=True)
s.settimeout(120)
for _ in range(int(sys.argv[2])):
    s.recv(2048)
print("done", flush=True)
"""

# Sends the datagram in hex argv[1] argv[2] times, one after another, and
# prints a line for every reply.
SEQUENTIAL = r"""
import socket, sys
datagram = bytes.fromhex(sys.argv[1])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("")
s.settimeout(120)
for i in range(int(sys.argv[2])):
    s.sendto(datagram, sys.argv[3])
    s.recv(2048)
    print("answered", i, flush=True)
"""

# Four wrong-password reads (hex argv[1]) and one check (argv[2]), over and
# over; a line for every guess answered.
GUESS_AND_CHECK = r"""
import socket, sys
guess, check = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("")
s.settimeout(120)
while True:
    for i in range(4):
        s.sendto(guess, sys.argv[3])
        s.recv(2048)
        print("guess", flush=True)
    s.sendto(check, sys.argv[3])
    s.recv(2048)
"""


def spawn_nobody(test, name, script, *args):
    """Runs `script` with /usr/bin/python3 as nobody; (pid, output path)."""
    out = os.path.join(harness.work_dir(), name + ".out")
    if os.path.exists(out):
        os.unlink(out)
    pid = harness.spawn(as_nobody(test) + ["/usr/bin/python3", "-c", script] + list(args), out, out)
    return pid, out


def end(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    REAPER.wait_for(pid, 10)


def timed(datagram, timeout=5.0):
    """(seconds, result) of one request, or (None, None) without a reply."""
    with Client() as c:
        start = time.monotonic()
        reply = c.request(datagram, timeout)
        if reply is None:
            return None, None
        return time.monotonic() - start, result_of(reply)


def check():
    return body(16, plain_block(1, *KEY))


class ConnectedNonReaderTest(KeysimTestCase):
    def flood_while_checking(self, d):
        pid, out = spawn_nobody(self, "connected", CONNECTED_FLOOD, SOCKET_PATH, "10")
        try:
            self.assertTrue(harness.wait_until(lambda: "started" in harness.read_text(out), 30))
            time.sleep(1)  # well into the flood
            for i in range(5):
                elapsed, result = timed(check(), timeout=2.0 * SLOWDOWN)
                self.assertIsNotNone(elapsed, f"check {i} not answered in time during the flood")
                self.assertEqual(result, 0)
                time.sleep(0.5)
            self.assertTrue(harness.wait_until(lambda: "sent" in harness.read_text(out), 30))
            # The flood is over but its replies are still unread: others are
            # still answered, the flooder is not.
            elapsed, result = timed(body(99, b"ping"), timeout=2.0)
            self.assertEqual(result, UNKNOWN_KIND)
            sent = int(harness.read_text(out).split("sent")[1].split()[0])
            self.assertGreater(sent, 10000, "the flood was too slow to test anything")
        finally:
            end(pid)
        self.assertIn(f"Replies to user {NOBODY} dropped until it reads", d.output())

    def test_as_root(self):
        self.control.plug(*KEY)
        self.flood_while_checking(self.start_daemon())

    def test_as_another_user(self):
        nobody = as_nobody(self)
        self.control.plug(*KEY)
        remove_instance_semaphore()
        harness.hand_runtime_dir_to(NOBODY)
        harness.open_device_nodes_to_all()
        try:
            self.flood_while_checking(
                Daemon(wrapper=nobody, name="nobody", binary=harness.reachable_daemon_binary()).start())
        finally:
            harness.stop_all_daemons()
            shutil.rmtree(RUNTIME_DIR, ignore_errors=True)
            remove_instance_semaphore()


class FairShareTest(KeysimTestCase):
    def test_a_deep_queue_of_slow_reads_delays_others_by_one_read(self):
        self.control.plug(*KEY)
        self.start_daemon()
        slow = body(16, plain_block(2, *KEY, addr=0, count=200))
        # The slowest single operation here, on an idle daemon.
        slowest = max(timed(slow)[0] for _ in range(5))
        pid, out = spawn_nobody(self, "queue", QUEUE, slow.hex(), "64", SOCKET_PATH)
        try:
            self.assertTrue(harness.wait_until(lambda: "queued" in harness.read_text(out), 30))
            times = []
            for _ in range(10):
                elapsed, result = timed(check())
                self.assertEqual(result, 0)
                times.append(elapsed)
            self.assertNotIn("done", harness.read_text(out), "the queue ran dry before the checks")
            # At most the read being served, then the check itself (with
            # room for the scheduling of a busy machine).
            for elapsed in times:
                self.assertLess(elapsed, 2 * slowest + 0.2, (times, slowest))
                self.assertLess(elapsed, 1.0 * SLOWDOWN)
        finally:
            end(pid)

    def test_requests_needing_no_key_are_answered_while_the_key_stalls(self):
        key_id = self.control.plug(*KEY)
        self.start_daemon()
        # Every request to the key holds the key path while its link blocks
        # time out, a second each.
        self.control.command(f"stall #{key_id} 1000 out")
        stalled = Client()
        stalled.send(check())
        time.sleep(0.3)
        pid, out = spawn_nobody(self, "stall", QUEUE, check().hex(), "300", SOCKET_PATH)
        try:
            self.assertTrue(harness.wait_until(lambda: "queued" in harness.read_text(out), 30))
            for _ in range(5):
                elapsed, result = timed(body(99, b"ping"), timeout=1.0)
                self.assertEqual(result, UNKNOWN_KIND)
                self.assertLess(elapsed, 0.1 * SLOWDOWN)
        finally:
            end(pid)
            self.control.unplug(key_id)
            stalled.close()


class PasswordGuessingTest(KeysimTestCase):
    def test_wrong_passwords_slow_down_only_the_guesser(self):
        self.control.plug(*KEY)
        d = self.start_daemon()
        guess = body(16, plain_block(2, *KEY, addr=0, count=8, password=1))
        pid, out = spawn_nobody(self, "guess", SEQUENTIAL, guess.hex(), "200", SOCKET_PATH)
        try:
            # Five tries come at once, then each waits twice as long as the
            # one before (1, 2, 4, 8 s...): after 20 s at most nine are done,
            # so 200 take far more than a minute.
            self.assertTrue(harness.wait_until(
                lambda: harness.read_text(out).count("answered") >= 5, 30))
            started = time.monotonic()
            elapsed, result = timed(body(16, plain_block(2, *KEY, addr=0, count=8)), 2.0)
            self.assertEqual(result, 0, "the right password from another user is not held")
            self.assertLess(elapsed, 1.0 * SLOWDOWN)
            time.sleep(max(0.0, 20 - (time.monotonic() - started)))
            answered = harness.read_text(out).count("answered")
            self.assertLessEqual(answered, 10, harness.read_text(out))
        finally:
            end(pid)
        self.assertIn(f"Requests of user {NOBODY} to key {KEY[0]} (model {KEY[1]}) now wait",
                      d.output())

    def test_checks_between_guesses_do_not_wipe_the_record(self):
        """A check needs no password: its success says nothing of the
        guesser and must not end the throttling."""
        self.control.plug(*KEY)
        self.start_daemon()
        guess = body(16, plain_block(2, *KEY, addr=0, count=8, password=1))
        pid, out = spawn_nobody(self, "guess-and-check", GUESS_AND_CHECK, guess.hex(),
                                check().hex(), SOCKET_PATH)
        try:
            time.sleep(20)
            guesses = harness.read_text(out).count("guess")
            # 5 at once, then 1, 2, 4, 8 s apart: at most nine in 20 s.
            self.assertLessEqual(guesses, 10, harness.read_text(out)[-2000:])
            self.assertGreaterEqual(guesses, 5)
        finally:
            end(pid)


if __name__ == "__main__":
    harness.main()
