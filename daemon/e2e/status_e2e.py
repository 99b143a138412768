#!/usr/bin/env python3
"""The status socket: the cause of every kind of failure in the asking user's
records, other users' failures only for root, nothing secret in the document,
the daemon's keys through kvctl status and kvctl keys for root and nobody;
and the start under a service manager (NOTIFY_SOCKET): readiness after the
request socket exists, watchdog pings at half the interval, a refused second
start that ends with 255 without forking."""

import json
import os
import shutil
import socket
import tempfile
import time

import harness
from harness import STATUS_PATH, status, status_text
from harness import (NO_KEY, NOBODY, SOCKET_PATH, Daemon, KeysimTestCase, body, plain_block, request,
                     result_of, run_program)

KEY = (905000, 7)
KEY_FILE = "/etc/korvelin/envelope.key"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSWORD = 0x5EC2E7AB
DATA = bytes(range(0xC0, 0xD0))

# Run as another user: one failing request (a serial nobody has), then the
# status document on standard output.
OTHER_USER_CLIENT = r"""
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("")
s.settimeout(10)
s.sendto(bytes.fromhex(sys.argv[1]), sys.argv[2])
s.recv(2048)
c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
c.connect(sys.argv[3])
chunks = []
while True:
    chunk = c.recv(65536)
    if not chunk:
        break
    chunks.append(chunk)
sys.stdout.write(b"".join(chunks).decode())
"""




def plain(op, serial=KEY[0], model=KEY[1], **fields):
    reply = request(body(16, plain_block(op, serial, model, **fields)))
    if reply is None:
        raise AssertionError("no reply")
    return result_of(reply)


