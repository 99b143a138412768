package korvelin

import (
	"net"
	"path/filepath"
	"sync"
	"testing"
)

// fakeDaemon stands in for the daemon on a socket in a temporary directory:
// it records every request datagram and answers it with what answer makes
// of it (nil: no answer), whatever its length.
type fakeDaemon struct {
	path     string
	conn     *net.UnixConn
	mu       sync.Mutex
	requests [][]byte
	done     chan struct{}
}

func startFakeDaemon(t *testing.T, answer func(request []byte) []byte) *fakeDaemon {
	t.Helper()
	path := filepath.Join(t.TempDir(), "u.daemon")
	conn, err := net.ListenUnixgram("unixgram", &net.UnixAddr{Name: path, Net: "unixgram"})
	if err != nil {
		t.Fatal(err)
	}
	d := &fakeDaemon{path: path, conn: conn, done: make(chan struct{})}
	go d.serve(answer)
	t.Cleanup(func() {
		conn.Close()
		<-d.done
	})
	return d
}

func (d *fakeDaemon) serve(answer func([]byte) []byte) {
	defer close(d.done)
	buffer := make([]byte, 2048)
	for {
		n, sender, err := d.conn.ReadFromUnix(buffer)
		if err != nil {
			return
		}
		request := append([]byte(nil), buffer[:n]...)
		d.mu.Lock()
		d.requests = append(d.requests, request)
		d.mu.Unlock()
		if reply := answer(request); reply != nil && sender != nil {
			_, _ = d.conn.WriteToUnix(reply, sender)
		}
	}
}

func (d *fakeDaemon) Requests() [][]byte {
	d.mu.Lock()
	defer d.mu.Unlock()
	return append([][]byte(nil), d.requests...)
}

// startFakeStatus stands in for the daemon's status socket beside its
// request socket at daemonPath: every connection gets document and is
// closed, or, when document is nil, is held open without a word until the
// test ends (a daemon that hangs).
func startFakeStatus(t *testing.T, daemonPath string, document []byte) {
	t.Helper()
	listener, err := net.Listen("unix", filepath.Join(filepath.Dir(daemonPath), "status"))
	if err != nil {
		t.Fatal(err)
	}
	done := make(chan struct{})
	var held []net.Conn
	go func() {
		defer close(done)
		for {
			conn, err := listener.Accept()
			if err != nil {
				return
			}
			if document == nil {
				held = append(held, conn)
				continue
			}
			_, _ = conn.Write(document)
			conn.Close()
		}
	}()
	t.Cleanup(func() {
		listener.Close()
		<-done
		for _, conn := range held {
			conn.Close()
		}
	})
}
