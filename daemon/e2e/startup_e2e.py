#!/usr/bin/env python3
"""Start-up of ziravudoz: command line, detaching, single instance, socket
file, and the ways the daemon ends."""

import fcntl
import os
import shutil
import signal
import stat
import time

import harness
from harness import UNKNOWN_KIND, Daemon, KeysimTestCase, body, result_of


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

    def test_starting_command_returns_once_the_socket_answers(self):
        # Later rounds meet the socket file that SIGKILL left behind, which
        # refuses datagrams until the new daemon has replaced it; under
        # valgrind the daemon takes long enough to get there that a starting
        # command that did not wait could not miss it.
        cases = [("fresh", []), ("stale-socket-file", [])]
        valgrind = shutil.which("valgrind")
        if valgrind and os.environ.get("KORVELIN_SANITIZED") != "1":
            cases.append(("slow-under-valgrind", [valgrind, "-q", "--tool=none"]))
        for case, wrapper in cases:
            with self.subTest(case=case):
                d = Daemon(name=case, wrapper=wrapper).start(expect_serving=False, timeout=60)
                self.assertEqual(os.waitstatus_to_exitcode(d.start_status), 0, d.output())
                try:
                    reply = harness.request(body(99, b"first"), timeout=5)
                except OSError as e:
                    self.fail(f"the starting command returned before the socket took requests: {e}")
                self.assertIsNotNone(reply, "no reply")
                self.assertEqual(result_of(reply), UNKNOWN_KIND)
                self.assertEqual(d.output(), "")
                harness.stop_all_daemons()
                self.assertTrue(os.path.exists(harness.SOCKET_PATH))

    def refused(self, name, lines, wrapper=(), binary=None):
        """Starts a daemon that must not serve: the starting command ends
        with 255 after the daemon's lines are out."""
        d = Daemon(name=name, wrapper=wrapper, binary=binary).start(expect_serving=False)
        self.assertEqual(os.waitstatus_to_exitcode(d.start_status), 255, d.output())
        self.assertEqual(d.output(), "".join(line + "\n" for line in lines))
        return d

    def test_refused_starts_end_the_starting_command_with_255(self):
        def second_start():
            return self.start_daemon(name="first")

        def lock_held_by_another_process():
            os.makedirs(harness.RUNTIME_DIR, 0o755, exist_ok=True)
            fd = os.open(harness.INSTANCE_LOCK, os.O_RDWR | os.O_CREAT, 0o600)
            fcntl.flock(fd, fcntl.LOCK_EX)
            self.addCleanup(os.close, fd)
            return None

        def unsafe_runtime_directory():
            os.makedirs(harness.RUNTIME_DIR, exist_ok=True)
            os.chmod(harness.RUNTIME_DIR, 0o777)
            self.addCleanup(os.chmod, harness.RUNTIME_DIR, 0o755)
            return None

        running = ["ziravudoz already running!!", harness.NEXT_STEP_RUNNING]
        cases = [
            (second_start, running),
            (lock_held_by_another_process, running),
            (unsafe_runtime_directory,
             [f"Unsafe runtime directory {harness.RUNTIME_DIR}: is writable by other users",
              harness.NEXT_STEP_RUNTIME_DIR]),
        ]
        for make, lines in cases:
            with self.subTest(case=make.__name__):
                harness.stop_all_daemons()
                first = make()
                self.refused(make.__name__, lines)
                # The detached process has ended too; a running daemon is
                # not disturbed.
                expected = [first.pid] if first else []
                self.assertTrue(harness.wait_until(lambda: harness.daemon_pids() == expected, 5),
                                harness.daemon_pids())
                if first:
                    self.assertServes()
                    self.assertEqual(first.output(), "")
                self.doCleanups()

    def test_start_by_another_user_cannot_take_the_instance_lock(self):
        nobody = harness.as_nobody(self)
        first = self.start_daemon(name="first")
        lock = os.stat(harness.INSTANCE_LOCK)
        self.assertEqual((lock.st_uid, stat.S_IMODE(lock.st_mode)), (0, 0o600))
        # Only the daemon's user may open the lock file, so no other user can
        # hold it and keep the daemon out; in root's directory nobody else
        # may replace it either.
        self.refused("other", [f"Cannot take the instance lock {harness.INSTANCE_LOCK}: "
                               "Permission denied", harness.NEXT_STEP_LOCK],
                     wrapper=nobody, binary=harness.reachable_daemon_binary())
        self.assertEqual(os.stat(harness.INSTANCE_LOCK).st_ino, lock.st_ino)
        semid, perms = harness.instance_semaphore()
        self.assertEqual(perms, 0o644)
        self.assertEqual(harness.semaphore_value(semid), 1)
        self.assertTrue(harness.wait_until(lambda: harness.daemon_pids() == [first.pid], 5))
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


