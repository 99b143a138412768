#!/usr/bin/env python3
"""What each key sees of a run of requests: with eight keys attached, keys
plugged and pulled between requests, failed, short and unanswered identity
requests and a key that cannot be opened, every key's transfers (keysim's
trace, request by request) are exactly the ones recorded in
testdata/key_traffic.txt, which the daemon's probe produced when it still
asked the keys one after the other. Asking them all at once must not change
what any key sees, nor in what order.

With KORVELIN_RECORD_TRAFFIC=FILE the run writes its traffic to FILE instead
of comparing it."""

import os
import time

import harness
from harness import NO_KEY, KeysimTestCase, body, plain_block, request, result_of

EXPECTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata",
                        "key_traffic.txt")

# serial, model, bcdDevice (0x0400: writes are followed by a descriptor
# refresh, which is one more identity request)
KEYS = {
    "a": (850123, 3, 0x0300),
    "b": (900456, 5, 0x0300),
    "c": (910789, 6, 0x0400),
    "d": (871439, 7, 0x0300),
    "e": (871440, 2, 0x0300),
    "f": (1147680, 3, 0x0300),
    "g": (810000, 0, 0x0300),
    "h": (1858575, 15, 0x0300),
    "i": (901000, 4, 0x0400),
}
ABSENT = (999999, 1)
IDENTITY_SETUP = "8006030300000800"

# The run: requests (op, key, fields, expected result) and, between them,
# changes of the bus. A request names a key of KEYS, or ABSENT.
CHECK, READ, WRITE, COMPUTE = 1, 2, 3, 4
STEPS = [
    ("request", CHECK, "a", {}, 0),
    ("request", READ, "b", {"addr": 16, "count": 16}, 0),
    ("request", WRITE, "c", {"addr": 40, "count": 8, "data": bytes(range(8))}, 0),
    ("request", COMPUTE, "d", {"count": 16, "data": bytes(range(16))}, 0),
    ("request", CHECK, ABSENT, {}, NO_KEY),
    ("request", CHECK, "h", {}, 0),
    ("unplug", "c"),
    ("request", CHECK, "f", {}, 0),
    ("request", READ, "g", {"addr": 0, "count": 8}, 0),
    ("plug", "c"),
    ("plug", "i"),
    ("request", CHECK, "c", {}, 0),
    ("request", WRITE, "i", {"addr": 100, "count": 4, "data": b"\x01\x02\x03\x04"}, 0),
    ("request", COMPUTE, "a", {"count": 16, "data": bytes(range(16, 32))}, 0),
    # An identity request that fails: the key is not recorded this time.
    ("fault", "fail {e} 1 id"),
    ("request", CHECK, "e", {}, NO_KEY),
    ("request", CHECK, "e", {}, 0),
    # A short identity answer: likewise.
    ("fault", "short-id {b} 1"),
    ("request", READ, "b", {"addr": 8, "count": 4}, NO_KEY),
    ("request", READ, "b", {"addr": 8, "count": 4}, 0),
    # A key that cannot be opened ends the walk: the keys listed after it are
    # not asked, and the request finds no key.
    ("fault", "open-fail {f} on"),
    ("request", CHECK, "a", {}, NO_KEY),
    ("fault", "open-fail {f} off"),
    ("request", CHECK, "a", {}, 0),
    ("unplug", "a"),
    ("unplug", "h"),
    ("request", CHECK, "g", {}, 0),
    ("request", COMPUTE, "b", {"count": 8, "data": bytes(range(8))}, 0),
    # A key that lets its identity request time out is asked once, then
    # passed over by the next request.
    ("fault", "stall {d} 1 id"),
    ("request", CHECK, "b", {}, 0),
    ("request", CHECK, "b", {}, 0),
    ("request", CHECK, "d", {}, NO_KEY),
]
INITIAL = ["a", "b", "c", "d", "e", "f", "g", "h"]


def serial_of(name):
    return ABSENT[0] if name == ABSENT else KEYS[name][0]


