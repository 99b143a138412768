#!/usr/bin/env python3
"""Requests to ziravudoz against emulated keys: datagram shapes, key
selection, every operation family's reply block, and keys that come, go and
fail."""

import os
import struct
import threading
import time

import harness
import keymodel
from harness import (NO_KEY, UNKNOWN_KIND, Client, KeysimTestCase, body, plain, plain_block,
                     plain_output, request, result_of)

OLDER = (850123, 3)  # serial, model
NEWER = (900456, 5)
NEWER_REFRESH = (910789, 6)  # bcdDevice 0x0400: writes are followed by a descriptor refresh

SEED = 0x0BADF00D


def pattern_bytes(n, start=1):
    return bytes((start + 7 * i) & 0xFF for i in range(n))


class RequestTestCase(KeysimTestCase):
    def setUp(self):
        super().setUp()
        self.daemon = self.start_daemon()

    def assertAnswered(self, reply, block, expected_output=b"", seed=SEED):
        """A successful plain reply: result 0, the request image as sent, the
        reply header, the client's byte 283 and the unscrambled output."""
        self.assertIsNotNone(reply)
        self.assertEqual(len(reply), harness.DATAGRAM_SIZE)
        self.assertEqual(result_of(reply), 0)
        got = reply[4:4 + harness.PLAIN_BLOCK_SIZE]
        self.assertEqual(got[:280], block[:280], "request image changed")
        self.assertEqual(got[280:283], block[0:3], "reply header")
        self.assertEqual(got[283], block[283], "byte 283 must keep the client's value")
        self.assertEqual(got[284:288], b"\0\0\0\0", "result in the block")
        output = plain_output(reply, seed)
        self.assertEqual(output[:len(expected_output)].hex(), expected_output.hex())
        self.assertEqual(reply[4 + 544:], bytes(1024 - 4 - 544))

    def assertRefused(self, reply, block, code=NO_KEY):
        self.assertIsNotNone(reply)
        self.assertEqual(len(reply), harness.DATAGRAM_SIZE)
        self.assertEqual(result_of(reply), code)
        self.assertEqual(reply[4:4 + harness.PLAIN_BLOCK_SIZE], block, "block changed")

    def run_steps(self, key, steps):
        """Runs (op, fields, expected output or None for a refusal) in order
        on `key` and checks each reply."""
        serial, model = key
        for i, (op, fields, expected) in enumerate(steps):
            with self.subTest(step=i, op=op, serial=serial):
                seed = SEED + 977 * i
                result, reply, block = plain(op, serial, model, seed, **fields)
                if expected is None:
                    self.assertRefused(reply, block)
                else:
                    self.assertAnswered(reply, block, expected, seed)


