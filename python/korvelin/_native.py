"""The C library, loaded through ctypes, and the declarations of its calls.

Everything here mirrors korvelin.h one to one: the two structures, the result
codes, and the argument and result types of every exported function. The
rest of the package builds on these names only.
"""

from __future__ import annotations

import ctypes
import os

# What the daemon's operation checks allow, from the module that
# korvelin-rules-gen writes from the tables the daemon checks with; whether a
# request keeps within them is the library's to say (request_problem).
from ._rules_generated import (
    CELL_LIMIT as CELL_LIMIT,
    HOST_COMPUTE_BYTES as HOST_COMPUTE_BYTES,
    LAST_RESTRICTED_SERIAL as LAST_RESTRICTED_SERIAL,
    LOW_CELL_LIMIT as LOW_CELL_LIMIT,
    MAX_COMPUTE_BYTES as MAX_COMPUTE_BYTES,
    MAX_HOST_LENGTH as MAX_HOST_LENGTH,
    MAX_MODEL as MAX_MODEL,
    MAX_SEQUENTIAL_ANSWERS as MAX_SEQUENTIAL_ANSWERS,
    UPPER_CELLS_START as UPPER_CELLS_START,
    WINDOW_LIMIT as WINDOW_LIMIT,
)

LIBRARY_ENV = "KORVELIN_LIBRARY"
"""Environment variable naming the library file to load instead of the
installed one (for example a build tree's ``lib/libkorvelin.so.0``)."""

LIBRARY_NAME = "libkorvelin.so.0"
# Where `cmake --install` puts the library by default; the dynamic linker
# finds it there only once ldconfig has run, so it is tried by path as well.
_LOCAL_LIBRARY = "/usr/local/lib/" + LIBRARY_NAME

DATA_SIZE = 256
OUTPUT_SIZE = 256
ENVELOPE_KEY_SIZE = 16
SOCKET_PATH_MAX = 107  # KORVELIN_SOCKET_PATH_MAX
MAX_TIMEOUT_MS = 2**31 - 1  # KORVELIN_MAX_TIMEOUT_MS

# The memory operations (enum korvelin_op).
OP_READ = 2
OP_WRITE = 3
OP_READ_UPPER = 13
OP_WRITE_UPPER = 14

# Results (enum korvelin_result).
OK = 0
NO_KEY = 20022
REFUSED = -1
E_ARGUMENT = -2
E_NO_DAEMON = -3
E_TIMEOUT = -4
E_PERMISSION = -5
E_SYSTEM = -6
E_NO_MEMORY = -7
E_KEY_FILE = -8
E_BAD_REPLY = -9
E_RANDOM = -10
E_CRYPTO = -11


class KeyStruct(ctypes.Structure):
    """struct korvelin_key."""

    _fields_ = [
        ("serial", ctypes.c_uint32),
        ("model", ctypes.c_uint8),
        ("password", ctypes.c_uint32),
        ("host_id", ctypes.c_uint8),
    ]


class RequestStruct(ctypes.Structure):
    """struct korvelin_request."""

    _fields_ = [
        ("head", ctypes.c_uint8 * 2),
        ("op_code", ctypes.c_uint8),
        ("model", ctypes.c_uint8),
        ("serial", ctypes.c_uint32),
        ("addr", ctypes.c_uint16),
        ("bytes", ctypes.c_uint16),
        ("data", ctypes.c_uint8 * DATA_SIZE),
        ("password", ctypes.c_uint32),
        ("host_id", ctypes.c_uint8),
    ]


CAUSE_ID_SIZE = 32
CAUSE_TEXT_SIZE = 256


class CauseStruct(ctypes.Structure):
    """struct korvelin_cause."""

    _fields_ = [
        ("cause", ctypes.c_char * CAUSE_ID_SIZE),
        ("text", ctypes.c_char * CAUSE_TEXT_SIZE),
    ]


class ClientStruct(ctypes.Structure):
    """The opaque korvelin_client; only pointers to it are used."""


ClientPointer = ctypes.POINTER(ClientStruct)
_Bytes = ctypes.POINTER(ctypes.c_uint8)
_KeyPointer = ctypes.POINTER(KeyStruct)