def by_key(lines):
    """Trace lines by serial number, each key's in the order it saw them."""
    keys = {}
    for fields in lines:
        keys.setdefault(fields[0], []).append(" ".join(fields))
    return keys


def read_expected():
    """[(result, {serial: [line, ...]})] per request, from the recording."""
    runs = []
    with open(EXPECTED, encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("request "):
                runs.append((int(line.split()[-1]), []))
            else:
                runs[-1][1].append(line.split())
    return [(result, by_key(lines)) for result, lines in runs]


class KeyTrafficTest(KeysimTestCase):
    def setUp(self):
        super().setUp()
        self.ids = {}
        for name in INITIAL:
            self.plug(name)
        self.attached = list(INITIAL)
        self.daemon = self.start_daemon()
        self.sync()

    def plug(self, name):
        serial, model, bcd = KEYS[name]
        self.ids[name] = self.control.plug(serial, model, bcd)

    def sync(self):
        """Waits until the daemon's probe lists exactly the attached keys,
        with requests for an absent key: each asks every listed key for its
        identity and nothing else. Their traffic is not part of the
        comparison (how many it takes depends on when the daemon hears of a
        plug)."""
        wanted = sorted(str(KEYS[n][0]) for n in self.attached)
        deadline = time.monotonic() + 10
        while True:
            self.trace.mark()
            reply = request(body(16, plain_block(CHECK, *ABSENT)), timeout=30)
            self.assertEqual(result_of(reply), NO_KEY)
            lines = self.trace.lines()
            for fields in lines:
                self.assertEqual((fields[2], fields[-1]), (IDENTITY_SETUP, "ok"), fields)
            if sorted(f[0] for f in lines) == wanted:
                return
            self.assertLess(time.monotonic(), deadline, f"the daemon does not list {wanted}")
            time.sleep(0.05)

    def run_steps(self):
        """[(result, trace lines)] of every request of STEPS."""
        runs = []
        for step in STEPS:
            if step[0] == "plug":
                self.plug(step[1])
                self.attached.append(step[1])
                self.sync()
            elif step[0] == "unplug":
                self.control.unplug(self.ids[step[1]])
                self.attached.remove(step[1])
                self.sync()
            elif step[0] == "fault":
                self.control.command(step[1].format(**{n: f"#{i}" for n, i in self.ids.items()}))
            else:
                _, op, name, fields, _ = step
                serial = serial_of(name)
                model = ABSENT[1] if name == ABSENT else KEYS[name][1]
                seed = 0x5EED0000 + 7919 * len(runs)
                self.trace.mark()
                reply = request(body(16, plain_block(op, serial, model, seed, **fields)),
                                timeout=30)
                self.assertIsNotNone(reply, f"no reply to request {len(runs)}")
                runs.append((result_of(reply), self.trace.lines()))
        return runs

    def test_every_key_sees_the_transfers_of_the_sequential_probe(self):
        runs = self.run_steps()
        record = os.environ.get("KORVELIN_RECORD_TRAFFIC")
        if record:
            with open(record, "w", encoding="ascii") as f:
                f.write("# Per request: its result, then keysim's trace lines of the request\n"
                        "# (daemon/e2e/key_traffic_e2e.py).\n")
                for n, (result, lines) in enumerate(runs):
                    f.write(f"request {n} {result}\n")
                    for fields in lines:
                        f.write(" ".join(fields) + "\n")
            return
        requests = [s for s in STEPS if s[0] == "request"]
        self.assertEqual([result for result, _ in runs], [s[-1] for s in requests])
        expected = read_expected()
        self.assertEqual(len(expected), len(runs))
        for n, ((result, lines), (want_result, want)) in enumerate(zip(runs, expected)):
            with self.subTest(request=n, step=requests[n][1:3]):
                self.assertEqual(result, want_result)
                got = by_key(lines)
                self.assertEqual(sorted(got), sorted(want))
                for serial in want:
                    self.assertEqual(got[serial], want[serial], f"key {serial}")


if __name__ == "__main__":
    harness.main()