class DatagramTest(RequestTestCase):
    def test_short_request_reads_missing_bytes_as_zero(self):
        self.control.plug(*NEWER)
        block = plain_block(1, *NEWER, seed=0)  # mask from seed 0
        # Only the request image up to Seed is sent; the rest reads as zero,
        # so the scrambled fields arrive as the mask itself.
        short = body(16, block[:16])
        reply = request(short)
        self.assertEqual(len(reply), 1024)
        self.assertEqual(result_of(reply), 0)
        self.assertEqual(reply[4:4 + 16], block[:16])
        self.assertEqual(reply[4 + 280:4 + 283], block[0:3])
        self.assertEqual(plain_output(reply, 0)[:2], b"\xaa\x55")

    def test_long_request_is_cut_to_1024_bytes(self):
        self.control.plug(*NEWER)
        block = plain_block(11, *NEWER, seed=SEED)
        tail = pattern_bytes(1024 - 4 - 544, 9)
        long = body(16, block) + tail + b"\xee" * 600
        reply = request(long)
        self.assertEqual(len(reply), 1024)
        self.assertEqual(result_of(reply), 0)
        self.assertEqual(plain_output(reply, SEED)[:4], keymodel.le32(NEWER[0]))
        self.assertEqual(reply[4 + 544:], tail, "bytes after the block must come back as sent")

    def test_unknown_kinds_are_echoed_with_minus_one(self):
        self.control.plug(*NEWER)
        payload = pattern_bytes(700, 3)
        for kind in (0, 15, 18, -1, 0x10000010):
            with self.subTest(kind=kind):
                self.trace.mark()
                reply = request(body(kind, payload))
                self.assertEqual(reply[:4], b"\xff\xff\xff\xff")
                self.assertEqual(reply[4:4 + 700], payload)
                self.assertEqual(reply[704:], bytes(1024 - 704))
                self.assertEqual(self.trace.lines(), [], "an unknown kind must not touch keys")

    def test_client_bound_to_a_long_path_gets_its_reply(self):
        self.control.plug(*NEWER)
        path = os.path.join(harness.work_dir(), "a-client-socket-with-a-rather-long-name")
        with Client(path) as c:
            block = plain_block(1, *NEWER, seed=SEED)
            reply = c.request(body(16, block))
            self.assertAnswered(reply, block, b"\xaa\x55")

    def test_unbound_client_is_reported_and_daemon_goes_on(self):
        self.control.plug(*NEWER)
        # Nobody could get its reply: the request is not run, and said so.
        with Client(bind=False) as c:
            c.send(body(99, b"x"))
        self.assertTrue(harness.wait_until(
            lambda: "not run: the sending socket has no address" in self.daemon.output(), 5),
            "output: " + repr(self.daemon.output()))
        self.assertServes()
        self.run_steps(NEWER, [(1, {}, b"\xaa\x55")])


class KeySelectionTest(RequestTestCase):
    def test_absent_key_or_other_model_is_no_key(self):
        self.control.plug(*NEWER)
        serial, model = NEWER
        for name, (s, m) in {"absent serial": (serial + 1, model),
                             "other model": (serial, model + 1),
                             "nothing like it": (OLDER[0], OLDER[1])}.items():
            with self.subTest(name):
                block = plain_block(2, s, m, SEED, addr=0, count=8)
                self.assertRefused(request(body(16, block)), block)

    def test_no_key_attached_is_no_key(self):
        block = plain_block(1, *NEWER, seed=SEED)
        self.assertRefused(request(body(16, block)), block)

    def test_failing_key_is_passed_over_for_a_twin(self):
        first = self.control.plug(*NEWER)
        self.control.plug(*NEWER)
        # Twins are tried in the bus's order. The daemon's USB library lists
        # keys that arrived while it ran newest first, so start it anew to
        # have both keys in plug order.
        harness.stop_all_daemons()
        self.daemon = self.start_daemon()
        self.control.command(f"fail #{first} 1000 out")
        block = plain_block(11, *NEWER, seed=SEED)
        self.assertAnswered(request(body(16, block)), block, keymodel.le32(NEWER[0]))
        outcomes = [line[-1] for line in self.trace.lines() if line[1] == "out"]
        self.assertIn("fail", outcomes, "the first key was not tried")
        self.assertIn("ok", outcomes, "the second key was not used")

    def test_every_twin_failing_is_no_key(self):
        for _ in range(2):
            key_id = self.control.plug(*NEWER)
            self.control.command(f"fail #{key_id} 1000 out")
        block = plain_block(1, *NEWER, seed=SEED)
        self.assertRefused(request(body(16, block)), block)

    def test_key_plugged_between_requests_is_served_at_the_next(self):
        self.control.plug(*OLDER)
        self.run_steps(OLDER, [(1, {}, b"\xaa\x55")])
        block = plain_block(1, *NEWER, seed=SEED)
        self.assertRefused(request(body(16, block)), block)
        self.control.plug(*NEWER)
        self.assertAnswered(request(body(16, block)), block, b"\xaa\x55")

    def test_key_unplugged_during_an_operation(self):
        key_id = self.control.plug(*NEWER)
        self.control.plug(*OLDER)
        # The key stops answering its first reply block; the host waits for
        # it, and the key is pulled out meanwhile.
        self.control.command(f"stall #{key_id} 1 in")
        block = plain_block(2, *NEWER, seed=SEED, addr=0, count=32)
        replies = []
        worker = threading.Thread(target=lambda: replies.append(request(body(16, block))))
        worker.start()
        started = harness.wait_until(
            lambda: any(l[0] == str(NEWER[0]) and l[1] == "out" for l in self.trace.lines()), 5)
        self.assertTrue(started, "the operation did not start")
        time.sleep(0.2)
        self.control.unplug(key_id)
        worker.join(20)
        self.assertEqual(len(replies), 1)
        self.assertRefused(replies[0], block)
        outcomes = [l[-1] for l in self.trace.lines() if l[0] == str(NEWER[0])]
        self.assertIn("gone", outcomes, "the key was not pulled during a transfer")
        # The daemon goes on with the other key, and sees the key again once
        # it is back.
        self.run_steps(OLDER, [(1, {}, b"\xaa\x55")])
        self.control.plug(*NEWER)
        self.run_steps(NEWER, [(2, dict(addr=0, count=32), keymodel.cells(0, 32))])

    def test_model_change_lasts_until_the_next_probe(self):
        # A newer key takes the new model into its memory: later probes read
        # it back from the key.
        self.control.plug(*NEWER)
        serial, model = NEWER
        self.run_steps(NEWER, [(21, dict(data=b"\x09"), b"")])
        self.run_steps((serial, 9), [(1, {}, b"\xaa\x55")])
        block = plain_block(1, serial, model, SEED)
        self.assertRefused(request(body(16, block)), block)

        # An older key is not told: the slot's model changes only for the
        # rest of that request, and the next probe reads the old one again.
        self.control.plug(*OLDER)
        self.trace.mark()
        self.run_steps(OLDER, [(21, dict(data=b"\x0c"), b"")])
        link = [l for l in self.trace.lines() if not l[2].startswith("80")]
        self.assertEqual(link, [], "operation 21 on an older key must not reach the key")
        self.run_steps(OLDER, [(9, {}, bytes([OLDER[1]]))])
        block = plain_block(1, OLDER[0], 0x0C, SEED)
        self.assertRefused(request(body(16, block)), block)