# name: (result type, argument types)
_SIGNATURES: dict[str, tuple[object, list[object]]] = {
    "korvelin_strerror": (ctypes.c_char_p, [ctypes.c_int]),
    "korvelin_version": (ctypes.c_char_p, []),
    "korvelin_default_key_file": (ctypes.c_char_p, []),
    "korvelin_open": (ctypes.c_int, [ctypes.POINTER(ClientPointer), ctypes.c_char_p]),
    "korvelin_close": (None, [ClientPointer]),
    "korvelin_set_timeout": (ctypes.c_int, [ClientPointer, ctypes.c_int]),
    "korvelin_set_envelope_key": (ctypes.c_int, [ClientPointer, _Bytes]),
    "korvelin_set_envelope_key_file": (ctypes.c_int, [ClientPointer, ctypes.c_char_p]),
    "korvelin_set_plain": (ctypes.c_int, [ClientPointer]),
    "korvelin_run": (ctypes.c_int, [ClientPointer, ctypes.POINTER(RequestStruct), _Bytes]),
    "korvelin_check": (ctypes.c_int, [ClientPointer, _KeyPointer]),
    "korvelin_read": (ctypes.c_int, [ClientPointer, _KeyPointer, ctypes.c_uint16, _Bytes,
                                     ctypes.c_size_t]),
    "korvelin_read_upper": (ctypes.c_int, [ClientPointer, _KeyPointer, ctypes.c_uint16, _Bytes,
                                           ctypes.c_size_t]),
    "korvelin_write": (ctypes.c_int, [ClientPointer, _KeyPointer, ctypes.c_uint16, _Bytes,
                                      ctypes.c_size_t]),
    "korvelin_write_upper": (ctypes.c_int, [ClientPointer, _KeyPointer, ctypes.c_uint16, _Bytes,
                                            ctypes.c_size_t]),
    "korvelin_compute": (ctypes.c_int, [ClientPointer, _KeyPointer, _Bytes, ctypes.c_size_t,
                                        ctypes.POINTER(ctypes.c_uint32)]),
    "korvelin_host_query": (ctypes.c_int, [ClientPointer, _KeyPointer, _Bytes]),
    "korvelin_host_check": (ctypes.c_int, [ClientPointer, _KeyPointer, _Bytes]),
    "korvelin_host_call": (ctypes.c_int, [ClientPointer, _KeyPointer, _Bytes, _Bytes,
                                          ctypes.c_size_t, _Bytes, ctypes.c_size_t]),
    "korvelin_host_compute": (ctypes.c_int, [ClientPointer, _KeyPointer, _Bytes, _Bytes]),
    "korvelin_last_cause": (ctypes.c_int, [ClientPointer, ctypes.POINTER(CauseStruct)]),
    "korvelin_request_problem": (ctypes.c_int, [ctypes.c_uint8, ctypes.c_uint32, ctypes.c_uint8,
                                                ctypes.c_uint16, ctypes.c_size_t, ctypes.c_char_p,
                                                ctypes.c_size_t]),
}
# Calls that an older library lacks; the package works without them.
_OPTIONAL = {"korvelin_last_cause", "korvelin_request_problem"}

# Room for korvelin_request_problem's reason, which is one short line.
_REASON_SIZE = 256


def _candidates() -> list[str]:
    override = os.environ.get(LIBRARY_ENV)
    if override:
        return [override]
    return [LIBRARY_NAME, _LOCAL_LIBRARY]


def _load() -> ctypes.CDLL:
    failures = []
    for candidate in _candidates():
        try:
            # use_errno: a system failure's errno is kept for the exception.
            # CDLL releases the GIL around every call, so threads sharing a
            # client run their requests concurrently, as in C.
            library = ctypes.CDLL(candidate, use_errno=True)
        except OSError as error:
            failures.append(str(error))  # names the file already
            continue
        for name, (restype, argtypes) in _SIGNATURES.items():
            if name in _OPTIONAL and not hasattr(library, name):
                continue
            function = getattr(library, name)
            function.restype = restype
            function.argtypes = argtypes
        return library
    tried = "; ".join(failures)
    raise ImportError(
        f"korvelin: cannot load the client library {LIBRARY_NAME} ({tried}). "
        "Install it with `apt install libkorvelin0` (the Debian package), or "
        "`cmake --install BUILD --component client` from the source tree "
        "(then run ldconfig), or set "
        f"{LIBRARY_ENV} to the path of the library file.",
        name=LIBRARY_NAME,
    )


lib = _load()


def strerror(code: int) -> str:
    """The library's one-line text for a result code."""
    text: bytes = lib.korvelin_strerror(code)
    return text.decode("utf-8", errors="replace")


def last_cause(handle: ClientPointer) -> tuple[str, str] | None:  # type: ignore[valid-type]
    """Why this thread's last request through `handle` was answered with
    20022, as (cause, text), when the daemon's status socket told."""
    if not hasattr(lib, "korvelin_last_cause"):
        return None
    cause = CauseStruct()
    if lib.korvelin_last_cause(handle, ctypes.byref(cause)) != OK or not cause.cause:
        return None
    return (cause.cause.decode("ascii", errors="replace"),
            cause.text.decode("utf-8", errors="replace"))


def request_problem(op_code: int, serial: int, model: int, addr: int,
                    length: int) -> str | None:
    """Why the daemon's checks would refuse operation `op_code` of `length`
    bytes at `addr` on the key (serial, model), as the library says; None
    when they would take it, or when the library is older than the call (its
    own calls still refuse such a request, without a reason)."""
    if not hasattr(lib, "korvelin_request_problem"):
        return None
    why = ctypes.create_string_buffer(_REASON_SIZE)
    if lib.korvelin_request_problem(op_code, serial, model, addr, length, why, len(why)) == OK:
        return None
    return why.value.decode("utf-8", errors="replace")


def version() -> str:
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    text: bytes = lib.korvelin_version()
    return text.decode("ascii")


def default_key_file() -> str:
    """The daemon's key file as the library was built."""
    text: bytes = lib.korvelin_default_key_file()
    return os.fsdecode(text)


def byte_array(data: bytes, size: int | None = None) -> ctypes.Array[ctypes.c_uint8]:
    """A C array holding `data`, zero-padded to `size` bytes when given."""
    length = len(data) if size is None else size
    array = (ctypes.c_uint8 * max(length, 1))()
    ctypes.memmove(array, data, len(data))
    return array
