"""The exceptions: one for each failure that a caller may want to tell
apart, all carrying the library's result code and text."""

from __future__ import annotations

import errno as errno_codes
import os
from typing import TYPE_CHECKING

from . import _native

if TYPE_CHECKING:
    from ._client import Key


class KorvelinError(Exception):
    """A call did not succeed.

    Attributes:
        code: the library's result code (20022, -1 or one of its own failures
            below -1).
        text: the library's text for the code.
        operation: the operation's name (``"read"``, ``"host_call"``, ...),
            or None for a call that runs none (opening, settings).
        key: the key that the operation named, or None.
        errno: for a system failure (code -6) and a key file that cannot be
            used (code -8), the system's error number; otherwise None.
        cause: for 20022, why, as the daemon's status socket tells it: a
            stable identifier such as ``"no-key"``, ``"refused"`` or
            ``"envelope-failed"`` (see the README); None when the daemon
            did not tell (an older daemon, or no matching failure).
        cause_text: the daemon's sentence for the cause, or None. The
            message (str()) carries it in place of the result's text.
    """

    def __init__(self, code: int, operation: str | None = None, key: Key | None = None,
                 detail: str | None = None, errno: int | None = None,
                 cause: str | None = None, cause_text: str | None = None) -> None:
        self.code = code
        self.text = _native.strerror(code)
        self.operation = operation
        self.key = key
        self.errno = errno
        self.detail = detail
        self.cause = cause
        self.cause_text = cause_text
        super().__init__(self._message())

    def _message(self) -> str:
        parts = []
        if self.operation is not None:
            where = self.operation
            if self.key is not None:
                where += f" on key {self.key.serial} model {self.key.model}"
            parts.append(where + ": ")
        if self.cause is not None:
            parts.append(f"{self.cause_text} ({self.cause})")
        else:
            parts.append(self.text if self.detail is None else f"{self.detail} ({self.text})")
        parts.append(f" [{self.code}]")
        if self.errno is not None:
            parts.append(f" (errno {self.errno})")
        return "".join(parts)

    def __reduce__(self) -> tuple[object, ...]:
        return (type(self), (self.code, self.operation, self.key, self.detail, self.errno,
                             self.cause, self.cause_text))


class NoKeyError(KorvelinError):
    """20022: the daemon answered, but no attached key with that serial
    number and model carried out the operation. The key is absent, refused the
    operation (a wrong password on a read, for example) or failed, or, for an
    enciphered request, the daemon could not decipher it. ``cause`` tells
    which, when the daemon says so."""


class UnknownKind(KorvelinError):
    """-1: the daemon does not serve the request kind."""


class InvalidArgument(KorvelinError, ValueError):
    """-2: an argument is out of range; nothing was sent."""


class DaemonNotRunning(KorvelinError):
    """-3: no daemon listens on the socket."""


class Timeout(KorvelinError):
    """-4: no reply came within the client's timeout."""


class KeyFileError(KorvelinError):
    """-8: the envelope key file is missing, unreadable or malformed.

    Attributes (beyond KorvelinError's):
        path: the key file's path.
        errno: why: ``errno.ENOENT`` no such file, ``errno.EACCES``
            permission denied (run as root or join the group korvelin),
            ``errno.EINVAL`` contents that are not 32 hex digits.
    """

    def __init__(self, code: int, operation: str | None = None, key: Key | None = None,
                 detail: str | None = None, errno: int | None = None,
                 path: str | None = None) -> None:
        self.path = path
        if detail is None and path is not None:
            detail = key_file_problem(path, errno)
        super().__init__(code, operation, key, detail, errno)

    def __reduce__(self) -> tuple[object, ...]:
        return (type(self), (self.code, self.operation, self.key, self.detail, self.errno,
                             self.path))


def key_file_problem(path: str, number: int | None) -> str:
    """What is wrong with the key file at `path`, and what to do about it."""
    where = f"envelope key file {path}: "
    if number in (errno_codes.ENOENT, errno_codes.ENOTDIR):
        named = "" if path == _native.default_key_file() else f" --key-file {path}"
        return where + f"no such file; make one with 'kvctl keyfile new --group korvelin{named}'"
    if number in (errno_codes.EACCES, errno_codes.EPERM):
        return where + "permission denied; run as root or join the group korvelin"
    if number == errno_codes.EINVAL:
        return where + "bad contents: not 32 hex digits and an optional line end"
    return where + (os.strerror(number) if number else "cannot be used")


class ReplyRefused(KorvelinError):
    """-9: a reply came that does not belong to the request or fails
    authentication."""


_BY_CODE: dict[int, type[KorvelinError]] = {
    _native.NO_KEY: NoKeyError,
    _native.REFUSED: UnknownKind,
    _native.E_ARGUMENT: InvalidArgument,
    _native.E_NO_DAEMON: DaemonNotRunning,
    _native.E_TIMEOUT: Timeout,
    _native.E_KEY_FILE: KeyFileError,
    _native.E_BAD_REPLY: ReplyRefused,
}


def error_for(code: int, operation: str | None = None, key: Key | None = None,
              errno: int | None = None, key_file: str | None = None,
              timeout: float | None = None,
              cause: tuple[str, str] | None = None) -> KorvelinError:
    """The exception for a result code other than 0; `key_file` is the key
    file in use, `timeout` the client's timeout in seconds, `cause` the
    (identifier, text) of a 20022 when known."""
    if code == _native.E_KEY_FILE:
        return KeyFileError(code, operation, key, errno=errno, path=key_file)
    if code == _native.E_TIMEOUT and timeout is not None:
        return Timeout(code, operation, key, detail=(
            f"no reply from the daemon within the timeout of {timeout:g} s "
            "(Client(timeout=...) or client.timeout waits longer)"))
    cls = _BY_CODE.get(code, KorvelinError)
    return cls(code, operation, key, errno=errno if code == _native.E_SYSTEM else None,
               cause=None if cause is None else cause[0],
               cause_text=None if cause is None else cause[1])


def invalid(detail: str, operation: str | None = None, key: Key | None = None) -> InvalidArgument:
    """An argument that the library would refuse, caught before the call."""
    return InvalidArgument(_native.E_ARGUMENT, operation, key, detail=detail)