IDENTITY_SETUP = "8006030300000800"  # GET_DESCRIPTOR, string descriptor 3, 8 bytes


class DiscoveryFailureTest(RequestTestCase):
    """Keys that the probe cannot use: one that cannot be opened ends the
    walk over the bus, one whose identity cannot be read is passed over."""

    def setUp(self):
        super().setUp()
        ids = {OLDER: self.control.plug(*OLDER), NEWER: self.control.plug(*NEWER)}
        # The order of the bus is the emulation's: learn from one probe which
        # key the daemon's enumeration lists first.
        self.run_steps(NEWER, [(1, {}, b"\xaa\x55")])
        asked = [int(l[0]) for l in self.trace.lines() if l[2] == IDENTITY_SETUP]
        self.assertEqual(sorted(asked), sorted([OLDER[0], NEWER[0]]), "identity requests")
        self.first, self.second = (OLDER, NEWER) if asked[0] == OLDER[0] else (NEWER, OLDER)
        self.first_id = ids[self.first]
        self.assertEqual(self.daemon.output(), "")

    def identity_outcomes(self):
        return [(int(l[0]), l[-1]) for l in self.trace.lines() if l[2] == IDENTITY_SETUP]

    def test_key_that_cannot_be_opened_ends_the_walk(self):
        self.control.command(f"open-fail #{self.first_id} on")
        self.trace.mark()
        block = plain_block(1, *self.second, seed=SEED)
        self.assertRefused(request(body(16, block)), block)
        # Written by the daemon's log writer, soon after the reply.
        harness.wait_until(lambda: self.daemon.output() != "", 2)
        self.assertEqual(self.daemon.output(), "Null device\n")
        self.assertEqual(self.trace.lines(), [], "the probe went on past the key it could not open")

        self.control.command(f"open-fail #{self.first_id} off")
        self.run_steps(self.second, [(1, {}, b"\xaa\x55")])
        self.assertEqual(self.daemon.output(), "Null device\n")

    def test_key_without_identity_is_passed_over_silently(self):
        for fault, outcome in ((f"short-id #{self.first_id} 1", "short"),
                               (f"fail #{self.first_id} 1 id", "fail")):
            with self.subTest(fault=fault):
                # Not recorded: a request naming it finds no key, and no
                # operation reaches it.
                self.control.command(fault)
                self.trace.mark()
                block = plain_block(11, *self.first, seed=SEED)
                self.assertRefused(request(body(16, block)), block)
                self.assertEqual(self.identity_outcomes(),
                                 [(self.first[0], outcome), (self.second[0], "ok")])
                link = [l for l in self.trace.lines() if l[2] != IDENTITY_SETUP]
                self.assertEqual(link, [], "an operation reached a key that was not recorded")

                # The walk goes on behind it: the other key is served.
                self.control.command(fault)
                self.trace.mark()
                self.run_steps(self.second, [(11, {}, keymodel.le32(self.second[0]))])
                self.assertEqual(self.identity_outcomes(),
                                 [(self.first[0], outcome), (self.second[0], "ok")])
                self.assertEqual(self.daemon.output(), "")


