"""The binding through the real daemon and two emulated keys, in both
request kinds. Runs under client/e2e/run.sh (ctest: python_e2e)."""

from __future__ import annotations

import os
import stat
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator

import pytest
from conftest import NEWER, OLDER, Daemon, key_file, wait_until
from keymodel import key_digest

import korvelin

STATUS_SOCKET = "/var/run/korvelin/status"


@pytest.fixture(params=["plain", "enciphered"])
def client(request: pytest.FixtureRequest, daemon: Daemon) -> Iterator[korvelin.Client]:
    enciphered = request.param == "enciphered"
    with korvelin.Client(key_file=True if enciphered else None) as c:
        assert c.enciphered == enciphered
        yield c


def tag(client: korvelin.Client) -> int:
    """Differs between the kinds, so that a read-back cannot pass on what
    the other kind wrote."""
    return 0x70 if client.enciphered else 0x10


def test_check_both_keys(client: korvelin.Client) -> None:
    client.check(NEWER)
    client.check(OLDER)


def test_write_then_read_back(client: korvelin.Client) -> None:
    for key in (NEWER, OLDER):
        data = bytes(tag(client) + 3 * i for i in range(12))
        client.write(key, 20, data)
        back = client.read(key, 19, 14)
        assert back[1:13] == data, key
        # Any buffer goes in; bytes come out.
        client.write(key, 20, bytearray(b"\x01\x02"))
        assert client.read(key, 20, 2) == b"\x01\x02"


def test_upper_window_on_newer_keys_only(client: korvelin.Client) -> None:
    data = bytes([tag(client), 0xA5, 0x5A])
    client.write_upper(NEWER, 31000, data)
    assert client.read_upper(NEWER, 31000, 3) == data
    # The daemon refuses operations 13 and 14 for older keys, so the
    # package does before sending; sent anyway, they get 20022.
    with pytest.raises(korvelin.InvalidArgument) as refused:
        client.write_upper(OLDER, 0, data[:1])
    assert refused.value.operation == "write_upper" and refused.value.key == OLDER
    assert "keys up to serial 871438 have no upper memory window" in str(refused.value)
    with pytest.raises(korvelin.NoKeyError) as caught:
        client.run(13, OLDER, addr=0, count=1)
    assert caught.value.code == korvelin.NO_KEY


def test_compute_gives_the_keys_digest(client: korvelin.Client) -> None:
    for key in (NEWER, OLDER):
        for length in (1, 17, 64):
            data = bytes((tag(client) ^ (i * 11)) & 0xFF for i in range(length))
            assert client.compute(key, data) == key_digest(key.serial, key.model, data)


def test_named_queries_and_run(client: korvelin.Client) -> None:
    assert client.query(NEWER, "serial") == (900000).to_bytes(4, "little")
    assert client.query(OLDER, "serial") == (871000).to_bytes(4, "little")
    assert client.query(NEWER, "model") == b"\x03"
    assert len(client.query(NEWER, "device")) == 2
    # Operation 26 writes the label at 240, which 20 and 45 read back.
    label = bytes(tag(client) + 0x41 + i for i in range(8))
    output = client.run(26, NEWER, data=label, head=b"\x4b\x56")
    assert len(output) == korvelin.OUTPUT_SIZE
    assert client.query(NEWER, "label") == label
    assert client.query(NEWER, "label2") == label
    area = client.run(20, NEWER)
    assert area[:8] == label and area[8:] == bytes(248), "past the answer all zero"
    # Operation 10 stores the byte at 203 that query "byte" reads, 6 the
    # pair at 204 that "pair" reads; both at fixed addresses.
    client.run(10, NEWER, data=bytes([tag(client)]))
    assert client.query(NEWER, "byte") == bytes([tag(client)])
    client.run(6, NEWER, data=bytes([tag(client), 0x99]))
    assert client.query(NEWER, "pair") == bytes([tag(client), 0x99])
    # The general call runs the convenience operations too.
    client.run(3, OLDER, addr=40, count=2, data=b"\xbe\xef")
    assert client.run(2, OLDER, addr=40, count=2)[:2] == b"\xbe\xef"


