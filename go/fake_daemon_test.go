package korvelin

import (
	"net"
	"path/filepath"
	"sync"
	"testing"
	"time"
)

// fakeDaemon stands in for the daemon on a socket in a temporary directory,
// its datagram socket or its stream socket: it records every request and
// answers it with what answer makes of it (nil: no answer), whatever its
// length.
type fakeDaemon struct {
	path        string
	conn        *net.UnixConn
	mu          sync.Mutex
	requests    [][]byte
	connections int
	done        chan struct{}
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

// startFakeStreamDaemon stands in for the daemon on its stream socket: it
// reads each request's 1024 bytes from a connection and writes what answer
// makes of it, piece bytes at a time with a pause between them (0: at
// once). A stream has no lengths, so an answer of any other size than 1024
// bytes ends the connection after it, the way a client can tell it short.
func startFakeStreamDaemon(t *testing.T, piece int, answer func(request []byte) []byte) *fakeDaemon {
	t.Helper()
	path := filepath.Join(t.TempDir(), "u.stream")
	listener, err := net.ListenUnix("unix", &net.UnixAddr{Name: path, Net: "unix"})
	if err != nil {
		t.Fatal(err)
	}
	d := &fakeDaemon{path: path, done: make(chan struct{})}
	var open sync.WaitGroup
	var mu sync.Mutex
	var conns []net.Conn
	go func() {
		defer close(d.done)
		for {
			conn, err := listener.Accept()
			if err != nil {
				return
			}
			d.mu.Lock()
			d.connections++
			d.mu.Unlock()
			mu.Lock()
			conns = append(conns, conn)
			mu.Unlock()
			open.Add(1)
			go func() {
				defer open.Done()
				defer conn.Close()
				d.serveConnection(conn, piece, answer)
			}()
		}
	}()
	t.Cleanup(func() {
		listener.Close()
		<-d.done
		mu.Lock()
		for _, conn := range conns {
			conn.Close()
		}
		mu.Unlock()
		open.Wait()
	})
	return d
}

func (d *fakeDaemon) serveConnection(conn net.Conn, piece int, answer func([]byte) []byte) {
	for {
		request := make([]byte, datagramSize)
		for got := 0; got < len(request); {
			end := len(request)
			if piece > 0 && got+piece < end {
				end = got + piece
			}
			n, err := conn.Read(request[got:end])
			if err != nil {
				return
			}
			got += n
		}
		d.mu.Lock()
		d.requests = append(d.requests, request)
		d.mu.Unlock()
		reply := answer(request)
		if reply == nil {
			continue
		}
		for sent := 0; sent < len(reply); {
			end := len(reply)
			if piece > 0 && sent+piece < end {
				end = sent + piece
			}
			n, err := conn.Write(reply[sent:end])
			if err != nil {
				return
			}
			sent += n
			if piece > 0 {
				time.Sleep(time.Millisecond)
			}
		}
		if len(reply) != datagramSize {
			return
		}
	}
}

// Connections gives the number of connections accepted on the stream
// socket.
func (d *fakeDaemon) Connections() int {
	d.mu.Lock()
	defer d.mu.Unlock()
	return d.connections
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