def query_steps(key, bcd=0x0300):
    serial, model = key
    return [
        (1, {}, b"\xaa\x55"),
        (5, {}, bytes([bcd & 0xFF, bcd >> 8])),
        (9, {}, bytes([model])),
        (11, {}, keymodel.le32(serial)),
        (20, {}, keymodel.cells(240, 8)),
        (45, {}, keymodel.cells(240, 8)),
        (22, {}, keymodel.cells(203, 1)),
        (30, {}, keymodel.cells(204, 2)),
    ]


def memory_steps(key, newer):
    d45 = pattern_bytes(45, 0x31)
    d8 = pattern_bytes(8, 0x90)
    steps = [
        (2, dict(addr=10, count=16), keymodel.cells(10, 16)),
        (2, dict(addr=190, count=11), None),  # beyond cell 200: refused by the checks
        (3, dict(addr=100, count=45, data=d45), b""),
        (2, dict(addr=100, count=45), d45),
        (6, dict(data=b"\x11\x22"), b""),
        (30, {}, b"\x11\x22"),
        (10, dict(data=b"\x77"), b""),
        (22, {}, b"\x77"),
        (26, dict(data=d8), b""),
        (20, {}, d8),
    ]
    if newer:
        d30 = pattern_bytes(30, 0x55)
        steps += [
            # Cells 200..203, the byte pairs swapped; cell 203 is readable.
            (7, dict(data=b"\x01\x02\x03\x04"), b""),
            (22, {}, b"\x02"),
            (14, dict(addr=5000, count=30, data=d30), b""),
            (13, dict(addr=5000, count=30), d30),
            (2, dict(addr=200, count=1), None),  # beyond the readable cells
        ]
    else:
        steps += [
            (7, dict(data=b"\x01\x02"), b""),  # cells 206, 207: checked in the saved memory
            (13, dict(addr=0, count=4), None),  # older keys have no upper memory
        ]
    return steps


def compute_steps(key, newer):
    serial, model = key
    d10 = pattern_bytes(10, 0x44)
    d64 = pattern_bytes(64, 0x12)
    d16 = pattern_bytes(16, 0xA1)
    forward = (keymodel.window_transform(False, serial, keymodel.cells(256 + 5, 8), d16[:8]) +
               keymodel.window_transform(False, serial, keymodel.cells(256 + 5, 8), d16[8:]))
    inverse = (keymodel.window_transform(True, serial, keymodel.cells(512 + 7, 8), d16[:8]) +
               keymodel.window_transform(True, serial, keymodel.cells(512 + 7, 8), d16[8:]))
    return [
        (4, dict(count=10, data=d10), keymodel.le32(keymodel.key_digest(serial, model, d10))),
        (4, dict(count=64, data=d64), keymodel.le32(keymodel.key_digest(serial, model, d64))),
        (4, dict(count=65, data=d64), None),
        # Older keys are not asked: nothing is written to the output.
        (8, dict(data=b"\x5a"), b"\xaa\x55" if newer else bytes(4)),
        (15, dict(addr=0x0305, data=d16), forward),
        (16, dict(addr=0x0007, data=d16), inverse),
        (17, dict(addr=0x0003), bytes(8)),
        (18, dict(addr=0x0010), bytes(8)),
    ]


