"""The binding without a daemon: loading the library, arguments, the
request fields on the wire, and the exceptions for replies that only a
misbehaving daemon sends, from a fake daemon on a socket of its own."""

from __future__ import annotations

import errno
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
from collections.abc import Callable, Mapping
from pathlib import Path

import pytest

import korvelin
from conftest import SOURCE_DIR, FakeDaemon, FakeStatusSocket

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
        with pytest.raises(korvelin.Timeout) as caught:
            client.compute(KEY, b"\x01")
    assert len(daemon.requests) == 1
    assert str(caught.value) == (
        "compute on key 900000 model 3: no reply from the daemon within the timeout of 0.2 s "
        "(Client(timeout=...) or client.timeout waits longer) (no reply from the daemon within "
        "the timeout) [-4]")


@pytest.mark.parametrize("seconds", [1e300, 2147484.0, float("inf"), float("nan"), 0, -1])
def test_a_timeout_beyond_what_the_library_honours_names_the_bound(seconds: float) -> None:
    with korvelin.Client(socket="/nowhere") as client:
        with pytest.raises(korvelin.InvalidArgument) as caught:
            client.timeout = seconds
        assert client.timeout == 10.0
    assert f"timeout {seconds} s: above 0 and at most 2147483.647 s (None: no limit)" in str(
        caught.value)
    # The largest one is taken.
    with korvelin.Client(socket="/nowhere", timeout=2147483.647) as client:
        assert client.timeout == 2147483.647


def test_a_socket_path_longer_than_an_address_holds() -> None:
    with pytest.raises(korvelin.InvalidArgument) as caught:
        korvelin.Client(socket="/" + "s" * 107)
    assert "socket path of 108 bytes; a socket address holds 1..107" in str(caught.value)
    korvelin.Client(socket="/" + "s" * 106).close()


def test_the_limits_are_the_headers() -> None:
    """The package's copies of the C headers' limits: the daemon's checks
    (key/protocol/wire_format.h) and the library's (client/korvelin.h)."""
    wire = (SOURCE_DIR / "key" / "protocol" / "wire_format.h").read_text()
    public = (SOURCE_DIR / "client" / "korvelin.h").read_text()

    def constant(text: str, name: str) -> int:
        match = re.search(rf"\b{name}\s*=\s*(0x[0-9A-Fa-f]+|\d+);", text)
        assert match is not None, name
        return int(match.group(1), 0)

    def macro(name: str) -> int:
        match = re.search(rf"#define {name} (\d+)", public)
        assert match is not None, name
        return int(match.group(1))

    from korvelin import _native
    assert (_native.MAX_MODEL, _native.MAX_SEQUENTIAL_ANSWERS, _native.MAX_COMPUTE_BYTES,
            _native.HOST_COMPUTE_BYTES, _native.MAX_HOST_LENGTH, _native.LOW_CELL_LIMIT,
            _native.UPPER_CELLS_START, _native.CELL_LIMIT, _native.WINDOW_LIMIT,
            _native.LAST_RESTRICTED_SERIAL, _native.DATA_SIZE) == tuple(
        constant(wire, name) for name in (
            "kMaxModel", "kMaxSequentialAnswers", "kMaxComputeBytes", "kHostComputeBytes",
            "kMaxHostLength", "kLowCellLimit", "kUpperCellsStart", "kCellLimit",
            "kWindowLimit", "kLastRestrictedSerial", "kDataSize"))
    assert (_native.SOCKET_PATH_MAX, _native.MAX_TIMEOUT_MS, _native.DATA_SIZE) == (
        macro("KORVELIN_SOCKET_PATH_MAX"), macro("KORVELIN_MAX_TIMEOUT_MS"),
        macro("KORVELIN_DATA_SIZE"))
    version = re.search(r'#define KORVELIN_VERSION "([^"]+)"', public)
    assert version is not None and _native.version() == version.group(1)


def test_the_socket_names_are_the_headers() -> None:
    public = (SOURCE_DIR / "client" / "korvelin.h").read_text()
    header = dict(re.findall(r'#define KORVELIN_(DEFAULT_SOCKET|STREAM_SOCKET|DAEMON_ENV) "([^"]+)"',
                             public))
    assert header == {"DEFAULT_SOCKET": korvelin.DEFAULT_SOCKET,
                      "STREAM_SOCKET": korvelin.STREAM_SOCKET, "DAEMON_ENV": korvelin.DAEMON_ENV}