class ServiceUserTest(KeysimTestCase):
    """A start by hand as root, then the service user's start in the runtime
    directory handed to it as `install -d -o USER` does: the directory
    only, the lock file root's daemon made stays root's."""

    SERVICE_UID = 64000

    def setUp(self):
        super().setUp()
        shutil.rmtree(harness.RUNTIME_DIR, ignore_errors=True)

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(harness.RUNTIME_DIR, ignore_errors=True)

    def service_start(self, name):
        return Daemon(wrapper=harness.as_user(self, self.SERVICE_UID), name=name,
                      binary=harness.reachable_daemon_binary()).start(expect_serving=False)

    def test_service_user_serves_after_a_root_start(self):
        root = self.start_daemon(name="root")
        os.chown(harness.RUNTIME_DIR, self.SERVICE_UID, self.SERVICE_UID)
        left = os.stat(harness.INSTANCE_LOCK)
        self.assertEqual((left.st_uid, stat.S_IMODE(left.st_mode)), (0, 0o600))

        # While root's daemon holds it, the lock file is not the service
        # user's to replace.
        held = self.service_start("while-root-runs")
        self.assertEqual(os.waitstatus_to_exitcode(held.start_status), 255, held.output())
        self.assertEqual(held.output(), "ziravudoz already running!!\n"
                         f"{harness.NEXT_STEP_RUNNING}\n")
        self.assertEqual(os.stat(harness.INSTANCE_LOCK).st_ino, left.st_ino)
        self.assertTrue(harness.wait_until(lambda: harness.daemon_pids() == [root.pid], 5))
        self.assertServes()

        root.kill()
        harness.open_device_nodes_to_all()  # as the udev rule does for its group
        service = self.service_start("service")
        self.assertEqual(os.waitstatus_to_exitcode(service.start_status), 0, service.output())
        reply = harness.request(body(99, b"first"), timeout=5)
        self.assertIsNotNone(reply, "the service user's daemon does not answer")
        self.assertEqual(result_of(reply), UNKNOWN_KIND)
        self.assertEqual(service.output(),
                         "Instance semaphore 0x401CA passed over: owned by user 0 (root)\n")
        lock = os.stat(harness.INSTANCE_LOCK)
        self.assertEqual((lock.st_uid, stat.S_IMODE(lock.st_mode)), (self.SERVICE_UID, 0o600))
        self.assertEqual(sorted(os.listdir(harness.RUNTIME_DIR)),
                         ["status", "u.daemon", "u.stream", "ziravudoz.lock"])
        pids = harness.daemon_pids()
        self.assertEqual(len(pids), 1)
        with open(f"/proc/{pids[0]}/status") as f:
            uids = next(line for line in f if line.startswith("Uid:")).split()[1:]
        self.assertEqual(set(uids), {str(self.SERVICE_UID)})

        # Its lock keeps root's next start out as it kept the service out.
        os.chown(harness.RUNTIME_DIR, 0, 0)
        again = Daemon(name="root-again").start(expect_serving=False)
        self.assertEqual(os.waitstatus_to_exitcode(again.start_status), 255, again.output())
        self.assertEqual(again.output(), "ziravudoz already running!!\n"
                         f"{harness.NEXT_STEP_RUNNING}\n")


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