def host_steps(key):
    serial, _ = key
    h16 = pattern_bytes(16, 0x61)
    echo_in = pattern_bytes(5, 0xE0)
    digest_in = pattern_bytes(6, 0x03)
    digest = keymodel.key_digest(serial, 0x21, digest_in)
    host_digest = keymodel.key_digest(serial, 0x00 ^ 0xA5, h16)
    return [
        (60, {}, keymodel.cells(224, 16)),
        (61, dict(data=h16), b"\x00"),
        (60, {}, h16),
        (61, dict(data=h16, password=0x1234), None),  # wrong password: status not 0
        (62, dict(data=bytes([1, 0, 5, 8]) + echo_in), echo_in + bytes(3)),
        (62, dict(data=bytes([3, 9, 4, 2, 1, 2, 3, 4])), bytes([19, 0])),
        (62, dict(data=bytes([4, 0x21, 6, 12]) + digest_in), keymodel.le32(digest) * 3),
        (62, dict(data=bytes([1, 0, 0, 0])), b""),
        (64, dict(count=16, data=h16), keymodel.le32(host_digest)[::-1]),
        (64, dict(count=15, data=h16), None),
    ]


class OperationFamilyTest(RequestTestCase):
    """Each family on an older and a newer key: the reply block and the
    output as the simulated key computes it."""

    def test_queries(self):
        self.control.plug(*OLDER)
        self.control.plug(*NEWER)
        self.run_steps(OLDER, query_steps(OLDER))
        self.run_steps(NEWER, query_steps(NEWER))

    def test_memory_operations(self):
        saved = os.path.join(harness.work_dir(), "older.mem")
        older = self.control.plug(*OLDER, mem=saved)
        self.control.plug(*NEWER)
        self.control.plug(*NEWER_REFRESH, bcd=0x0400)
        self.run_steps(OLDER, memory_steps(OLDER, newer=False))
        self.run_steps(NEWER, memory_steps(NEWER, newer=True))
        self.run_steps(NEWER_REFRESH, memory_steps(NEWER_REFRESH, newer=True))
        self.control.unplug(older)
        with open(saved, "rb") as f:
            memory = f.read()
        self.assertEqual(memory[206:208], b"\x01\x02")
        self.assertEqual(memory[100:145], pattern_bytes(45, 0x31))

    def test_compute_operations(self):
        self.control.plug(*OLDER)
        self.control.plug(*NEWER)
        self.run_steps(OLDER, compute_steps(OLDER, newer=False))
        self.run_steps(NEWER, compute_steps(NEWER, newer=True))

    def test_host_operations(self):
        self.control.plug(*OLDER)
        self.control.plug(*NEWER)
        self.run_steps(OLDER, host_steps(OLDER))
        self.run_steps(NEWER, host_steps(NEWER))

    def test_enciphered_kind_without_key_file_is_no_key(self):
        # No envelope key is configured in this environment: the request
        # cannot be deciphered, after the probe.
        if os.path.exists("/etc/korvelin/envelope.key"):
            self.skipTest("an envelope key is configured on this machine")
        self.control.plug(*NEWER)
        self.trace.mark()
        block = pattern_bytes(592, 0x17)
        reply = request(body(17, block))
        self.assertEqual(result_of(reply), NO_KEY)
        self.assertEqual(reply[4:4 + 592], block)
        self.assertTrue(any(l[2].startswith("80") for l in self.trace.lines()),
                        "the probe did not run")


if __name__ == "__main__":
    harness.main()
