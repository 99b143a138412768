#!/usr/bin/env python3
"""A key that never answers its identity request holds up the other keys'
users once, for about a second, and is then passed over for a while; the
status socket names it, one line says until when, and once it is plugged in
again it serves at once."""

import re
import sys
import time

import harness
from harness import status
from harness import NO_KEY, KeysimTestCase, body, plain_block, request, result_of

GOOD = (900000, 3)
SILENT = (900001, 3)
IDENTITY_SETUP = "8006030300000800"
LINE = re.compile(r"^key at bus (\d+) address (\d+) does not answer; "
                  r"passed over until (\d\d:\d\d:\d\d)$")



def timed_check(key):
    """(seconds, result) of one check (operation 1) of `key`."""
    start = time.monotonic()
    reply = request(body(16, plain_block(1, *key)), timeout=30)
    elapsed = time.monotonic() - start
    if reply is None:
        raise AssertionError(f"no reply to the check of {key[0]}")
    return elapsed, result_of(reply)


def local_clock(t):
    return time.strftime("%H:%M:%S", time.localtime(t))


class SilentKeyTest(KeysimTestCase):
    def setUp(self):
        super().setUp()
        self.good_id = self.control.plug(*GOOD)
        self.silent_id = self.control.plug(*SILENT)
        self.daemon = self.start_daemon()

    def silent_timeouts(self):
        return [l for l in self.trace.lines()
                if l[0] == str(SILENT[0]) and l[2] == IDENTITY_SETUP and l[-1] == "timeout"]

    def test_a_silent_key_costs_one_wait_then_is_passed_over_until_plugged_again(self):
        self.assertEqual(timed_check(SILENT)[1], 0)
        where = {k["serial"]: (k["bus"], k["address"]) for k in status()["keys"]}
        self.assertIn(SILENT[0], where)
        self.assertEqual(status()["silent_keys"], [])

        self.control.command(f"stall #{self.silent_id} 1000 id")
        self.trace.mark()
        started = time.time()
        begun = time.monotonic()
        times = []
        # Long enough to see the first pass-over end and the key asked again.
        while time.monotonic() - begun < 11:
            elapsed, result = timed_check(GOOD)
            self.assertEqual(result, 0)
            times.append(elapsed)
            time.sleep(0.25)
        elapsed, result = timed_check(SILENT)
        self.assertEqual(result, NO_KEY)
        times.append(elapsed)
        print(f"\ncheck times with a silent key (s): {' '.join(f'{t:.3f}' for t in times)}",
              file=sys.stderr)
        for t in times:
            self.assertLess(t, 3.0, times)
        # The first check waited for the silent key, most of the others did
        # not: it was asked twice, perhaps three times, in eleven seconds.
        self.assertGreater(times[0], 0.8, times)
        self.assertGreaterEqual(len(times), 12, times)
        asked = len(self.silent_timeouts())
        self.assertIn(asked, (2, 3), self.trace.lines())
        fast = sum(1 for t in times if t < 0.5)
        self.assertGreaterEqual(fast, len(times) - asked - 2, times)

        # The status socket names it where it sits, with the end of its
        # pass-over.
        doc = status()
        self.assertEqual([k["serial"] for k in doc["keys"]], [GOOD[0]])
        self.assertEqual(len(doc["silent_keys"]), 1, doc)
        entry = doc["silent_keys"][0]
        self.assertEqual((entry["bus"], entry["address"]), where[SILENT[0]])
        self.assertGreater(entry["until_unix"], time.time())
        self.assertLess(entry["until_unix"], time.time() + 61)

        # One line per silence, naming the key and, in local time, when the
        # pass-over ends: the first about five seconds after the stall.
        harness.wait_until(lambda: self.daemon.output().count("\n") >= asked, 2)
        lines = self.daemon.output().splitlines()
        self.assertEqual(len(lines), asked, lines)
        for line in lines:
            match = LINE.match(line)
            self.assertIsNotNone(match, line)
            self.assertEqual((int(match.group(1)), int(match.group(2))), where[SILENT[0]])
        first_end = LINE.match(lines[0]).group(3)
        self.assertIn(first_end, {local_clock(started + s) for s in range(4, 4 + 4)}, lines)

        # Plugged in again it is asked at once and serves.
        self.control.unplug(self.silent_id)
        self.silent_id = self.control.plug(*SILENT)
        replugged = time.monotonic()
        while True:
            elapsed, result = timed_check(SILENT)
            if result == 0 or time.monotonic() - replugged > 10:
                break
            time.sleep(0.1)
        self.assertEqual(result, 0, "the key plugged in again is not served")
        self.assertLess(time.monotonic() - replugged, 10)
        self.assertEqual(status()["silent_keys"], [])
        self.assertEqual(timed_check(GOOD)[1], 0)


if __name__ == "__main__":
    harness.main()
