package korvelin

import (
	"context"
	"errors"
	"fmt"
)

// Result codes, the same as the C library's (korvelin.h; a unit test
// compares them). 0, 20022 and -1 come from the daemon; the others are the
// client's own failures. A call that succeeds returns nil, never CodeOK,
// and this client never fails with CodeNoMemory (the Go runtime ends the
// program instead); both are here so that every code of the C library has
// its name and text (StrError).
const (
	CodeOK          = 0
	CodeNoKey       = 20022
	CodeUnknownKind = -1
	CodeArgument    = -2
	CodeNoDaemon    = -3
	CodeTimeout     = -4
	CodePermission  = -5
	CodeSystem      = -6
	CodeNoMemory    = -7
	CodeKeyFile     = -8
	CodeBadReply    = -9
	CodeRandom      = -10
	CodeCrypto      = -11
)

// The errors that a caller may want to tell apart, for errors.Is. Every
// error that the client returns for a failed call is an *Error, which
// matches the one of these that belongs to its code.
var (
	// ErrNoKey (20022): the daemon answered, but no attached key with that
	// serial number and model carried out the operation. The key is absent,
	// refused the operation (a wrong password on a read, for example) or
	// failed, or, for an enciphered request, the daemon could not decipher it.
	ErrNoKey = errors.New(codeText(CodeNoKey))
	// ErrUnknownKind (-1): the daemon does not serve the request kind.
	ErrUnknownKind = errors.New(codeText(CodeUnknownKind))
	// ErrInvalidArgument (-2): an argument is out of range; nothing was sent.
	ErrInvalidArgument = errors.New(codeText(CodeArgument))
	// ErrDaemonNotRunning (-3): no daemon listens on the socket.
	ErrDaemonNotRunning = errors.New(codeText(CodeNoDaemon))
	// ErrTimeout (-4): no reply came within the client's timeout or before
	// the context's deadline.
	ErrTimeout = errors.New(codeText(CodeTimeout))
	// ErrPermission (-5): this user may not use the daemon's socket.
	ErrPermission = errors.New(codeText(CodePermission))
	// ErrKeyFile (-8): the envelope key file is missing, unreadable or
	// malformed.
	ErrKeyFile = errors.New(codeText(CodeKeyFile))
	// ErrReplyRefused (-9): a reply came that does not belong to the request
	// or fails authentication.
	ErrReplyRefused = errors.New(codeText(CodeBadReply))
	// ErrClosed: the client was closed.
	ErrClosed = errors.New("the korvelin client is closed")
)

var sentinels = map[int]error{
	CodeNoKey:       ErrNoKey,
	CodeUnknownKind: ErrUnknownKind,
	CodeArgument:    ErrInvalidArgument,
	CodeNoDaemon:    ErrDaemonNotRunning,
	CodeTimeout:     ErrTimeout,
	CodePermission:  ErrPermission,
	CodeKeyFile:     ErrKeyFile,
	CodeBadReply:    ErrReplyRefused,
}

// Error is a failed call: its result code, the operation and key it was
// for, and what caused it. Use errors.Is with the Err* values above, or
// errors.As to reach the fields.
type Error struct {
	// Code is the result code, as the C library would return it.
	Code int
	// Op names the operation ("read", "host_call", "query serial", ...);
	// empty for a call that runs none (settings).
	Op string
	// Key is the key that the operation named, or nil.
	Key *Key
	// Detail says which argument was wrong, for ErrInvalidArgument.
	Detail string
	// Err is the underlying cause, if any: a system error (syscall.Errno
	// inside), or the context's error when the context ended the call.
	Err error
	// Cause says why, for ErrNoKey, as the daemon's status socket tells it:
	// a stable identifier such as "no-key", "refused" or "envelope-failed"
	// (see the README); empty when the daemon did not tell (a daemon without
	// the status socket, or no matching failure).
	Cause string
	// CauseText is the daemon's sentence for Cause; the message shows it in
	// place of the code's text.
	CauseText string
}

func (e *Error) Error() string {
	text := codeText(e.Code)
	if e.Cause != "" {
		text = fmt.Sprintf("%s (%s)", e.CauseText, e.Cause)
	} else if e.Detail != "" {
		text = fmt.Sprintf("%s (%s)", e.Detail, text)
	}
	where := ""
	if e.Op != "" {
		where = e.Op
		if e.Key != nil {
			where += fmt.Sprintf(" on key %d model %d", e.Key.Serial, e.Key.Model)
		}
		where += ": "
	}
	message := fmt.Sprintf("%s%s [%d]", where, text, e.Code)
	if e.Err != nil {
		message += ": " + e.Err.Error()
	}
	return message
}

// Is reports whether target is the sentinel of the error's code. A call
// that its context cancelled is no timeout, although it carries the code.
func (e *Error) Is(target error) bool {
	sentinel, ok := sentinels[e.Code]
	if target == ErrTimeout && errors.Is(e.Err, context.Canceled) {
		return false
	}
	return ok && sentinel == target
}

// Unwrap gives the underlying cause (a system error or the context's).
func (e *Error) Unwrap() error { return e.Err }

// StrError gives the C library's one line of text for a result code.
func StrError(code int) string { return codeText(code) }

func codeText(code int) string {
	switch code {
	case CodeOK:
		return "success"
	case CodeNoKey:
		return "no attached key with this serial number and model carried out the operation"
	case CodeUnknownKind:
		return "the daemon does not serve this request kind"
	case CodeArgument:
		return "invalid argument"
	case CodeNoDaemon:
		return "the key service daemon is not running"
	case CodeTimeout:
		return "no reply from the daemon within the timeout"
	case CodePermission:
		return "permission denied on the daemon's socket"
	case CodeSystem:
		return "a system call failed"
	case CodeNoMemory:
		return "out of memory"
	case CodeKeyFile:
		return "envelope key file missing, unreadable or not 32 hex digits"
	case CodeBadReply:
		return "the reply does not belong to the request or failed authentication"
	case CodeRandom:
		return "the system's random source failed"
	case CodeCrypto:
		return "the cipher library failed"
	default:
		return "unknown result"
	}
}
