package korvelin

import (
	"context"
	"errors"
	"net"
	"os"
	"syscall"
	"time"
)

// exchange sends one request datagram to the daemon's socket and waits for
// one reply, until deadline (zero: no limit) or the end of ctx.
//
// Every exchange has a socket of its own, as the C library's has: bound to
// an abstract address that the kernel chooses (the daemon answers to the
// sender's address, and an autobound one is short enough for any daemon)
// and connected to the daemon's socket, so that the kernel delivers nothing
// from any other sender and a late reply can never reach a later request.
// The reply may have any length; the caller checks it.
func exchange(ctx context.Context, socketPath string, body []byte, deadline time.Time) ([]byte, int, error) {
	conn, err := dial(socketPath)
	if err != nil {
		return nil, dialCode(err), err
	}
	defer conn.Close()
	if ctx.Done() != nil {
		done := make(chan struct{})
		defer close(done)
		go func() {
			select {
			case <-ctx.Done():
				// Wakes the exchange at once; it then reports ctx.Err().
				_ = conn.SetDeadline(time.Unix(1, 0))
			case <-done:
			}
		}()
	}
	if err := conn.SetDeadline(deadline); err != nil {
		return nil, CodeSystem, err
	}
	if _, err := conn.Write(body); err != nil {
		return nil, ioCode(ctx, err), ioCause(ctx, err)
	}
	// One byte more than a reply may have, so that a longer one shows.
	reply := make([]byte, datagramSize+1)
	n, err := conn.Read(reply)
	if err != nil {
		return nil, ioCode(ctx, err), ioCause(ctx, err)
	}
	return reply[:n], 0, nil
}

func dialCode(err error) int {
	switch {
	case errors.Is(err, syscall.ENOENT), errors.Is(err, syscall.ENOTDIR),
		errors.Is(err, syscall.ECONNREFUSED):
		return CodeNoDaemon
	case errors.Is(err, syscall.EACCES), errors.Is(err, syscall.EPERM):
		return CodePermission
	default:
		return CodeSystem
	}
}

// ioCode: a send or receive that ended at the deadline (the client's, the
// context's, or the context's cancellation) is a timeout; the daemon's
// socket going away while sending means no daemon.
func ioCode(ctx context.Context, err error) int {
	if ctx.Err() != nil || errors.Is(err, os.ErrDeadlineExceeded) {
		return CodeTimeout
	}
	return dialCode(err)
}

// ioCause: the context's error when the context ended the exchange, so that
// errors.Is(err, context.Canceled) holds; the system's error otherwise.
func ioCause(ctx context.Context, err error) error {
	if ctx.Err() != nil {
		return ctx.Err()
	}
	if errors.Is(err, os.ErrDeadlineExceeded) {
		// The socket's deadline may pass a moment before the context's
		// timer marks the context as done.
		if d, ok := ctx.Deadline(); ok && !time.Now().Before(d) {
			return context.DeadlineExceeded
		}
		return nil
	}
	return err
}

// dial makes the exchange's socket: bound with nothing but the address
// family, which asks the kernel for a unique abstract address (the net
// package would leave a datagram socket with an empty local name unbound,
// and the daemon could not answer it), then connected to the daemon's.
func dial(socketPath string) (*net.UnixConn, error) {
	fd, err := syscall.Socket(syscall.AF_UNIX, syscall.SOCK_DGRAM|syscall.SOCK_CLOEXEC|syscall.SOCK_NONBLOCK, 0)
	if err != nil {
		return nil, os.NewSyscallError("socket", err)
	}
	file := os.NewFile(uintptr(fd), "korvelin")
	defer file.Close()
	if err := syscall.Bind(fd, &syscall.SockaddrUnix{}); err != nil {
		return nil, os.NewSyscallError("bind", err)
	}
	if err := syscall.Connect(fd, &syscall.SockaddrUnix{Name: socketPath}); err != nil {
		return nil, os.NewSyscallError("connect", err)
	}
	// FileConn takes a duplicate, which the runtime's poller then serves
	// (deadlines included).
	conn, err := net.FileConn(file)
	if err != nil {
		return nil, err
	}
	return conn.(*net.UnixConn), nil
}
