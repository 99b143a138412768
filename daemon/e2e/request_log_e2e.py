#!/usr/bin/env python3
"""The request log (KORVELIN_LOG=requests): one line per request on standard
error with the sender, what the request names, the result and the result on
each key tried; never a password or data bytes. Without the variable the
daemon prints nothing."""

import os
import re
import shutil

import harness
from harness import NO_KEY, Daemon, KeysimTestCase, body, plain_block, request, result_of

NEWER = (905000, 7)
PASSWORD = 0x5EC2E7AB
DATA = bytes(range(0xA0, 0xB0))

# A client run as another user: sends one request and prints its pid.
OTHER_USER_CLIENT = r"""
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("")
s.settimeout(10)
s.sendto(bytes.fromhex(sys.argv[1]), sys.argv[2])
s.recv(2048)
print(os.getpid(), flush=True)
"""


def fields(line):
    return dict(re.findall(r"(\w+)=(\S+)", line))


class RequestLogTest(KeysimTestCase):
    def start_logging_daemon(self):
        os.environ["KORVELIN_LOG"] = "requests"
        try:
            return Daemon(name="logging").start()
        finally:
            del os.environ["KORVELIN_LOG"]

    def log_lines(self, d):
        # The harness's start-up pings come first (more than one when the
        # daemon was slow to answer the first).
        lines = [line for line in d.errors().splitlines() if line.startswith("request ")]
        while lines and lines[0].startswith("request uid=0 ") and " kind=99 " in lines[0]:
            lines.pop(0)
        return lines

    def test_one_line_per_request_without_secrets(self):
        key_id = self.control.plug(*NEWER)
        d = self.start_logging_daemon()

        def plain(op, serial=NEWER[0], **fields_):
            reply = request(body(16, plain_block(op, serial, NEWER[1], **fields_)))
            self.assertIsNotNone(reply)
            return result_of(reply)

        self.assertEqual(plain(3, addr=40, count=16, data=DATA, password=PASSWORD), 0)
        self.assertEqual(plain(1, serial=NEWER[0] + 1), NO_KEY)
        self.assertEqual(plain(2, addr=40, count=16, password=PASSWORD ^ 1), NO_KEY)
        self.control.command(f"fail #{key_id} 1 out")
        self.assertEqual(plain(1), NO_KEY)
        self.assertEqual(result_of(request(body(42, b"unknown"))), -1)

        self.assertTrue(harness.wait_until(lambda: len(self.log_lines(d)) >= 5, 5))
        lines = self.log_lines(d)
        self.assertEqual(len(lines), 5, lines)
        got = [fields(line) for line in lines]
        uid, pid = str(os.getuid()), str(os.getpid())
        for f in got:
            self.assertEqual((f["uid"], f["pid"]), (uid, pid))
            self.assertGreaterEqual(int(f["us"]), 0)
        expected = [
            dict(kind="16", serial=str(NEWER[0]), model="7", op="3", result="0", keys="1",
                 tried="0"),
            dict(kind="16", serial=str(NEWER[0] + 1), model="7", op="1", result=str(NO_KEY),
                 keys="1", tried="-"),
            # The key stays silent for a wrong password: its reply is never read.
            dict(kind="16", serial=str(NEWER[0]), model="7", op="2", result=str(NO_KEY),
                 keys="1", tried="10082"),
            # The opening frame's first block was refused.
            dict(kind="16", serial=str(NEWER[0]), model="7", op="1", result=str(NO_KEY),
                 keys="1", tried="10031"),
            dict(kind="42", result="-1"),
        ]
        for f, e in zip(got, expected):
            self.assertEqual({k: f.get(k) for k in e}, e, f)
        self.assertNotIn("serial", got[4])
        text = d.errors()
        for secret in (f"{PASSWORD}", f"{PASSWORD:x}", f"{PASSWORD ^ 1}", DATA.hex()):
            self.assertNotIn(secret, text.lower())
        self.assertEqual(d.output(), "")

    def test_sender_of_another_user_is_named(self):
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            self.skipTest("setpriv is needed to act as another user")
        d = self.start_logging_daemon()
        out = os.path.join(harness.work_dir(), "other.out")
        pid = harness.spawn([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                             "/usr/bin/python3", "-c", OTHER_USER_CLIENT,
                             body(99, b"other").hex(), harness.SOCKET_PATH], out, out)
        status = harness.REAPER.wait_for(pid, 30)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, harness.read_text(out))
        client_pid = harness.read_text(out).strip()
        # The log line follows the reply.
        self.assertTrue(harness.wait_until(lambda: self.log_lines(d), 5))
        lines = self.log_lines(d)
        self.assertEqual(len(lines), 1, lines)
        f = fields(lines[0])
        self.assertEqual((f["uid"], f["pid"], f["kind"], f["result"]),
                         ("65534", client_pid, "99", "-1"))

    def test_without_the_variable_nothing_is_logged(self):
        self.control.plug(*NEWER)
        d = self.start_daemon()
        request(body(16, plain_block(1, *NEWER)))
        request(body(42, b"unknown"))
        self.assertEqual(d.errors(), "")
        self.assertEqual(d.output(), "")


if __name__ == "__main__":
    harness.main()
