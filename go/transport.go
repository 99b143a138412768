package korvelin

import (
	"context"
	"errors"
	"io"
	"net"
	"os"
	"syscall"
	"time"
)

// fullQueueNap is how long the client waits before connecting again while
// the daemon's listen queue is full: no event tells when it has room.
const fullQueueNap = 2 * time.Millisecond

// exchange sends one request to the daemon's socket, its stream socket or
// its datagram socket, and waits for one reply, until deadline (zero: no
// limit) or the end of ctx.
//
// Every exchange has a socket of its own, as the C library's has. It first
// connects a stream socket: when that succeeds the daemon's socket is its
// stream socket, and the connection carries the request's 1024 bytes and
// the reply's 1024 bytes, in as many pieces as the kernel likes. When the
// kernel refuses it as the wrong type the socket is a datagram socket, and
// the exchange's socket is bound to an abstract address that the kernel
// chooses (the daemon answers to the sender's address, and an autobound one
// is short enough for any daemon) and connected to the daemon's socket, so
// that the kernel delivers nothing from any other sender and a late reply
// can never reach a later request. The reply may have any length (over the
// stream: fewer bytes when the daemon ended the connection early); the
// caller checks it.
func exchange(ctx context.Context, socketPath string, body []byte, deadline time.Time) ([]byte, int, error) {
	conn, stream, err := dial(ctx, socketPath, deadline)
	if err != nil {
		return nil, ioCode(ctx, err), ioCause(ctx, err)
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
	if stream && len(body) < datagramSize {
		// The daemon reads exactly 1024 bytes per request.
		body = append(append([]byte(nil), body...), make([]byte, datagramSize-len(body))...)
		defer wipe(body)
	}
	// Write sends all of it or fails, however few bytes each system call
	// takes.
	if _, err := conn.Write(body); err != nil {
		return nil, ioCode(ctx, err), ioCause(ctx, err)
	}
	if stream {
		reply := make([]byte, datagramSize)
		n, err := io.ReadFull(conn, reply)
		if err == io.EOF || err == io.ErrUnexpectedEOF {
			return reply[:n], 0, nil
		}
		if err != nil {
			return nil, ioCode(ctx, err), ioCause(ctx, err)
		}
		return reply, 0, nil
	}
	// One byte more than a reply may have, so that a longer one shows.
	reply := make([]byte, datagramSize+1)
	n, err := conn.Read(reply)
	if err != nil {
		return nil, ioCode(ctx, err), ioCause(ctx, err)
	}
	return reply[:n], 0, nil
}

// errFullQueue: the daemon's listen queue stayed full until the deadline.
var errFullQueue = os.ErrDeadlineExceeded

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

// ioCode: a connect, send or receive that ended at the deadline (the
// client's, the context's, or the context's cancellation) is a timeout;
// the daemon's socket going away while sending means no daemon.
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

// dial makes the exchange's socket, connected to the daemon's: a stream
// connection (true) when the daemon's socket is a stream socket, otherwise
// a datagram socket.
func dial(ctx context.Context, socketPath string, deadline time.Time) (*net.UnixConn, bool, error) {
	conn, err := dialStream(ctx, socketPath, deadline)
	if errors.Is(err, syscall.EPROTOTYPE) {
		conn, err = dialDatagram(socketPath)
		return conn, false, err
	}
	return conn, true, err
}

// dialStream connects a stream socket without blocking; a full listen
// queue is tried again until deadline or the end of ctx.
func dialStream(ctx context.Context, socketPath string, deadline time.Time) (*net.UnixConn, error) {
	fd, err := syscall.Socket(syscall.AF_UNIX, syscall.SOCK_STREAM|syscall.SOCK_CLOEXEC|syscall.SOCK_NONBLOCK, 0)
	if err != nil {
		return nil, os.NewSyscallError("socket", err)
	}
	file := os.NewFile(uintptr(fd), "korvelin")
	defer file.Close()
	for {
		err := syscall.Connect(fd, &syscall.SockaddrUnix{Name: socketPath})
		if err == nil {
			break
		}
		if err == syscall.EINTR {
			continue
		}
		if err != syscall.EAGAIN {
			return nil, os.NewSyscallError("connect", err)
		}
		if !deadline.IsZero() && !time.Now().Before(deadline) {
			return nil, errFullQueue
		}
		select {
		case <-ctx.Done():
			return nil, ctx.Err()
		case <-time.After(fullQueueNap):
		}
	}
	return fileConn(file)
}

// dialDatagram makes the datagram exchange's socket: bound with nothing but
// the address family, which asks the kernel for a unique abstract address
// (the net package would leave a datagram socket with an empty local name
// unbound, and the daemon could not answer it), then connected to the
// daemon's.
func dialDatagram(socketPath string) (*net.UnixConn, error) {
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
	return fileConn(file)
}

// fileConn: FileConn takes a duplicate, which the runtime's poller then
// serves (deadlines included).
func fileConn(file *os.File) (*net.UnixConn, error) {
	conn, err := net.FileConn(file)
	if err != nil {
		return nil, err
	}
	return conn.(*net.UnixConn), nil
}
