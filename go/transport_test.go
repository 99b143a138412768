package korvelin

import (
	"bytes"
	"context"
	"encoding/binary"
	"encoding/json"
	"errors"
	"net"
	"os"
	"path/filepath"
	"strings"
	"sync/atomic"
	"testing"
	"time"
)

// endpoints starts a fake daemon on either of the daemon's sockets.
var endpoints = []struct {
	name   string
	stream bool
	start  func(*testing.T, func([]byte) []byte) *fakeDaemon
}{
	{"datagram", false, startFakeDaemon},
	{"stream", true, func(t *testing.T, answer func([]byte) []byte) *fakeDaemon {
		return startFakeStreamDaemon(t, 0, answer)
	}},
}

// plainAnswer answers a plain request as the daemon answers a success,
// with the bytes that output makes of the request at the start of the
// output area.
func plainAnswer(output func(request []byte) []byte) func([]byte) []byte {
	return func(request []byte) []byte {
		block := request[blockOffset:]
		mask := binary.LittleEndian.Uint32(block[8:]) + maskConstant
		reply := append([]byte(nil), request...)
		binary.LittleEndian.PutUint32(reply, 0)
		copy(reply[blockOffset+plainReplyOffset:], block[:3])
		area := reply[blockOffset+plainOutputOffset:]
		for i, b := range output(request) {
			area[i] = b ^ byte(mask>>(8*(i%4)))
		}
		return reply
	}
}

// countingBytes gives n bytes counting up from 1.
func countingBytes(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i + 1)
	}
	return b
}

// staleSocket leaves a socket file at path that nobody is bound to, as a
// daemon that was killed leaves it.
func staleSocket(t *testing.T, path, network string) string {
	t.Helper()
	if network == "unix" {
		listener, err := net.ListenUnix(network, &net.UnixAddr{Name: path, Net: network})
		if err != nil {
			t.Fatal(err)
		}
		listener.SetUnlinkOnClose(false)
		listener.Close()
		return path
	}
	conn, err := net.ListenUnixgram(network, &net.UnixAddr{Name: path, Net: network})
	if err != nil {
		t.Fatal(err)
	}
	conn.Close()
	return path
}

func TestTheConnectTellsWhichSocketIsThere(t *testing.T) {
	dir := t.TempDir()
	stream := startFakeStreamDaemon(t, 0, withResult(resultUnknown))
	datagram := startFakeDaemon(t, withResult(resultUnknown))
	file := filepath.Join(dir, "file")
	if err := os.WriteFile(file, []byte("not a socket\n"), 0o600); err != nil {
		t.Fatal(err)
	}
	cases := []struct {
		name    string
		path    string
		want    error
		reached *fakeDaemon
	}{
		{"stream socket", stream.path, ErrUnknownKind, stream},
		{"datagram socket", datagram.path, ErrUnknownKind, datagram},
		{"nothing there", filepath.Join(dir, "none"), ErrDaemonNotRunning, nil},
		{"no such directory", filepath.Join(dir, "none", "u.stream"), ErrDaemonNotRunning, nil},
		{"stream socket left behind", staleSocket(t, filepath.Join(dir, "old.stream"), "unix"), ErrDaemonNotRunning, nil},
		{"datagram socket left behind", staleSocket(t, filepath.Join(dir, "old.daemon"), "unixgram"), ErrDaemonNotRunning, nil},
		{"regular file", file, ErrDaemonNotRunning, nil},
	}
	for _, tc := range cases {
		before := 0
		if tc.reached != nil {
			before = len(tc.reached.Requests())
		}
		start := time.Now()
		err := newClient(t, tc.path).Check(context.Background(), testKey)
		if !errors.Is(err, tc.want) {
			t.Errorf("%s: got %v, want %v", tc.name, err, tc.want)
		}
		if took := time.Since(start); took > time.Second {
			t.Errorf("%s: took %v", tc.name, took)
		}
		if tc.reached != nil && len(tc.reached.Requests()) != before+1 {
			t.Errorf("%s: the request did not reach the daemon", tc.name)
		}
	}
}

// Every byte arrives whatever the pieces: the daemon reads and writes 7
// bytes at a time.
func TestStreamRequestsAndRepliesInPieces(t *testing.T) {
	daemon := startFakeStreamDaemon(t, 7, plainAnswer(func([]byte) []byte { return countingBytes(200) }))
	c := newClient(t, daemon.path)
	got, err := c.Read(context.Background(), testKey, 0, 200)
	if err != nil {
		t.Fatal(err)
	}
	if !bytes.Equal(got, countingBytes(200)) {
		t.Errorf("read %x", got)
	}
	if requests := daemon.Requests(); len(requests) != 1 || len(requests[0]) != datagramSize {
		t.Errorf("the daemon read %d requests", len(requests))
	}
}

