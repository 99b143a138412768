"""Fixtures of the tests: a fake daemon for the unit tests; for the
end-to-end tests the real daemon, started inside `korvelin-keysim --isolate`
(see client/e2e/run.sh, which ctest runs them under), and keysim's control
socket."""

from __future__ import annotations

import os
import signal
import socket
import stat
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

import korvelin

# The emulated keys of client/e2e/run.sh.
NEWER = korvelin.Key(serial=900000, model=3)
OLDER = korvelin.Key(serial=871000, model=2)

SOURCE_DIR = Path(__file__).resolve().parents[2]
# The end-to-end helpers shared with the daemon's tests, and what the
# emulated keys compute (keymodel), from testing/python (on PYTHONPATH).
import harness  # noqa: E402
from harness import wait_until  # noqa: E402,F401  (the tests take it from here)


class Daemon:
    """The daemon binary of the build tree, in this run's private
    namespaces (so nothing here can touch another daemon)."""

    def __init__(self) -> None:
        self.binary = harness.daemon_binary()
        self.log = "/run/ziravudoz-python-e2e.log"

    @staticmethod
    def pids() -> list[int]:
        """Living processes running the daemon binary."""
        return harness.daemon_pids()

    def start(self) -> None:
        assert not self.pids(), "a daemon is running already"
        fd = os.open(self.log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            # The starting process ends once the detached daemon serves; the
            # daemon keeps the log as its output.
            starter = os.posix_spawn(self.binary, [self.binary], os.environ,
                                     file_actions=[(os.POSIX_SPAWN_DUP2, fd, 1),
                                                   (os.POSIX_SPAWN_DUP2, fd, 2)])
        finally:
            os.close(fd)
        _, status = os.waitpid(starter, 0)
        assert os.waitstatus_to_exitcode(status) == 0, self._output()
        assert wait_until(lambda: harness.ping(1.0), 10.0), "the daemon does not answer:\n" + self._output()

    def stop(self) -> None:
        """SIGKILL (the daemon has no orderly stop), then wait until every
        daemon process has ended, so that the next start finds neither its
        instance semaphore nor its socket."""
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        assert wait_until(lambda: not self.pids(), 10.0), "the daemon did not end"
        for path in (korvelin.DEFAULT_SOCKET, korvelin.STREAM_SOCKET):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass

    def _output(self) -> str:
        try:
            return Path(self.log).read_text(errors="replace")
        except OSError:
            return ""


def _inside_keysim() -> bool:
    try:
        return Path("/proc/1/comm").read_text().strip() == "keysim-init"
    except OSError:
        return False


@pytest.fixture(scope="session")
def daemon() -> Iterator[Daemon]:
    if not _inside_keysim() or "KORVELIN_E2E_CONTROL" not in os.environ:
        pytest.fail("run under client/e2e/run.sh (korvelin-keysim --isolate); "
                    "`ctest -R python_e2e` does so")
    d = Daemon()
    d.start()
    yield d
    d.stop()


@pytest.fixture
def control() -> Iterator[Callable[[str], str]]:
    """Sends one line to keysim's control socket; returns what follows its
    "ok"."""
    connection = harness.Control(os.environ["KORVELIN_E2E_CONTROL"])
    yield connection.command
    connection.sock.close()


def key_file() -> str:
    """The daemon's envelope key file, made by client/e2e/inside.sh."""
    path = os.environ.get("KORVELIN_KEY_FILE", "/etc/korvelin/envelope.key")
    assert stat.S_ISREG(os.stat(path).st_mode)
    return path


class FakeStatusSocket:
    """The daemon's status socket: every connection gets `document` (JSON)
    and is closed."""

    def __init__(self, path: str, document: str) -> None:
        self.document = document
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(4)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while True:
            try:
                peer, _ = self.sock.accept()
            except OSError:
                return
            with peer:
                peer.sendall(self.document.encode())

    def close(self) -> None:
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join()


class FakeDaemon:
    """Answers each request datagram with what `answer` makes of it."""

    def __init__(self, path: str, answer: Callable[[bytes], bytes | None]) -> None:
        self.path = path
        self.answer = answer
        self.requests: list[bytes] = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while True:
            try:
                datagram, sender = self.sock.recvfrom(2048)
            except OSError:
                return
            if not datagram:
                return
            self.requests.append(datagram)
            reply = self.answer(datagram)
            if reply is not None:
                self.sock.sendto(reply, sender)

    def close(self) -> None:
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(b"", self.path)  # ends the loop
        self.thread.join()
        self.sock.close()


class FakeStreamDaemon:
    """The daemon's stream socket: reads each request's 1024 bytes from a
    connection and writes what `answer` makes of it, `piece` bytes at a
    time (0: at once). A stream has no lengths, so an answer of any other
    size than 1024 bytes ends the connection after it, the way a client can
    tell it short."""

    def __init__(self, path: str, answer: Callable[[bytes], bytes | None], piece: int = 0) -> None:
        self.path = path
        self.answer = answer
        self.piece = piece
        self.requests: list[bytes] = []
        self.connections = 0
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while True:
            try:
                peer, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            with peer:
                self._serve_connection(peer)

    def _serve_connection(self, peer: socket.socket) -> None:
        while True:
            request = b""
            while len(request) < 1024:
                chunk = peer.recv(min(self.piece or 1024, 1024 - len(request)))
                if not chunk:
                    return
                request += chunk
            self.requests.append(request)
            reply = self.answer(request)
            if reply is None:
                continue
            step = self.piece or len(reply) or 1
            for start in range(0, len(reply), step):
                try:
                    peer.sendall(reply[start:start + step])
                except OSError:
                    return
                if self.piece:
                    time.sleep(0.001)
            if len(reply) != 1024:
                return

    def close(self) -> None:
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join()


@pytest.fixture
def fake(tmp_path: Path) -> Iterator[Callable[..., FakeDaemon | FakeStreamDaemon]]:
    """Starts fake daemons: `fake(answer)` on a datagram socket,
    `fake(answer, stream=True, piece=N)` on a stream socket."""
    made: list[FakeDaemon | FakeStreamDaemon] = []

    def start(answer: Callable[[bytes], bytes | None], stream: bool = False,
              piece: int = 0) -> FakeDaemon | FakeStreamDaemon:
        path = str(tmp_path / f"d{len(made)}")
        daemon: FakeDaemon | FakeStreamDaemon
        if stream:
            daemon = FakeStreamDaemon(path, answer, piece)
        else:
            daemon = FakeDaemon(path, answer)
        made.append(daemon)
        return daemon
    yield start
    for daemon in made:
        daemon.close()