def test_host_operations(client: korvelin.Client) -> None:
    record = bytes(tag(client) + i for i in range(16))
    # 61 stores the 16 bytes as the key's host record, 60 reads it back.
    client.host_check(NEWER, record)
    assert client.host_query(NEWER) == record
    assert client.host_call(NEWER, b"\x01\x00", record[:3], 5) == record[:3] + b"\0\0"
    assert client.host_call(NEWER, b"\x01\x00") == b""
    digest = key_digest(NEWER.serial, 0 ^ 0xA5, record)
    # The daemon turns the key's answer around: most significant byte first.
    assert client.host_compute(NEWER, record) == digest.to_bytes(4, "big")
    with pytest.raises(korvelin.NoKeyError):
        client.host_check(korvelin.Key(NEWER.serial, NEWER.model, host_id=9), record)


def test_wrong_password(client: korvelin.Client) -> None:
    before = bytes([tag(client), 0x01])
    client.write(NEWER, 60, before)
    wrong = korvelin.Key(NEWER.serial, NEWER.model, password=0x1234)
    # A key does not acknowledge writes: the refused write returns, and the
    # memory shows that it was refused.
    client.write(wrong, 60, b"\xee\xee")
    assert client.read(NEWER, 60, 2) == before
    with pytest.raises(korvelin.NoKeyError) as caught:
        client.read(wrong, 60, 2)
    message = str(caught.value)
    assert message.startswith("read on key 900000 model 3: ") and message.endswith("[20022]")
    assert caught.value.text == korvelin.strerror(20022)


@pytest.mark.parametrize("key", [korvelin.Key(123456, 3), korvelin.Key(900000, 4)],
                         ids=["absent", "other-model"])
def test_absent_key(client: korvelin.Client, key: korvelin.Key) -> None:
    with pytest.raises(korvelin.NoKeyError) as caught:
        client.check(key)
    assert caught.value.operation == "check" and caught.value.key == key
    assert f"key {key.serial} model {key.model}" in str(caught.value)


def tells_causes() -> bool:
    """Whether the daemon tells the causes of its failures on a status
    socket (without one, a 20022 raises NoKeyError as before)."""
    try:
        return stat.S_ISSOCK(os.stat(STATUS_SOCKET).st_mode)
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("key,cause", [
    (korvelin.Key(900001, 3), "no-key"),
    (korvelin.Key(900000, 4), "no-key"),
    (korvelin.Key(900000, 3, password=0x1234), "refused"),
], ids=["absent", "other-model", "wrong-password"])
def test_the_exception_carries_the_cause(client: korvelin.Client, key: korvelin.Key,
                                         cause: str) -> None:
    with pytest.raises(korvelin.NoKeyError) as caught:
        client.read(key, 0, 4)
    error = caught.value
    if not tells_causes():
        assert error.cause is None and error.cause_text is None
        return
    assert error.cause == cause, str(error)
    assert error.cause_text and error.cause_text in str(error)
    assert str(error).endswith(f"({cause}) [20022]")


def test_eight_threads_share_one_client(client: korvelin.Client) -> None:
    failures: list[str] = []

    def worker(t: int) -> None:
        key = OLDER if t % 2 else NEWER
        addr = 100 + 4 * t
        try:
            for r in range(4):
                data = bytes([tag(client), t, r, 0x99])
                client.write(key, addr, data)
                back = client.read(key, addr, 4)
                if back != data:
                    failures.append(f"thread {t} round {r}: {back.hex()}")
        except korvelin.KorvelinError as error:
            failures.append(f"thread {t}: {error}")

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_close_waits_and_refuses_later_calls(daemon: Daemon) -> None:
    client = korvelin.Client()
    worker = threading.Thread(target=lambda: client.check(NEWER))
    worker.start()
    client.close()  # may come before, during or after the check
    worker.join()
    assert client.closed
    with pytest.raises(ValueError):
        client.check(NEWER)
    client.close()


# ---------------------------------------------------------------------------
# A client in network and mount namespaces of its own with a private /tmp,
# as in a container that shares only /var/run/korvelin: no datagram reply
# reaches it, so it gets its answers over the stream socket, which the
# package takes by itself when it is there.

