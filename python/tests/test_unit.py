"""The binding without a daemon: loading the library, arguments, the
request fields on the wire, and the exceptions for replies that only a
misbehaving daemon sends, from a fake daemon on a socket of its own."""

from __future__ import annotations

import json
import os
import struct
import subprocess
import sys
import time
from collections.abc import Callable, Mapping
from pathlib import Path

import pytest

import korvelin
from conftest import FakeDaemon, FakeStatusSocket

KEY = korvelin.Key(serial=900000, model=3, password=0xA1B2C3D4, host_id=0x5E)


def with_result(result: int) -> Callable[[bytes], bytes]:
    """Answers with `result` and the request block unchanged."""
    return lambda request: struct.pack("<i", result) + request[4:]


@pytest.mark.parametrize("result,exception", [
    (20022, korvelin.NoKeyError),
    (-1, korvelin.UnknownKind),
])
def test_daemon_results_raise_their_exception(fake: Callable[..., FakeDaemon], result: int,
                                              exception: type[korvelin.KorvelinError]) -> None:
    daemon = fake(with_result(result))
    with korvelin.Client(socket=daemon.path) as client:
        with pytest.raises(exception) as caught:
            client.read(KEY, 3, 4)
    error = caught.value
    assert (error.code, error.text) == (result, korvelin.strerror(result))
    assert (error.operation, error.key) == ("read", KEY)
    assert str(error) == f"read on key 900000 model 3: {error.text} [{result}]"


def test_a_reply_that_is_not_the_requests_is_refused(fake: Callable[..., FakeDaemon]) -> None:
    def forged(request: bytes) -> bytes:
        reply = bytearray(struct.pack("<i", 0) + request[4:])
        reply[4 + 8] ^= 0x01  # another seed
        return bytes(reply)
    daemon = fake(forged)
    with korvelin.Client(socket=daemon.path) as client:
        with pytest.raises(korvelin.ReplyRefused) as caught:
            client.check(KEY)
    assert caught.value.code == -9


def test_no_reply_within_the_timeout(fake: Callable[..., FakeDaemon]) -> None:
    daemon = fake(lambda request: None)
    with korvelin.Client(socket=daemon.path, timeout=0.2) as client:
        assert client.timeout == 0.2
        with pytest.raises(korvelin.Timeout):
            client.compute(KEY, b"\x01")
    assert len(daemon.requests) == 1


def test_no_daemon_on_the_socket(tmp_path: Path) -> None:
    with korvelin.Client(socket=tmp_path / "nothing") as client:
        with pytest.raises(korvelin.DaemonNotRunning):
            client.check(KEY)


def test_run_puts_every_field_on_the_wire(fake: Callable[..., FakeDaemon]) -> None:
    daemon = fake(with_result(20022))
    data = bytes(range(1, 201))
    with korvelin.Client(socket=daemon.path) as client:
        with pytest.raises(korvelin.NoKeyError):
            client.run(0x2A, KEY, addr=0x1234, count=0xBEEF, data=data, head=b"\x4b\x56")
    body = daemon.requests[0]
    assert len(body) == 1024 and struct.unpack_from("<i", body)[0] == 16
    block = body[4:]
    seed = struct.unpack_from("<I", block, 8)[0]
    mask = (seed + 0x74666557) & 0xFFFFFFFF
    m = mask.to_bytes(4, "little")
    assert block[0:4] == bytes([0x4B, 0x56, 0x2A, 3])
    assert struct.unpack_from("<I", block, 4)[0] == 900000
    assert struct.unpack_from("<H", block, 12)[0] ^ (mask & 0xFFFF) == 0x1234
    assert struct.unpack_from("<H", block, 14)[0] ^ (mask & 0xFFFF) == 0xBEEF
    sent = bytes(b ^ m[i % 4] for i, b in enumerate(block[16:272]))
    assert sent == data + bytes(56)
    assert struct.unpack_from("<I", block, 272)[0] ^ mask == 0xA1B2C3D4
    assert block[276] ^ (mask & 0xFF) == 0x5E


def test_enciphered_requests_need_a_good_key_file(tmp_path: Path,
                                                  fake: Callable[..., FakeDaemon]) -> None:
    daemon = fake(with_result(20022))
    good = tmp_path / "good.key"
    good.write_text("00112233445566778899aabbccddeeff\n")
    bad = tmp_path / "bad.key"
    bad.write_text("0011")
    for path in (bad, tmp_path / "missing.key"):
        with pytest.raises(korvelin.KeyFileError):
            korvelin.Client(socket=daemon.path, key_file=path)
    with korvelin.Client(socket=daemon.path, key_file=good) as client:
        assert client.enciphered
        with pytest.raises(korvelin.NoKeyError):
            client.check(KEY)
    assert struct.unpack_from("<i", daemon.requests[-1])[0] == 17


