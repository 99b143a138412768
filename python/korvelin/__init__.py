"""Python binding of libkorvelin, the client library of the key service
daemon ziravudoz.

An application opens a Client, names a hardware key with a Key (serial
number, model, password, host identifier) and runs operations on it::

    import korvelin

    with korvelin.Client() as client:
        key = korvelin.Key(serial=900000, model=3)
        client.write(key, 16, b"\\x00\\x11\\x22")
        assert client.read(key, 16, 3) == b"\\x00\\x11\\x22"

The package loads the installed shared library ``libkorvelin.so.0`` through
ctypes (the environment variable KORVELIN_LIBRARY names another file), so
requests are built, enciphered and sent by the library itself.

Failures raise KorvelinError or one of its subclasses, each carrying the
library's result code (``code``) and text (``text``).
"""

from ._client import QUERIES, Client, Key
from ._errors import (DaemonNotRunning, InvalidArgument, KeyFileError, KorvelinError,
                      NoKeyError, ReplyRefused, Timeout, UnknownKind)
from ._native import (ENVELOPE_KEY_SIZE, LIBRARY_ENV, NO_KEY, OUTPUT_SIZE, strerror)

DEFAULT_SOCKET = "/var/run/korvelin/u.daemon"
"""The daemon's datagram socket, which every daemon has."""

STREAM_SOCKET = "/var/run/korvelin/u.stream"
"""The daemon's stream socket, which newer daemons have beside the datagram
socket."""

DAEMON_ENV = "KORVELIN_DAEMON"
"""The environment variable that names the daemon's socket for a Client
given none: when it is set and not empty, Client() uses that path; otherwise
STREAM_SOCKET when a socket is there; otherwise DEFAULT_SOCKET."""

__version__ = "0.1.0"

__all__ = [
    "Client",
    "DAEMON_ENV",
    "DEFAULT_SOCKET",
    "DaemonNotRunning",
    "ENVELOPE_KEY_SIZE",
    "InvalidArgument",
    "Key",
    "KeyFileError",
    "KorvelinError",
    "LIBRARY_ENV",
    "NO_KEY",
    "NoKeyError",
    "OUTPUT_SIZE",
    "QUERIES",
    "ReplyRefused",
    "STREAM_SOCKET",
    "Timeout",
    "UnknownKind",
    "strerror",
]