def test_the_result_codes_are_the_headers() -> None:
    """Every result of enum korvelin_result in client/korvelin.h, and no
    other, under its name without the prefix (KORVELIN_E_ARGUMENT is
    E_ARGUMENT)."""
    public = (SOURCE_DIR / "client" / "korvelin.h").read_text()
    enum = re.search(r"enum korvelin_result \{(.*?)\};", public, re.S)
    assert enum is not None
    header = {name: int(value) for name, value in
              re.findall(r"\bKORVELIN_(\w+)\s*=\s*(-?\d+)", enum.group(1))}
    from korvelin import _native
    package = {name: value for name, value in vars(_native).items()
               if re.fullmatch(r"OK|NO_KEY|REFUSED|E_\w+", name) and isinstance(value, int)}
    assert package == header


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
    for path, number, cause in ((bad, errno.EINVAL, "bad contents"),
                                (tmp_path / "missing.key", errno.ENOENT, "no such file"),
                                (tmp_path, errno.EISDIR, "Is a directory")):
        with pytest.raises(korvelin.KeyFileError) as caught:
            korvelin.Client(socket=daemon.path, key_file=path)
        assert (caught.value.errno, caught.value.path) == (number, str(path))
        assert f"envelope key file {path}: {cause}" in str(caught.value)
    assert "kvctl keyfile new --group korvelin --key-file " + str(tmp_path / "missing.key") in (
        str(korvelin.KeyFileError(-8, errno=errno.ENOENT, path=str(tmp_path / "missing.key"))))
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
    # What the daemon would refuse like an absent key.
    ("read past cell 199", lambda c: c.read(KEY, 199, 2)),
    ("write into cells 200..247", lambda c: c.write(KEY, 247, b"\0")),
    ("write past cell 255", lambda c: c.write(KEY, 250, bytes(7))),
    ("upper cells of a restricted key",
     lambda c: c.write(korvelin.Key(871438, 2), 250, b"\0")),
    ("window of a restricted key", lambda c: c.read_upper(korvelin.Key(871438, 2), 0, 1)),
    ("read past the window", lambda c: c.read_upper(KEY, 31743, 2)),
    ("write past the window", lambda c: c.write_upper(KEY, 31744, b"\0")),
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


def test_a_refused_range_names_the_bound() -> None:
    """The library's reason, in the package's words for the count."""
    with korvelin.Client(socket="/nowhere") as client:
        for call, reason in (
                (lambda: client.read(KEY, 199, 2),
                 "read of 2 bytes at 199: addr + length must not exceed 200 (the key's free "
                 "cells)"),
                (lambda: client.write(KEY, 247, b"\0"),
                 "write of 1 bytes at 247: the range must end within cells 0..199 or lie "
                 "within cells 248..255"),
                (lambda: client.write_upper(KEY, 31744, b"\0"),
                 "write_upper of 1 bytes at 31744: addr + length must not exceed 31744 (the "
                 "window's size)")):
            with pytest.raises(korvelin.InvalidArgument) as caught:
                call()
            assert reason in str(caught.value)


def test_a_key_that_is_not_a_key_is_a_type_error() -> None:
    with korvelin.Client(socket="/nowhere") as client:
        for name, call in (("check", lambda: client.check(None)),  # type: ignore[arg-type]
                           ("read", lambda: client.read(None, 0, 1)),  # type: ignore[arg-type]
                           ("host_call",
                            lambda: client.host_call("k", b"\0\0")),  # type: ignore[arg-type]
                           ("run", lambda: client.run(1, 900000))):  # type: ignore[arg-type]
            with pytest.raises(TypeError) as caught:
                call()
            assert str(caught.value).startswith(f"{name}: key must be a korvelin.Key, not ")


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


def plain_success(output: bytes) -> Callable[[bytes], bytes]:
    """Answers a plain request with success and `output` at the start of the
    output area, as the daemon does."""
    def answer(request: bytes) -> bytes:
        reply = bytearray(struct.pack("<i", 0) + request[4:])
        block = 4
        mask = ((struct.unpack_from("<I", request, block + 8)[0] + 0x74666557)
                & 0xFFFFFFFF).to_bytes(4, "little")
        reply[block + 280:block + 283] = request[block:block + 3]
        for i, b in enumerate(output):
            reply[block + 288 + i] = b ^ mask[i % 4]
        return bytes(reply)
    return answer


@pytest.mark.parametrize("piece", [0, 7])
def test_the_stream_socket_in_one_piece_or_many(fake: Callable[..., FakeDaemon],
                                                piece: int) -> None:
    data = bytes(range(1, 201))
    daemon = fake(plain_success(data), stream=True, piece=piece)
    with korvelin.Client(socket=daemon.path) as client:
        assert client.read(KEY, 0, 200) == data
    assert len(daemon.requests) == 1 and len(daemon.requests[0]) == 1024


def test_a_stream_reply_cut_short_is_refused(fake: Callable[..., FakeDaemon]) -> None:
    daemon = fake(lambda request: plain_success(b"\x01")(request)[:548], stream=True)
    with korvelin.Client(socket=daemon.path) as client:
        with pytest.raises(korvelin.ReplyRefused):
            client.check(KEY)


def test_the_environment_names_the_socket_of_a_client_given_none(
        fake: Callable[..., FakeDaemon], monkeypatch: pytest.MonkeyPatch) -> None:
    stream = fake(with_result(-1), stream=True)
    datagram = fake(with_result(-1))
    monkeypatch.setenv(korvelin.DAEMON_ENV, stream.path)
    with korvelin.Client() as from_environment, korvelin.Client(socket=datagram.path) as named:
        # The choice is made when the client is opened.
        monkeypatch.setenv(korvelin.DAEMON_ENV, "/nowhere/u.stream")
        for client in (from_environment, named):
            with pytest.raises(korvelin.UnknownKind):
                client.check(KEY)
    assert (len(stream.requests), len(datagram.requests)) == (1, 1)
    monkeypatch.setenv(korvelin.DAEMON_ENV, "/" + "s" * 107)
    with pytest.raises(korvelin.InvalidArgument):
        korvelin.Client()