class StatusTest(KeysimTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A daemon key file in a private /etc/korvelin of this namespace, so
        # that an enciphered request can fail on a key file of its own.
        inside = os.path.join(SOURCE_DIR, "client", "e2e", "inside.sh")
        code, output = run_program(["/bin/sh", inside, KEY_FILE, "/bin/true"], "inside")
        if code != 0:
            raise AssertionError("no private key file directory: " + output)

    def setUp(self):
        super().setUp()
        self.key_id = self.control.plug(*KEY)

    def test_every_cause_reaches_the_senders_records(self):
        d = self.start_daemon()
        doc = status()
        self.assertEqual(doc["pid"], d.pid)
        self.assertEqual(doc["uid"], 0)
        self.assertEqual(doc["keys"][0]["serial"], KEY[0])
        self.assertEqual(doc["keys"][0]["model"], KEY[1])
        self.assertEqual(doc["keys"][0]["generation"], "newer")
        self.assertGreater(doc["keys"][0]["bus"], 0)
        self.assertGreater(doc["keys"][0]["address"], 0)
        self.assertEqual(doc["probe"], 1)

        self.assertEqual(plain(3, addr=40, count=16, data=DATA, password=PASSWORD), 0)
        self.assertEqual(plain(1, serial=KEY[0] + 1), NO_KEY)
        self.assertEqual(plain(1, model=KEY[1] + 1), NO_KEY)
        self.assertEqual(plain(2, addr=40, count=16, password=PASSWORD), NO_KEY)
        self.assertEqual(plain(2, addr=190, count=20), NO_KEY)
        # An enciphered block that no key of the daemon opens: random bytes
        # under a nonce of the request kind.
        block = bytearray(os.urandom(592))
        block[0] &= 0x7F
        self.assertEqual(result_of(request(body(17, bytes(block)))), NO_KEY)
        self.control.command(f"open-fail #{self.key_id} on")
        self.assertEqual(plain(1), NO_KEY)
        self.control.command(f"open-fail #{self.key_id} off")

        text = status_text()
        doc = json.loads(text)
        self.assertEqual(doc["failures_of"], "all")
        got = [(f["kind"], f.get("serial"), f.get("model"), f.get("op"), f["cause"])
               for f in doc["failures"]]
        self.assertEqual(got, [
            (16, KEY[0] + 1, KEY[1], 1, "no-key"),
            (16, KEY[0], KEY[1] + 1, 1, "no-key"),
            (16, KEY[0], KEY[1], 2, "refused"),
            (16, KEY[0], KEY[1], 2, "checks-refused"),
            (17, None, None, None, "envelope-failed"),
            (16, KEY[0], KEY[1], 1, "open-failed"),
        ])
        for f in doc["failures"]:
            self.assertEqual(f["uid"], 0)
            self.assertTrue(f["text"])
            self.assertGreater(f["time_unix"], time.time() - 120)
        counts = {(r["kind"], r["result"]): r["count"] for r in doc["requests"]}
        self.assertEqual(counts[(16, 0)], 1)
        self.assertEqual(counts[(16, NO_KEY)], 5)
        self.assertEqual(counts[(17, NO_KEY)], 1)
        self.assertEqual(doc["queue"]["dropped"], 0)
        # Nothing that was sent as a secret or as data.
        for secret in (str(PASSWORD), f"{PASSWORD:x}", f"{PASSWORD:08X}", DATA.hex(),
                       DATA.decode("latin-1")):
            self.assertNotIn(secret, text)
        self.assertNotIn(DATA.hex(), text.lower())

    def test_users_see_their_own_failures_and_root_sees_all(self):
        nobody = harness.as_nobody(self)
        self.start_daemon()
        self.assertEqual(plain(1, serial=KEY[0] + 2), NO_KEY)
        # The checkout may sit in a directory nobody cannot enter.
        scratch = tempfile.mkdtemp(prefix="status-client-")
        os.chmod(scratch, 0o755)
        script = os.path.join(scratch, "client.py")
        with open(script, "w") as f:
            f.write(OTHER_USER_CLIENT)
        os.chmod(script, 0o644)
        try:
            request_hex = body(16, plain_block(1, KEY[0] + 3, KEY[1])).hex()
            code, output = run_program(
                nobody + ["/usr/bin/python3", script, request_hex, SOCKET_PATH, STATUS_PATH],
                "nobody")
        finally:
            shutil.rmtree(scratch)
        self.assertEqual(code, 0, output)
        theirs = json.loads(output)
        self.assertEqual(theirs["failures_of"], "own")
        self.assertEqual([(f["uid"], f["serial"]) for f in theirs["failures"]],
                         [(NOBODY, KEY[0] + 3)])
        self.assertEqual(theirs["keys"][0]["serial"], KEY[0])
        mine = status()
        self.assertEqual([(f["uid"], f["serial"]) for f in mine["failures"]],
                         [(0, KEY[0] + 2), (NOBODY, KEY[0] + 3)])

    def test_kvctl_shows_the_keys_the_daemon_serves_to_root_and_nobody(self):
        nobody = harness.as_nobody(self)
        self.control.plug(871000, 2)
        self.start_daemon()
        keys = status()["keys"]
        self.assertEqual(sorted((k["serial"], k["model"], k["generation"]) for k in keys),
                         [(871000, 2, "older"), (KEY[0], KEY[1], "newer")])
        # The checkout may sit in a directory nobody cannot enter.
        kvctl = harness.reachable_copy(os.path.join(harness.bin_dir(), "kvctl"))
        library = harness.reachable_copy(
            os.path.join(os.path.dirname(harness.bin_dir()), "lib", "libkorvelin.so.0"))
        # kvctl's own search path points into the build tree as well.
        nobody = nobody + ["/usr/bin/env", f"LD_LIBRARY_PATH={os.path.dirname(library)}"]
        for who, prefix in (("root", []), ("nobody", nobody)):
            code, shown = run_program(prefix + [kvctl, "status"], "kvctl-status")
            self.assertEqual(code, 0, f"{who}: {shown}")
            self.assertRegex(shown, r"^ziravudoz \S+, pid \d+", who)
            code, listed = run_program(prefix + [kvctl, "keys"], "kvctl-keys")
            self.assertEqual(code, 0, f"{who}: {listed}")
            self.assertEqual(len(listed.splitlines()), len(keys), f"{who}: {listed}")
            for k in keys:
                self.assertRegex(shown, rf"(?m)^\s*{k['serial']}\s+{k['model']}\s+{k['generation']}"
                                 rf"\s+{k['bus']}\s+{k['address']}\s*$", who)
                self.assertIn(f"serial {k['serial']}  model {k['model']}  {k['generation']}  "
                              f"bus {k['bus']:03d} address {k['address']:03d}\n", listed, who)


class JournalTest(KeysimTestCase):
    """With the request log on and standard error the journal's stream, each
    request goes to the journal's socket as an entry with its fields."""

    JOURNAL_SOCKET = "/run/systemd/journal/socket"

    def test_request_log_entries_carry_the_fields(self):
        self.control.plug(*KEY)
        # /run is this namespace's own: the test stands in for the journal.
        os.makedirs(os.path.dirname(self.JOURNAL_SOCKET), exist_ok=True)
        if os.path.exists(self.JOURNAL_SOCKET):
            os.unlink(self.JOURNAL_SOCKET)
        journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        journal.bind(self.JOURNAL_SOCKET)
        journal.settimeout(5)
        d = Daemon(name="journal")
        open(d.err, "w").close()  # the stream: the file its standard error will be
        info = os.stat(d.err)
        saved = dict(os.environ)
        os.environ.update(KORVELIN_LOG="requests", JOURNAL_STREAM=f"{info.st_dev}:{info.st_ino}")
        try:
            d.start()
        finally:
            os.environ.clear()
            os.environ.update(saved)
        try:
            self.assertEqual(plain(2, serial=KEY[0] + 1, addr=40, count=16, password=PASSWORD),
                             NO_KEY)
            entry = ""
            while "KORVELIN_KIND=16\n" not in entry:  # after the start-up pings' entries
                entry = journal.recv(4096).decode()
        finally:
            journal.close()
            os.unlink(self.JOURNAL_SOCKET)
        fields = dict(line.split("=", 1) for line in entry.splitlines())
        self.assertEqual({k: v for k, v in fields.items() if k.startswith("KORVELIN_")
                          and k != "KORVELIN_US"},
                         {"KORVELIN_UID": "0", "KORVELIN_KIND": "16",
                          "KORVELIN_SERIAL": str(KEY[0] + 1), "KORVELIN_MODEL": str(KEY[1]),
                          "KORVELIN_OP": "2", "KORVELIN_RESULT": str(NO_KEY),
                          "KORVELIN_CAUSE": "no-key"})
        self.assertGreaterEqual(int(fields["KORVELIN_US"]), 0)
        self.assertTrue(fields["MESSAGE"].startswith("request uid=0 "), fields)
        self.assertIn(" stage=1 cause=no-key ", fields["MESSAGE"])
        self.assertNotIn(str(PASSWORD), entry)
        # The journal took the lines: none on standard error.
        self.assertEqual(d.errors(), "")


class NotifySocket:
    """A datagram socket standing in for the service manager's."""

    def __init__(self):
        self.path = os.path.join(harness.work_dir(), "notify")
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def close(self):
        self.sock.close()
        os.unlink(self.path)

    def messages(self, until, timeout):
        """(arrival time, text) of each datagram until `until` accepts one or
        `timeout` passes."""
        got = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                break
            got.append((time.monotonic(), data.decode()))
            if until(got):
                break
        return got


class NotifyTest(KeysimTestCase):
    def setUp(self):
        super().setUp()
        self.control.plug(*KEY)
        self.notify = NotifySocket()
        # A socket file left by a killed daemon must not pass for readiness.
        for path in (SOCKET_PATH, STATUS_PATH):
            if os.path.exists(path):
                os.unlink(path)
        self.saved = dict(os.environ)

    def tearDown(self):
        os.environ.clear()
        os.environ.update(self.saved)
        self.notify.close()
        super().tearDown()

    def start(self, name, watchdog_usec=None):
        os.environ["NOTIFY_SOCKET"] = self.notify.path
        if watchdog_usec:
            os.environ["WATCHDOG_USEC"] = str(watchdog_usec)
        d = Daemon(name=name)
        return d, harness.spawn(d.argv, d.out, d.err)

    def test_ready_after_the_socket_then_watchdog_at_half_the_interval(self):
        d, pid = self.start("notified", watchdog_usec=1000000)
        first = self.notify.messages(lambda got: True, 10)
        self.assertEqual([text for _, text in first], ["READY=1"], d.output())
        self.assertTrue(os.path.exists(SOCKET_PATH))
        # It stays the process that was started: no fork.
        self.assertEqual(harness.daemon_pids(), [pid])
        got = self.notify.messages(
            lambda got: sum(text == "WATCHDOG=1" for _, text in got) >= 6, 10)
        texts = [text for _, text in got]
        self.assertIn("STATUS=serving 1 key", texts)
        pings = [at for at, text in got if text == "WATCHDOG=1"]
        self.assertGreaterEqual(len(pings), 6, texts)
        gaps = [b - a for a, b in zip(pings[1:], pings[2:])]
        # Half of the one-second interval, give or take the receive timeout
        # (a quarter); never as late as the interval itself.
        self.assertTrue(all(0.4 <= gap < 0.95 for gap in gaps), gaps)
        self.assertLess(sum(gaps) / len(gaps), 0.8, gaps)
        # Serving and pinging while requests come.
        self.assertEqual(plain(1), 0)
        self.assertEqual(harness.daemon_pids(), [pid])
        self.assertEqual(d.output(), "")

    def test_second_start_fails_with_255_without_forking(self):
        _, first = self.start("first")
        self.assertEqual([t for _, t in self.notify.messages(lambda got: True, 10)], ["READY=1"])
        d, second = self.start("second")
        status = harness.REAPER.wait_for(second, 10)
        self.assertIsNotNone(status, "the second start did not end")
        self.assertEqual(os.waitstatus_to_exitcode(status), 255)
        self.assertEqual(d.output(), f"ziravudoz already running!!\n{harness.NEXT_STEP_RUNNING}\n")
        self.assertEqual(harness.daemon_pids(), [first])
        texts = [t for _, t in self.notify.messages(lambda got: False, 0.5)]
        self.assertNotIn("READY=1", texts)

if __name__ == "__main__":
    harness.main()
