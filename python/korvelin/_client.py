"""Client and Key: the Pythonic surface over the C client."""

from __future__ import annotations

import ctypes
import math
import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, Literal, Union

from . import _native
from ._errors import error_for, invalid

StrPath = Union[str, "os.PathLike[str]"]
Buffer = Union[bytes, bytearray, memoryview]

# The named query operations: code and the number of answer bytes. The
# names say what the emulated keys answer; the daemon passes the bytes on
# unread, so a key may give them another meaning.
QUERIES: dict[str, tuple[int, int]] = {
    "device": (5, 2),   # device release number
    "model": (9, 1),
    "serial": (11, 4),  # little-endian
    "label": (20, 8),   # the 8-byte label at address 240
    "byte": (22, 1),    # the cell at 203
    "pair": (30, 2),    # the cells at 204 and 205
    "label2": (45, 8),  # the label again, by its second operation
}

_MAX_TIMEOUT_S = _native.MAX_TIMEOUT_MS / 1000


@dataclass(frozen=True)
class Key:
    """Names a key and carries the credentials that operations send to it.

    Attributes:
        serial: the key's serial number (32 bits).
        model: the key's model, 0..15.
        password: sent by read, write, host_check and host_call (32 bits).
        host_id: sent by the host operations and, on newer keys, by read,
            write and compute (8 bits).
    """

    serial: int
    model: int
    password: int = 0
    host_id: int = 0

    def __post_init__(self) -> None:
        for name, value, top in (("serial", self.serial, 2**32 - 1),
                                 ("model", self.model, _native.MAX_MODEL),
                                 ("password", self.password, 2**32 - 1),
                                 ("host_id", self.host_id, 255)):
            _check_int(value, 0, top, f"Key.{name}", None, None)

    def _struct(self) -> _native.KeyStruct:
        return _native.KeyStruct(self.serial, self.model, self.password, self.host_id)


def _as_bytes(data: Buffer, what: str) -> bytes:
    if isinstance(data, str):
        raise TypeError(f"{what} must be bytes, not str")
    return bytes(data)