ARGUMENT_CASES: list[tuple[str, Callable[[korvelin.Client], object]]] = [
    ("read 0 bytes", lambda c: c.read(KEY, 0, 0)),
    ("read 256 bytes", lambda c: c.read(KEY, 0, 256)),
    ("address past 16 bits", lambda c: c.read(KEY, 0x10000, 1)),
    ("write nothing", lambda c: c.write(KEY, 0, b"")),
    ("write 257 bytes", lambda c: c.write_upper(KEY, 0, bytes(257))),
    ("compute 65 bytes", lambda c: c.compute(KEY, bytes(65))),
    ("host_check 15 bytes", lambda c: c.host_check(KEY, bytes(15))),
    ("host_compute 17 bytes", lambda c: c.host_compute(KEY, bytes(17))),
    ("host_call 253 bytes", lambda c: c.host_call(KEY, b"\x01\x00", bytes(253))),
    ("host_call 253 answer bytes", lambda c: c.host_call(KEY, b"\x01\x00", b"", 253)),
    ("host_call sub-code of 3 bytes", lambda c: c.host_call(KEY, b"\x01\x00\x00")),
    ("run with 257 data bytes", lambda c: c.run(2, KEY, data=bytes(257))),
    ("run op code 256", lambda c: c.run(256, KEY)),
    ("unknown query", lambda c: c.query(KEY, "colour")),
    ("envelope key of 15 bytes", lambda c: c.use_envelope_key(bytes(15))),
    ("timeout 0", lambda c: setattr(c, "timeout", 0)),
]


@pytest.mark.parametrize("call", [c for _, c in ARGUMENT_CASES],
                         ids=[name for name, _ in ARGUMENT_CASES])
def test_arguments_out_of_range_are_refused_before_sending(
        fake: Callable[..., FakeDaemon], call: Callable[[korvelin.Client], object]) -> None:
    daemon = fake(with_result(0))
    with korvelin.Client(socket=daemon.path) as client:
        with pytest.raises(korvelin.InvalidArgument) as caught:
            call(client)
    assert isinstance(caught.value, ValueError) and caught.value.code == -2
    assert daemon.requests == []


def test_key_fields_are_checked() -> None:
    for fields in ({"model": 16}, {"serial": -1}, {"password": 2**32}, {"host_id": 256}):
        with pytest.raises(korvelin.InvalidArgument):
            korvelin.Key(**{"serial": 1, "model": 1, **fields})
    with pytest.raises(TypeError):
        korvelin.Key(serial="900000", model=3)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        korvelin.Client(socket="/nowhere").write(KEY, 0, "text")  # type: ignore[arg-type]


def test_missing_library_names_the_file_and_the_install() -> None:
    missing = "/nonexistent/libkorvelin.so.0"
    env = dict(os.environ, KORVELIN_LIBRARY=missing)
    run = subprocess.run([sys.executable, "-c", "import korvelin"], env=env,
                         capture_output=True, text=True)
    assert run.returncode != 0
    assert "ImportError" in run.stderr
    assert missing in run.stderr and "apt install libkorvelin0" in run.stderr, run.stderr


def status_document(*failures: Mapping[str, object]) -> str:
    """A status document whose failures are these entries over a failed
    read of KEY by this user just now."""
    entries: list[dict[str, object]] = [
        {"time_unix": time.time(), "uid": os.getuid(), "kind": 16, "serial": 900000, "model": 3,
         "op": 2, "stage": 301, **f} for f in failures]
    return json.dumps({"version": "0.1.0", "keys": [], "probe": 0, "failures_of": "own",
                       "failures": entries})


def test_a_20022_carries_the_daemons_cause(tmp_path: Path,
                                           fake: Callable[..., FakeDaemon]) -> None:
    daemon = fake(with_result(20022))
    refused = {"cause": "refused", "text": "the key refused the operation (wrong password)"}
    status = FakeStatusSocket(str(tmp_path / "status"),
                              status_document({**refused, "op": 1, "cause": "no-key"}, refused))
    try:
        with korvelin.Client(socket=daemon.path) as client:
            with pytest.raises(korvelin.NoKeyError) as caught:
                client.read(KEY, 3, 4)
            error = caught.value
            assert (error.cause, error.cause_text) == ("refused", refused["text"])
            assert str(error) == ("read on key 900000 model 3: the key refused the operation "
                                  "(wrong password) (refused) [20022]")
            # Another operation has no entry: no cause.
            with pytest.raises(korvelin.NoKeyError) as caught:
                client.compute(KEY, b"\x01")
            assert caught.value.cause is None
            assert str(caught.value).endswith(f"{korvelin.strerror(20022)} [20022]")
    finally:
        status.close()


def test_without_a_status_socket_there_is_no_cause(fake: Callable[..., FakeDaemon]) -> None:
    daemon = fake(with_result(20022))
    with korvelin.Client(socket=daemon.path) as client:
        with pytest.raises(korvelin.NoKeyError) as caught:
            client.read(KEY, 3, 4)
    assert caught.value.cause is None and caught.value.cause_text is None