CONTAINED = """
import sys
import korvelin
key = korvelin.Key(int(sys.argv[1]), int(sys.argv[2]))
data = bytes.fromhex(sys.argv[3])
try:
    with korvelin.Client(timeout=float(sys.argv[4])) as client:
        client.check(key)
        client.write(key, 80, data)
        print("read back", client.read(key, 80, len(data)).hex())
except korvelin.KorvelinError as error:
    sys.exit(type(error).__name__)
"""


def contained(*args: str, **env: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        ["unshare", "-n", "-m", "sh", "-c", 'mount -t tmpfs tmpfs /tmp && exec "$@"',
         "contained", sys.executable, "-c", CONTAINED, *args],
        env=dict(os.environ, **env), capture_output=True, text=True, timeout=60, check=False)


def test_a_contained_client_checks_writes_and_reads_back(daemon: Daemon) -> None:
    for key, data in ((NEWER, "a1b2c3"), (OLDER, "d4e5f6")):
        run = contained(str(key.serial), str(key.model), data, "10")
        assert run.returncode == 0, run.stderr
        assert run.stdout == f"read back {data}\n"
        with korvelin.Client() as client:
            assert client.read(key, 80, 3) == bytes.fromhex(data)
    # The control: sent to the datagram socket from in there, a request goes
    # unanswered, so the answers above came over the stream.
    run = contained(str(NEWER.serial), str(NEWER.model), "00", "1",
                    KORVELIN_DAEMON=korvelin.DEFAULT_SOCKET)
    assert (run.returncode, run.stderr) == (1, "Timeout\n")


# ---------------------------------------------------------------------------
# Envelope keys and key files.


def test_envelope_key_given_directly(daemon: Daemon) -> None:
    with open(key_file()) as f:
        key = bytes.fromhex(f.read().strip())
    with korvelin.Client() as client:
        client.use_envelope_key(key)
        assert client.enciphered
        client.check(NEWER)
        # Under another key the daemon cannot decipher the request.
        client.use_envelope_key(bytes([key[0] ^ 1]) + key[1:])
        with pytest.raises(korvelin.NoKeyError):
            client.check(NEWER)
        client.use_plain()
        assert not client.enciphered
        client.check(NEWER)


def test_missing_key_file(daemon: Daemon, tmp_path: object) -> None:
    missing = f"{tmp_path}/no-such.key"
    with pytest.raises(korvelin.KeyFileError) as caught:
        korvelin.Client(key_file=missing)
    assert caught.value.code == -8 and caught.value.text == korvelin.strerror(-8)
    with korvelin.Client() as client:
        with pytest.raises(korvelin.KeyFileError):
            client.use_key_file(missing)
        assert not client.enciphered, "a refused key file leaves the client as it was"
        client.check(NEWER)
        client.use_key_file(key_file())
        client.check(NEWER)


# ---------------------------------------------------------------------------
# A stalled key, and no daemon.


def test_timeout_while_the_key_does_not_answer(
        daemon: Daemon, control: Callable[[str], str]) -> None:
    # The key stays silent on its next two IN transfers; each costs the
    # daemon its one-second transfer timeout.
    control("stall 900000 2 in")
    with korvelin.Client(timeout=0.3) as client:
        start = time.monotonic()
        with pytest.raises(korvelin.Timeout) as caught:
            client.check(NEWER)
        assert time.monotonic() - start < 0.9
        assert caught.value.code == -4 and caught.value.key == NEWER
        # Once the stalls are used up, the key answers again.
        client.timeout = 10.0
        assert client.timeout == 10.0

        def answers() -> bool:
            try:
                client.check(NEWER)
                return True
            except korvelin.KorvelinError:
                return False
        assert wait_until(answers, 8.0)


def test_daemon_not_running(daemon: Daemon) -> None:
    daemon.stop()
    try:
        with korvelin.Client() as client:
            start = time.monotonic()
            with pytest.raises(korvelin.DaemonNotRunning) as caught:
                client.check(NEWER)
            assert time.monotonic() - start < 0.5
            assert caught.value.code == -3 and caught.value.operation == "check"
    finally:
        daemon.start()
    with korvelin.Client() as client:
        client.check(NEWER)
