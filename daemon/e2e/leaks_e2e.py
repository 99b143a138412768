#!/usr/bin/env python3
"""Resources over many requests: descriptors and threads come back to where
they were, and memcheck finds no definite leak."""

import os
import re
import shutil
import threading
import time

import harness
from harness import NO_KEY, Client, Daemon, KeysimTestCase, body, plain_block, result_of

NEWER = (903300, 4)
OLDER = (840400, 2)


def mixed_request(i):
    """Requests of every path through the daemon: an operation on a key, a
    request answered without traffic, an absent key, an unknown kind."""
    seed = (i * 2246822519) & 0xFFFFFFFF
    choice = i % 10
    if choice < 4:
        return body(16, plain_block(1, *NEWER, seed=seed)), 0
    if choice < 8:
        return body(16, plain_block(8, *OLDER, seed=seed)), 0
    if choice < 9:
        return body(16, plain_block(1, NEWER[0] + 1, NEWER[1], seed=seed)), NO_KEY
    return body(42, b"unknown"), harness.UNKNOWN_KIND


def run_requests(total, clients):
    failures = []
    lock = threading.Lock()

    def client(n):
        with Client() as c:
            for i in range(n, total, clients):
                datagram, expected = mixed_request(i)
                try:
                    reply = c.request(datagram, timeout=60)
                except OSError as e:
                    reply, expected = None, str(e)
                got = None if reply is None else result_of(reply)
                if got != expected:
                    with lock:
                        failures.append((i, got, expected))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


class ResourceTest(KeysimTestCase):
    def settled(self, pid, threads):
        """Waits until the workers of past requests have ended."""
        return harness.wait_until(lambda: harness.thread_count(pid) <= threads, 10)

    def test_descriptors_and_threads_after_10000_requests(self):
        self.control.plug(*NEWER)
        self.control.plug(*OLDER)
        d = self.start_daemon()
        # The first request creates the library context that every later
        # probe shares; it is kept for the life of the daemon.
        self.assertEqual(run_requests(10, 1), [])
        # Idle workers end after two seconds, all but the last one, which
        # stays for the next request: wait for the pool to shrink to it.
        time.sleep(3)
        fds_before = harness.open_fds(d.pid)
        threads_before = harness.thread_count(d.pid)

        failures = run_requests(10000, 4)
        self.assertEqual(failures[:10], [], f"{len(failures)} requests went wrong")

        self.assertTrue(self.settled(d.pid, threads_before),
                        f"threads: {harness.thread_count(d.pid)} now, {threads_before} before")
        self.assertEqual(harness.open_fds(d.pid), fds_before)
        self.assertEqual(harness.thread_count(d.pid), threads_before)

    def test_memcheck_finds_no_definite_leak(self):
        valgrind = os.environ.get("KORVELIN_VALGRIND") or shutil.which("valgrind")
        if not valgrind or os.environ.get("KORVELIN_SANITIZED") == "1":
            self.skipTest("valgrind is not available for this build")
        self.control.plug(*NEWER)
        log_pattern = os.path.join(harness.work_dir(), "memcheck.%p.log")
        wrapper = [valgrind, "--tool=memcheck", "--leak-check=full",
                   "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
                   f"--log-file={log_pattern}"]
        older = self.control.plug(*OLDER)
        d = Daemon(wrapper=wrapper, name="memcheck").start(timeout=60)
        # Keys that go away between requests: the references that the probe
        # took to their devices must be dropped, or the devices are lost.
        for _ in range(6):
            failures = run_requests(50, 3)
            self.assertEqual(failures[:10], [], f"{len(failures)} requests went wrong")
            self.control.unplug(older)
            run_requests(5, 1)  # probes without the key
            older = self.control.plug(*OLDER)
        time.sleep(1)

        # Removing the socket file ends the daemon; memcheck reports on the way.
        os.unlink(harness.SOCKET_PATH)
        self.assertIsNotNone(d.wait_end(timeout=60), "daemon did not end")
        log = harness.read_text(os.path.join(harness.work_dir(), f"memcheck.{d.pid}.log"))
        self.assertIn("LEAK SUMMARY", log, "no leak report:\n" + log[-3000:])
        match = re.search(r"definitely lost: ([\d,]+) bytes", log)
        self.assertIsNotNone(match, log[-3000:])
        self.assertEqual(match.group(1), "0", log[-6000:])


if __name__ == "__main__":
    harness.main()