func TestAStreamRepliesEndIsWaitedForWithinTheTimeout(t *testing.T) {
	whole := plainAnswer(func([]byte) []byte { return []byte{0xAB} })
	cases := []struct {
		name   string
		piece  int
		answer func([]byte) []byte
		want   error
	}{
		{"cut short", 0, func(r []byte) []byte { return whole(r)[:548] }, ErrReplyRefused},
		{"closed without a word", 0, func([]byte) []byte { return []byte{} }, ErrReplyRefused},
		{"silent", 0, func([]byte) []byte { return nil }, ErrTimeout},
		// A byte a millisecond: each piece comes in time, the whole does not.
		{"trickling", 1, whole, ErrTimeout},
		{"in pieces, in time", 256, whole, nil},
	}
	for _, tc := range cases {
		t.Run(strings.ReplaceAll(tc.name, " ", "_"), func(t *testing.T) {
			daemon := startFakeStreamDaemon(t, tc.piece, tc.answer)
			c := newClient(t, daemon.path)
			if err := c.SetTimeout(300 * time.Millisecond); err != nil {
				t.Fatal(err)
			}
			start := time.Now()
			_, err := c.Read(context.Background(), testKey, 0, 1)
			took := time.Since(start)
			if tc.want == nil && err != nil || tc.want != nil && !errors.Is(err, tc.want) {
				t.Errorf("got %v, want %v", err, tc.want)
			}
			if errors.Is(tc.want, ErrTimeout) && took < 300*time.Millisecond || took > time.Second {
				t.Errorf("took %v with a timeout of 300 ms", took)
			}
		})
	}
}

// Each request has a connection of its own, also when one of them timed
// out: its late reply goes to a connection that is closed.
func TestALateStreamReplyNeverAnswersTheNextRequest(t *testing.T) {
	var count int32
	daemon := startFakeStreamDaemon(t, 0, func(request []byte) []byte {
		n := byte(atomic.AddInt32(&count, 1))
		if n == 1 {
			time.Sleep(300 * time.Millisecond)
		}
		return plainAnswer(func([]byte) []byte { return []byte{n} })(request)
	})
	c := newClient(t, daemon.path)
	if err := c.SetTimeout(100 * time.Millisecond); err != nil {
		t.Fatal(err)
	}
	if _, err := c.Read(context.Background(), testKey, 0, 1); !errors.Is(err, ErrTimeout) {
		t.Fatalf("got %v", err)
	}
	if err := c.SetTimeout(2 * time.Second); err != nil {
		t.Fatal(err)
	}
	got, err := c.Read(context.Background(), testKey, 0, 1)
	if err != nil || got[0] != 2 {
		t.Errorf("got %x, %v", got, err)
	}
	if n := daemon.Connections(); n != 2 {
		t.Errorf("%d connections for 2 requests", n)
	}
}

func TestChooseSocket(t *testing.T) {
	dir := t.TempDir()
	stream := startFakeStreamDaemon(t, 0, withResult(0))
	stale := staleSocket(t, filepath.Join(dir, "stale.stream"), "unix")
	file := filepath.Join(dir, "file.stream")
	if err := os.WriteFile(file, nil, 0o600); err != nil {
		t.Fatal(err)
	}
	none := filepath.Join(dir, "none.stream")
	const forwarded = "/tmp/k.sock"
	cases := []struct {
		name, fromEnvironment, stream, want string
	}{
		{"environment first", forwarded, stream.path, forwarded},
		{"environment, no stream socket", forwarded, none, forwarded},
		{"stream socket", "", stream.path, stream.path},
		// What stat tells, not whether someone listens.
		{"a stream socket left behind", "", stale, stale},
		{"no stream socket", "", none, DefaultSocket},
		{"a file where the stream socket would be", "", file, DefaultSocket},
	}
	for _, tc := range cases {
		if got := chooseSocket(tc.fromEnvironment, tc.stream, DefaultSocket); got != tc.want {
			t.Errorf("%s: got %s, want %s", tc.name, got, tc.want)
		}
	}
}

func TestTheEnvironmentNamesTheSocketOfAClientGivenNone(t *testing.T) {
	stream := startFakeStreamDaemon(t, 0, withResult(resultUnknown))
	datagram := startFakeDaemon(t, withResult(resultUnknown))
	t.Setenv(DaemonEnv, stream.path)
	fromEnvironment := newClient(t, "")
	named := newClient(t, datagram.path)
	// The choice is made when the client is made.
	t.Setenv(DaemonEnv, "/nowhere/u.stream")
	ctx := context.Background()
	if err := fromEnvironment.Check(ctx, testKey); !errors.Is(err, ErrUnknownKind) {
		t.Errorf("from the environment: got %v", err)
	}
	if err := named.Check(ctx, testKey); !errors.Is(err, ErrUnknownKind) {
		t.Errorf("named: got %v", err)
	}
	if len(stream.Requests()) != 1 || len(datagram.Requests()) != 1 {
		t.Errorf("requests: %d on the stream, %d on the datagram socket", len(stream.Requests()), len(datagram.Requests()))
	}
	t.Setenv(DaemonEnv, "/"+strings.Repeat("s", 107))
	if _, err := New(""); !errors.Is(err, ErrInvalidArgument) {
		t.Errorf("too long: got %v", err)
	}
}

// The status socket is the one beside the socket that the client uses, the
// stream socket too.
func TestTheCauseOfA20022ComesFromBesideTheStreamSocket(t *testing.T) {
	daemon := startFakeStreamDaemon(t, 0, withResult(resultNoKey))
	document, err := json.Marshal(map[string]interface{}{
		"failures": []interface{}{statusEntry(0, int64(os.Getuid()), 16, 1, "no-key")},
	})
	if err != nil {
		t.Fatal(err)
	}
	startFakeStatus(t, daemon.path, document)
	err = newClient(t, daemon.path).Check(context.Background(), testKey)
	var failure *Error
	if !errors.As(err, &failure) || failure.Code != CodeNoKey || failure.Cause != "no-key" {
		t.Errorf("got %v", err)
	}
}
