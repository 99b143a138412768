#!/usr/bin/env python3
"""Start-up of ziravudoz: command line, detaching, single instance, socket
file, and the ways the daemon ends."""

import os
import shutil
import signal
import stat
import time

import harness
from harness import Daemon, KeysimTestCase, REAPER


class CommandLineTest(KeysimTestCase):
    """Arguments that end the start before any daemon exists."""

    def run_without_daemon(self, args):
        before = harness.semaphore_line()
        d = Daemon(args=args).start(expect_serving=False)
        time.sleep(0.3)
        self.assertEqual(harness.daemon_pids(), [], "a daemon was started")
        self.assertFalse(os.path.exists(harness.SOCKET_PATH))
        self.assertEqual(harness.semaphore_line(), before, "the instance semaphore was touched")
        return d

    def test_version_option_ends_silently(self):
        for args in (["-v"], ["-v", "-x"], ["word", "-v", "-x", "other"]):
            with self.subTest(args=args):
                d = self.run_without_daemon(args)
                self.assertEqual(os.waitstatus_to_exitcode(d.start_status), 0)
                self.assertEqual(d.output(), "")
                self.assertEqual(d.errors(), "")

    def test_unknown_option_prints_usage(self):
        for args in (["-x"], ["word", "-x", "-v"]):
            with self.subTest(args=args):
                d = self.run_without_daemon(args)
                self.assertEqual(os.waitstatus_to_exitcode(d.start_status), 1)
                self.assertEqual(d.output(), "-v\tdisplays the current version \n")
                self.assertIn("invalid option -- 'x'", d.errors())


class StartTest(KeysimTestCase):
    def check_serving(self, d):
        self.assertEqual(os.waitstatus_to_exitcode(d.start_status), 0)
        self.assertTrue(stat.S_ISSOCK(os.stat(harness.SOCKET_PATH).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(harness.SOCKET_PATH).st_mode), 0o777)
        self.assertEqual(stat.S_IMODE(os.stat(harness.RUNTIME_DIR).st_mode), 0o755)
        semid, perms = harness.instance_semaphore()
        self.assertEqual(perms, 0o644)
        self.assertEqual(harness.semaphore_value(semid), 1)
        # Detached: a session and process group of its own.
        self.assertEqual(os.getsid(d.pid), d.pid)
        self.assertEqual(os.getpgid(d.pid), d.pid)
        self.assertServes()

    def test_starts_without_arguments_and_with_plain_words(self):
        for args in ([], ["plain", "words", "only"]):
            with self.subTest(args=args):
                harness.stop_all_daemons()
                d = Daemon(args=args).start()
                self.check_serving(d)
                self.assertEqual(d.output(), "")

    def test_second_start_is_refused_by_the_detached_process(self):
        first = self.start_daemon(name="first")
        second = Daemon(name="second").start(expect_serving=False)
        self.assertEqual(os.waitstatus_to_exitcode(second.start_status), 0)
        ended = REAPER.wait_for_status(
            lambda s: os.WIFEXITED(s) and os.WEXITSTATUS(s) == 255, timeout=10)
        self.assertIsNotNone(ended, "the detached second process did not end with 255")
        self.assertEqual(second.output(), "ziravudoz already running!!\n")
        self.assertTrue(harness.alive(first.pid))
        self.assertEqual(harness.daemon_pids(), [first.pid])
        self.assertServes()
        self.assertEqual(first.output(), "")

    def test_start_by_another_user_cannot_open_the_instance_semaphore(self):
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            self.skipTest("setpriv is needed to start as another user")
        first = self.start_daemon(name="first")
        nobody = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]
        other = Daemon(wrapper=nobody, name="other", other_user=True).start(expect_serving=False)
        self.assertEqual(os.waitstatus_to_exitcode(other.start_status), 0)
        ended = REAPER.wait_for_status(
            lambda s: os.WIFEXITED(s) and os.WEXITSTATUS(s) == 255, timeout=10)
        self.assertIsNotNone(ended, "the detached process did not end with 255; output:\n" +
                             other.output() + other.errors())
        self.assertEqual(other.output(),
                         "semget error\nInternal Error Occured:Unable to start daemon!!\n")
        # The set is readable by all, so the other user learns of the running
        # daemon, but may not take it: the first daemon goes on undisturbed.
        semid, perms = harness.instance_semaphore()
        self.assertEqual(perms, 0o644)
        self.assertEqual(harness.semaphore_value(semid), 1)
        self.assertEqual(harness.daemon_pids(), [first.pid])
        self.assertServes()
        self.assertEqual(first.output(), "")

    def test_start_after_sigkill_of_the_first(self):
        first = self.start_daemon(name="first")
        first.kill(signal.SIGKILL)
        self.assertFalse(harness.alive(first.pid))
        # The kernel gave the semaphore back.
        semid, _ = harness.instance_semaphore()
        self.assertEqual(harness.semaphore_value(semid), 0)
        second = self.start_daemon(name="second")
        self.check_serving(second)

    def test_socket_left_by_sigterm_is_replaced(self):
        first = self.start_daemon(name="first")
        first.kill(signal.SIGTERM)
        self.assertFalse(harness.alive(first.pid))
        self.assertTrue(os.path.exists(harness.SOCKET_PATH), "SIGTERM removed the socket")
        stale_inode = os.stat(harness.SOCKET_PATH).st_ino
        second = self.start_daemon(name="second")
        self.assertNotEqual(os.stat(harness.SOCKET_PATH).st_ino, stale_inode)
        self.check_serving(second)


class EndTest(KeysimTestCase):
    def test_removing_the_socket_ends_the_daemon(self):
        d = self.start_daemon()
        self.assertServes()
        os.unlink(harness.SOCKET_PATH)
        removed = time.monotonic()
        status = d.wait_end(timeout=10)
        elapsed = time.monotonic() - removed
        self.assertIsNotNone(status, "daemon still runs 10 s after its socket was removed")
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL,
                        f"ended with status {status:#x}")
        self.assertLess(elapsed, 6.5)
        self.assertEqual(harness.semaphore_value(harness.instance_semaphore()[0]), 0)
        # Nothing is left that stops the next start.
        self.start_daemon(name="next")
        self.assertServes()


if __name__ == "__main__":
    harness.main()