class Client:
    """A client of the key service daemon.

    ``Client(socket=None, timeout=10.0, key_file=None)`` sends requests to the
    daemon's socket, its stream or its datagram socket. None chooses when the
    client is made: the path in the environment variable KORVELIN_DAEMON
    when set and not empty; otherwise ``/var/run/korvelin/u.stream`` when a
    socket is there; otherwise ``/var/run/korvelin/u.daemon``. The client
    waits `timeout` seconds for each reply (None: without a limit), and sends
    plain requests unless `key_file` is given: a path switches it to
    enciphered requests under the key in that file, True under the library's
    default key file (``/etc/korvelin/envelope.key`` as built by default).
    The key file is read here, so a missing or malformed one raises
    KeyFileError at once, and again for every request.

    Every operation sends one request and waits for its reply. It returns the
    operation's answer as a value and raises a KorvelinError subclass when
    it fails (NoKeyError for 20022, naming the operation and the key).

    Threads: one client may be shared by any number of threads; their
    requests run at once, each on a socket of its own (the daemon serves them
    one at a time). close() waits for the requests under way and makes later
    calls raise ValueError. Use the client as a context manager to close it.
    """

    def __init__(self, socket: StrPath | None = None, timeout: float | None = 10.0,
                 key_file: StrPath | Literal[True] | None = None) -> None:
        self._lock = threading.Condition()
        self._busy = 0
        self._handle: _native.ClientPointer | None = None  # type: ignore[valid-type]
        self._enciphered = False
        self._key_file: str | None = None
        self._timeout: float | None = 10.0
        path = None if socket is None else os.fsencode(socket)
        if path is not None and not 0 < len(path) <= _native.SOCKET_PATH_MAX:
            raise invalid(f"socket path of {len(path)} bytes; a socket address holds 1.."
                          f"{_native.SOCKET_PATH_MAX}")
        handle = _native.ClientPointer()
        code = _native.lib.korvelin_open(ctypes.byref(handle), path)
        if code != _native.OK:
            raise error_for(code, errno=ctypes.get_errno())
        self._handle = handle
        try:
            self.timeout = timeout
            if key_file is True:
                self.use_key_file()
            elif key_file is not None:
                self.use_key_file(key_file)
        except BaseException:
            self.close()
            raise

    # -- lifetime -----------------------------------------------------------

    def close(self) -> None:
        """Frees the client and wipes the envelope key it holds, once every
        request under way has its answer. Closing again does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
            while self._busy:
                self._lock.wait()
        if handle is not None:
            _native.lib.korvelin_close(handle)

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._handle is None

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None and _native is not None:
            self.close()

    def _call(self, operation: str | None, key: Key | None,
              call: Callable[[Any], Any]) -> None:
        """Runs `call` with the C handle; raises the exception for a
        failure. The handle cannot be freed while the call runs."""
        with self._lock:
            handle = self._handle
            if handle is None:
                raise ValueError("the korvelin client is closed")
            self._busy += 1
        cause = None
        try:
            code = int(call(handle))
            errno = ctypes.get_errno()
            # On the same thread and while the handle is still held: the
            # library keeps the cause per thread and per client.
            if code == _native.NO_KEY:
                cause = _native.last_cause(handle)
        finally:
            with self._lock:
                self._busy -= 1
                if self._busy == 0:
                    self._lock.notify_all()
        if code != _native.OK:
            raise error_for(code, operation, key, errno, self._key_file, self._timeout, cause)

    # -- settings -----------------------------------------------------------

    @property
    def timeout(self) -> float | None:
        """Seconds that each request waits for its reply; None: no limit.
        Setting it affects requests started afterwards."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: float | None) -> None:
        if seconds is None:
            milliseconds = -1
        else:
            if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
                raise TypeError("timeout must be a number of seconds or None")
            if not 0 < seconds <= _MAX_TIMEOUT_S:
                raise invalid(f"timeout {seconds} s: above 0 and at most {_MAX_TIMEOUT_S} s "
                              "(None: no limit)")
            milliseconds = max(1, math.ceil(seconds * 1000))
        self._call(None, None, lambda h: _native.lib.korvelin_set_timeout(h, milliseconds))
        self._timeout = seconds

    @property
    def enciphered(self) -> bool:
        """True while the client sends enciphered requests."""
        return self._enciphered

    def use_key_file(self, path: StrPath | None = None) -> None:
        """Switches to enciphered requests under the key in the file at
        `path` (None: the library's default key file): 32 hex digits and an
        optional line end. Raises KeyFileError, leaving the client as it was,
        when the file is missing, unreadable or malformed."""
        encoded = None if path is None else os.fsencode(path)
        shown = _native.default_key_file() if path is None else os.fsdecode(path)
        before, self._key_file = self._key_file, shown
        try:
            self._call(None, None,
                       lambda h: _native.lib.korvelin_set_envelope_key_file(h, encoded))
        except BaseException:
            self._key_file = before
            raise
        self._enciphered = True

    def use_envelope_key(self, key: Buffer) -> None:
        """Switches to enciphered requests under the given 16-byte key (the
        library keeps a copy)."""
        raw = _as_bytes(key, "key")
        if len(raw) != _native.ENVELOPE_KEY_SIZE:
            raise invalid(f"an envelope key has 16 bytes, not {len(raw)}")
        array = _native.byte_array(raw)
        try:
            self._call(None, None, lambda h: _native.lib.korvelin_set_envelope_key(h, array))
        finally:
            ctypes.memset(array, 0, len(raw))
        self._enciphered = True
        self._key_file = None

    def use_plain(self) -> None:
        """Switches back to plain requests and wipes the envelope key."""
        self._call(None, None, lambda h: _native.lib.korvelin_set_plain(h))
        self._enciphered = False
        self._key_file = None

    # -- operations ---------------------------------------------------------

    def check(self, key: Key) -> None:
        """Operation 1: returns when the key answers; NoKeyError when not.
        Only serial and model of `key` are sent."""
        k = _struct_of(key, "check")
        self._call("check", key, lambda h: _native.lib.korvelin_check(h, ctypes.byref(k)))

    def read(self, key: Key, addr: int, length: int) -> bytes:
        """Operation 2: `length` (1..255) bytes of the key's memory at
        `addr`, with addr + length at most 200."""
        return self._read("read", _native.OP_READ, _native.lib.korvelin_read, key, addr, length)

    def read_upper(self, key: Key, addr: int, length: int) -> bytes:
        """Operation 13: `length` (1..255) bytes of the memory window from
        the key's address 1024 on, `addr` 0 being its first cell, with addr +
        length within the window (WINDOW_LIMIT cells); keys with serial numbers
        up to LAST_RESTRICTED_SERIAL have no window."""
        return self._read("read_upper", _native.OP_READ_UPPER, _native.lib.korvelin_read_upper, key,
                          addr, length)

    def write(self, key: Key, addr: int, data: Buffer) -> None:
        """Operation 3: writes 1..256 bytes at `addr`, within cells 0..199
        or 248..255 (keys with serial numbers up to LAST_RESTRICTED_SERIAL:
        0..199). A key
        does not
        acknowledge writes: one that it refuses (a wrong password, for
        example) returns all the same; read the cells back where that
        matters."""
        self._write("write", _native.OP_WRITE, _native.lib.korvelin_write, key, addr, data)

    def write_upper(self, key: Key, addr: int, data: Buffer) -> None:
        """Operation 14: writes 1..256 bytes into the window that
        read_upper reads. Not acknowledged either."""
        self._write("write_upper", _native.OP_WRITE_UPPER, _native.lib.korvelin_write_upper, key,
                    addr, data)

    def compute(self, key: Key, data: Buffer) -> int:
        """Operation 4: the key's 32-bit answer to 1..64 bytes."""
        k = _struct_of(key, "compute")
        raw = _as_bytes(data, "data")
        top = _native.MAX_COMPUTE_BYTES
        if not 1 <= len(raw) <= top:
            raise invalid(f"compute takes 1..{top} bytes, not {len(raw)}", "compute", key)
        array, answer = _native.byte_array(raw), ctypes.c_uint32()
        self._call("compute", key, lambda h: _native.lib.korvelin_compute(
            h, ctypes.byref(k), array, len(raw), ctypes.byref(answer)))
        return answer.value

    def query(self, key: Key, name: str) -> bytes:
        """A named query operation; returns its answer bytes:

        ``device`` (5, 2 bytes), ``model`` (9, 1), ``serial`` (11, 4,
        little-endian), ``label`` (20, 8), ``byte`` (22, 1), ``pair`` (30, 2),
        ``label2`` (45, 8). The names say what the emulated keys answer.
        """
        try:
            op_code, length = QUERIES[name]
        except KeyError:
            known = ", ".join(QUERIES)
            raise invalid(f"unknown query {name!r}; known: {known}", "query", key) from None
        return self._run(f"query {name}", op_code, key)[:length]

    def host_query(self, key: Key) -> bytes:
        """Operation 60: sends the host identifier; the key's 16-byte
        answer."""
        k, out = _struct_of(key, "host_query"), _native.byte_array(b"", 16)
        self._call("host_query", key,
                   lambda h: _native.lib.korvelin_host_query(h, ctypes.byref(k), out))
        return bytes(out)

    def host_check(self, key: Key, data: Buffer) -> None:
        """Operation 61: sends host identifier, password and 16 bytes;
        returns when the key accepted them, NoKeyError when not."""
        k = _struct_of(key, "host_check")
        array = self._sixteen("host_check", key, data)
        self._call("host_check", key,
                   lambda h: _native.lib.korvelin_host_check(h, ctypes.byref(k), array))

    def host_call(self, key: Key, subcode: Buffer, data: Buffer = b"",
                  out_length: int = 0) -> bytes:
        """Operation 62: sends host identifier, password, the two sub-code
        bytes and 0..252 input bytes; returns `out_length` (0..252) answer
        bytes."""
        k = _struct_of(key, "host_call")
        code = _as_bytes(subcode, "subcode")
        raw = _as_bytes(data, "data")
        top = _native.MAX_HOST_LENGTH
        if len(code) != 2:
            raise invalid(f"a sub-code has 2 bytes, not {len(code)}", "host_call", key)
        if len(raw) > top:
            raise invalid(f"host_call takes 0..{top} bytes, not {len(raw)}", "host_call", key)
        _check_int(out_length, 0, top, "out_length", "host_call", key)
        code_array, array = _native.byte_array(code), _native.byte_array(raw)
        out = _native.byte_array(b"", out_length)
        self._call("host_call", key, lambda h: _native.lib.korvelin_host_call(
            h, ctypes.byref(k), code_array, array, len(raw), out, out_length))
        return bytes(out)[:out_length]

    def host_compute(self, key: Key, data: Buffer) -> bytes:
        """Operation 64: sends host identifier and 16 bytes; the key's
        4-byte answer (most significant byte first)."""
        k = _struct_of(key, "host_compute")
        array = self._sixteen("host_compute", key, data)
        out = _native.byte_array(b"", 4)
        self._call("host_compute", key,
                   lambda h: _native.lib.korvelin_host_compute(h, ctypes.byref(k), array, out))
        return bytes(out)

    def run(self, op_code: int, key: Key, *, addr: int = 0, count: int = 0, data: Buffer = b"",
            head: Buffer = b"\0\0") -> bytes:
        """Any operation, with every field of the request as given: the
        operation code, serial number, model, password and host identifier
        of `key`, the address `addr` and byte count `count` (16 bits each),
        up to 256 `data` bytes (zero-padded) and the two `head` bytes, which
        the daemon echoes and no key reads. Returns the whole 256-byte
        output area: the bytes that the operation wrote, zero elsewhere."""
        return self._run("run", op_code, key, addr=addr, count=count, data=data, head=head)

    # -- internals ----------------------------------------------------------

    def _run(self, operation: str, op_code: int, key: Key, addr: int = 0, count: int = 0,
             data: Buffer = b"", head: Buffer = b"\0\0") -> bytes:
        _struct_of(key, operation)
        _check_int(op_code, 0, 255, "op_code", operation, key)
        _check_int(addr, 0, 0xFFFF, "addr", operation, key)
        _check_int(count, 0, 0xFFFF, "count", operation, key)
        raw, head_raw = _as_bytes(data, "data"), _as_bytes(head, "head")
        if len(raw) > _native.DATA_SIZE:
            raise invalid(f"at most 256 data bytes, not {len(raw)}", operation, key)
        if len(head_raw) != 2:
            raise invalid(f"head has 2 bytes, not {len(head_raw)}", operation, key)
        request = _native.RequestStruct()
        request.head[0], request.head[1] = head_raw[0], head_raw[1]
        request.op_code = op_code
        request.model = key.model
        request.serial = key.serial
        request.addr = addr
        request.bytes = count
        ctypes.memmove(request.data, raw, len(raw))
        request.password = key.password
        request.host_id = key.host_id
        out = _native.byte_array(b"", _native.OUTPUT_SIZE)
        self._call(operation, key,
                   lambda h: _native.lib.korvelin_run(h, ctypes.byref(request), out))
        return bytes(out)

    def _read(self, operation: str, op_code: int, function: Callable[..., int], key: Key,
              addr: int, length: int) -> bytes:
        k = _struct_of(key, operation)
        _check_int(addr, 0, 0xFFFF, "addr", operation, key)
        _check_int(length, 1, _native.MAX_SEQUENTIAL_ANSWERS, "length", operation, key)
        _check_range(operation, op_code, key, addr, length)
        out = _native.byte_array(b"", length)
        self._call(operation, key, lambda h: function(h, ctypes.byref(k), addr, out, length))
        return bytes(out)

    def _write(self, operation: str, op_code: int, function: Callable[..., int], key: Key,
               addr: int, data: Buffer) -> None:
        k = _struct_of(key, operation)
        _check_int(addr, 0, 0xFFFF, "addr", operation, key)
        raw = _as_bytes(data, "data")
        if not 1 <= len(raw) <= _native.DATA_SIZE:
            raise invalid(f"{operation} takes 1..{_native.DATA_SIZE} bytes, not {len(raw)}",
                          operation, key)
        _check_range(operation, op_code, key, addr, len(raw))
        array = _native.byte_array(raw)
        self._call(operation, key, lambda h: function(h, ctypes.byref(k), addr, array, len(raw)))

    @staticmethod
    def _sixteen(operation: str, key: Key, data: Buffer) -> ctypes.Array[ctypes.c_uint8]:
        raw = _as_bytes(data, "data")
        if len(raw) != _native.HOST_COMPUTE_BYTES:
            raise invalid(f"{operation} takes {_native.HOST_COMPUTE_BYTES} bytes, not {len(raw)}",
                          operation, key)
        return _native.byte_array(raw)


def _check_int(value: int, low: int, high: int, name: str, operation: str | None,
               key: Key | None) -> None:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise invalid(f"{name} {value} is outside {low}..{high}", operation, key)


def _struct_of(key: Key, operation: str) -> _native.KeyStruct:
    """The C structure of `key`; TypeError when it is not a Key."""
    if not isinstance(key, Key):
        raise TypeError(f"{operation}: key must be a korvelin.Key, not {type(key).__name__}")
    return key._struct()


def _check_range(operation: str, op_code: int, key: Key, addr: int, length: int) -> None:
    """The daemon's bounds on the range of a memory operation, which it
    would answer with 20022 like an absent key, as the library judges them."""
    problem = _native.request_problem(op_code, key.serial, key.model, addr, length)
    if problem is not None:
        # The package's parameter is `length`; the library's text names the
        # request's byte count.
        problem = problem.replace("addr + bytes", "addr + length")
        raise invalid(f"{operation} of {length} bytes at {addr}: {problem}", operation, key)
