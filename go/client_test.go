package korvelin

import (
	"context"
	"encoding/binary"
	"encoding/json"
	"errors"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"
)

var testKey = Key{Serial: 900000, Model: 3, Password: 0xA1B2C3D4, HostID: 0x5E}

// withResult answers with result and the request block unchanged, as the
// daemon answers a request that fails.
func withResult(result int32) func([]byte) []byte {
	return func(request []byte) []byte {
		reply := append([]byte(nil), request...)
		binary.LittleEndian.PutUint32(reply, uint32(result))
		return reply
	}
}

func newClient(t *testing.T, socket string) *Client {
	t.Helper()
	c, err := New(socket)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { c.Close() })
	return c
}

func TestErrorsCarryCodeOperationAndKey(t *testing.T) {
	daemon := startFakeDaemon(t, withResult(CodeNoKey))
	c := newClient(t, daemon.path)
	_, err := c.Read(context.Background(), testKey, 3, 4)
	var failure *Error
	if !errors.Is(err, ErrNoKey) || errors.Is(err, ErrUnknownKind) || !errors.As(err, &failure) {
		t.Fatalf("got %v", err)
	}
	if failure.Code != 20022 || failure.Op != "read" || *failure.Key != testKey {
		t.Errorf("got %+v", failure)
	}
	want := "read on key 900000 model 3: " + StrError(20022) + " [20022]"
	if err.Error() != want {
		t.Errorf("got %q, want %q", err, want)
	}
	// No status socket beside the daemon's: no cause.
	if failure.Cause != "" || failure.CauseText != "" {
		t.Errorf("cause without a status socket: %+v", failure)
	}
}

// statusEntry is one failure of the status document, as the daemon writes
// it; fields set to nil are left out.
func statusEntry(ago float64, uid int64, kind, op interface{}, cause string) map[string]interface{} {
	entry := map[string]interface{}{
		"time_unix": float64(time.Now().UnixNano())/1e9 - ago, "uid": uid, "kind": kind,
		"serial": 900000, "model": 3, "op": op, "stage": 3, "cause": cause, "text": "text of " + cause,
	}
	if op == nil {
		delete(entry, "serial")
		delete(entry, "model")
		delete(entry, "op")
	}
	return entry
}

func TestNoKeyCause(t *testing.T) {
	me := int64(os.Getuid())
	const read = 2
	// Short names: each subtest's temporary directory holds the sockets, whose
	// paths must fit sun_path.
	// "own" documents hold the connecting user's failures under the uid the
	// daemon saw (over an ssh forward the login's): any uid is ours there.
	cases := []struct {
		name     string
		of       string
		failures []map[string]interface{}
		want     string
	}{
		{"newest", "all", []map[string]interface{}{
			statusEntry(0.2, me, 16, read, "no-key"), statusEntry(0.1, me, 16, 1, "open-failed"),
			statusEntry(0.1, me, 16, read, "refused"), statusEntry(0.1, me+1, 16, read, "link-failed"),
		}, "refused"},
		{"unidentified", "own", []map[string]interface{}{statusEntry(0, me, 16, nil, "envelope-failed")}, "envelope-failed"},
		{"too old", "own", []map[string]interface{}{statusEntry(3, me, 16, read, "refused")}, ""},
		{"other user", "all", []map[string]interface{}{statusEntry(0, me+1, 16, read, "refused")}, ""},
		{"the login", "own", []map[string]interface{}{statusEntry(0, me+1, 16, read, "refused")}, "refused"},
		{"other kind", "own", []map[string]interface{}{statusEntry(0, me, 17, read, "refused")}, ""},
		{"other op", "own", []map[string]interface{}{statusEntry(0, me, 16, 1, "refused")}, ""},
		{"kind string", "own", []map[string]interface{}{statusEntry(0, me, "16", read, "refused")}, ""},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			daemon := startFakeDaemon(t, withResult(CodeNoKey))
			document, err := json.Marshal(map[string]interface{}{"version": "0.1.0", "failures_of": tc.of, "failures": tc.failures})
			if err != nil {
				t.Fatal(err)
			}
			startFakeStatus(t, daemon.path, document)
			_, err = newClient(t, daemon.path).Read(context.Background(), testKey, 3, 4)
			var failure *Error
			if !errors.As(err, &failure) || !errors.Is(err, ErrNoKey) {
				t.Fatalf("got %v", err)
			}
			if failure.Cause != tc.want {
				t.Errorf("cause %q, want %q", failure.Cause, tc.want)
			}
			want := "read on key 900000 model 3: " + StrError(20022) + " [20022]"
			if tc.want != "" {
				want = "read on key 900000 model 3: text of " + tc.want + " (" + tc.want + ") [20022]"
			}
			if err.Error() != want || (failure.CauseText == "") != (tc.want == "") {
				t.Errorf("got %q (text %q), want %q", err, failure.CauseText, want)
			}
		})
	}
}

func TestAStatusSocketThatDoesNotAnswerCostsAtMostASecond(t *testing.T) {
	for _, document := range [][]byte{nil, []byte("{\"failures\": [")} {
		daemon := startFakeDaemon(t, withResult(CodeNoKey))
		startFakeStatus(t, daemon.path, document)
		start := time.Now()
		err := newClient(t, daemon.path).Check(context.Background(), testKey)
		var failure *Error
		if !errors.As(err, &failure) || failure.Code != CodeNoKey || failure.Cause != "" {
			t.Errorf("document %q: got %v", document, err)
		}
		if took := time.Since(start); took > 1500*time.Millisecond {
			t.Errorf("document %q: the call took %v", document, took)
		}
	}
}

func TestNoDaemonAndNoReply(t *testing.T) {
	ctx := context.Background()
	c := newClient(t, filepath.Join(t.TempDir(), "nothing"))
	if err := c.Check(ctx, testKey); !errors.Is(err, ErrDaemonNotRunning) || !errors.Is(err, syscall.ENOENT) {
		t.Errorf("no socket: got %v", err)
	}

	silent := startFakeDaemon(t, func([]byte) []byte { return nil })
	c = newClient(t, silent.path)
	if err := c.SetTimeout(100 * time.Millisecond); err != nil {
		t.Fatal(err)
	}
	start := time.Now()
	if _, err := c.Compute(ctx, testKey, []byte{1}); !errors.Is(err, ErrTimeout) {
		t.Errorf("no reply: got %v", err)
	}
	if waited := time.Since(start); waited < 100*time.Millisecond || waited > 2*time.Second {
		t.Errorf("waited %v for a 100 ms timeout", waited)
	}
}

func TestTheContextEndsTheCall(t *testing.T) {
	for _, endpoint := range endpoints {
		t.Run(endpoint.name, func(t *testing.T) {
			silent := endpoint.start(t, func([]byte) []byte { return nil })
			c := newClient(t, silent.path)
			if err := c.SetTimeout(NoTimeout); err != nil {
				t.Fatal(err)
			}

			ctx, cancel := context.WithTimeout(context.Background(), 100*time.Millisecond)
			defer cancel()
			err := c.Check(ctx, testKey)
			if !errors.Is(err, ErrTimeout) || !errors.Is(err, context.DeadlineExceeded) {
				t.Errorf("deadline: got %v", err)
			}

			ctx, cancel = context.WithCancel(context.Background())
			time.AfterFunc(100*time.Millisecond, cancel)
			err = c.Check(ctx, testKey)
			if !errors.Is(err, context.Canceled) || errors.Is(err, ErrTimeout) {
				t.Errorf("cancelled: got %v", err)
			}
			// A context that has ended sends nothing.
			before := len(silent.Requests())
			if err := c.Check(ctx, testKey); !errors.Is(err, context.Canceled) {
				t.Errorf("cancelled before: got %v", err)
			}
			if len(silent.Requests()) != before {
				t.Error("a request went out on an ended context")
			}
		})
	}
}

func TestArgumentsOutOfRangeAreRefusedBeforeSending(t *testing.T) {
	daemon := startFakeDaemon(t, withResult(0))
	c := newClient(t, daemon.path)
	ctx := context.Background()
	bad := map[string]error{}
	_, bad["read 0"] = c.Read(ctx, testKey, 0, 0)
	_, bad["read 256"] = c.ReadUpper(ctx, testKey, 0, 256)
	bad["write 0"] = c.Write(ctx, testKey, 0, nil)
	bad["write 257"] = c.WriteUpper(ctx, testKey, 0, make([]byte, 257))
	_, bad["compute 65"] = c.Compute(ctx, testKey, make([]byte, 65))
	bad["host_check 15"] = c.HostCheck(ctx, testKey, make([]byte, 15))
	_, bad["host_call 253 in"] = c.HostCall(ctx, testKey, [2]byte{}, make([]byte, 253), 0)
	_, bad["host_call 253 out"] = c.HostCall(ctx, testKey, [2]byte{}, nil, 253)
	_, bad["host_compute 17"] = c.HostCompute(ctx, testKey, make([]byte, 17))
	_, bad["query"] = c.Query(ctx, testKey, "colour")
	_, bad["run 257"] = c.Run(ctx, 1, testKey, RunArgs{Data: make([]byte, 257)})
	bad["model 16"] = c.Check(ctx, Key{Serial: 1, Model: 16})
	bad["envelope key 15"] = c.UseEnvelopeKey(make([]byte, 15))
	bad["timeout 0"] = c.SetTimeout(0)
	for name, err := range bad {
		if !errors.Is(err, ErrInvalidArgument) {
			t.Errorf("%s: got %v", name, err)
		}
	}
	if n := len(daemon.Requests()); n != 0 {
		t.Errorf("%d requests went out", n)
	}
	if _, err := New(strings.Repeat("x", 108)); !errors.Is(err, ErrInvalidArgument) {
		t.Errorf("long socket path: got %v", err)
	}
}

func TestKeyFiles(t *testing.T) {
	dir := t.TempDir()
	write := func(name, text string) string {
		path := filepath.Join(dir, name)
		if err := os.WriteFile(path, []byte(text), 0o600); err != nil {
			t.Fatal(err)
		}
		return path
	}
	const hexKey = "2b7e151628aed2a6abf7158809cf4f3c"
	c := newClient(t, filepath.Join(dir, "nothing"))
	for _, good := range []string{hexKey, hexKey + "\n", strings.ToUpper(hexKey) + "\r\n"} {
		if err := c.UseKeyFile(write("good", good)); err != nil || !c.Enciphered() {
			t.Errorf("%q: %v", good, err)
		}
	}
	if err := c.UsePlain(); err != nil || c.Enciphered() {
		t.Fatal(err)
	}
	for _, bad := range []string{"", hexKey[:31], hexKey + "0", hexKey + "\n\n", hexKey + " ", "x" + hexKey[1:], hexKey + "\r"} {
		if err := c.UseKeyFile(write("bad", bad)); !errors.Is(err, ErrKeyFile) || c.Enciphered() {
			t.Errorf("%q: got %v", bad, err)
		}
	}
	if err := c.UseKeyFile(filepath.Join(dir, "missing")); !errors.Is(err, ErrKeyFile) {
		t.Errorf("missing: got %v", err)
	}
	// A FIFO in the key file's place does not hold the caller up.
	fifo := filepath.Join(dir, "fifo")
	if err := syscall.Mkfifo(fifo, 0o600); err != nil {
		t.Fatal(err)
	}
	if err := c.UseKeyFile(fifo); !errors.Is(err, ErrKeyFile) {
		t.Errorf("fifo: got %v", err)
	}

	// The file is read again for every request: once it is gone, requests
	// fail with ErrKeyFile and send nothing.
	daemon := startFakeDaemon(t, withResult(0))
	c = newClient(t, daemon.path)
	path := write("key", hexKey)
	if err := c.UseKeyFile(path); err != nil {
		t.Fatal(err)
	}
	if err := os.Remove(path); err != nil {
		t.Fatal(err)
	}
	if err := c.Check(context.Background(), testKey); !errors.Is(err, ErrKeyFile) {
		t.Errorf("removed: got %v", err)
	}
	if n := len(daemon.Requests()); n != 0 {
		t.Errorf("%d requests went out", n)
	}
}

func TestAClosedClientRefusesCalls(t *testing.T) {
	daemon := startFakeDaemon(t, withResult(0))
	c := newClient(t, daemon.path)
	c.Close()
	if err := c.Check(context.Background(), testKey); !errors.Is(err, ErrClosed) {
		t.Errorf("got %v", err)
	}
	if err := c.UsePlain(); !errors.Is(err, ErrClosed) {
		t.Errorf("got %v", err)
	}
}

// Goroutines sharing one client each get the reply to their own request,
// over either socket: the fake key answers a read with its address (in the
// upper window, which the addresses fit).
func TestGoroutinesShareAClient(t *testing.T) {
	for _, endpoint := range endpoints {
		t.Run(endpoint.name, func(t *testing.T) {
			var served sync.WaitGroup
			daemon := endpoint.start(t, func(request []byte) []byte {
				block := request[blockOffset:]
				mask := binary.LittleEndian.Uint32(block[8:]) + maskConstant
				addr := binary.LittleEndian.Uint16(block[12:]) ^ uint16(mask)
				reply := append([]byte(nil), request...)
				binary.LittleEndian.PutUint32(reply, 0)
				copy(reply[blockOffset+plainReplyOffset:], block[:3])
				out := reply[blockOffset+plainOutputOffset:]
				for i := 0; i < 4; i++ {
					out[i] = byte(addr>>(8*(i%2))) ^ byte(mask>>(8*i))
				}
				return reply
			})
			c := newClient(t, daemon.path)
			errs := make(chan error, 16)
			for g := 0; g < 16; g++ {
				served.Add(1)
				go func(g int) {
					defer served.Done()
					for i := 0; i < 20; i++ {
						addr := uint16(g*100 + i)
						got, err := c.ReadUpper(context.Background(), testKey, addr, 2)
						if err != nil || binary.LittleEndian.Uint16(got) != addr {
							errs <- &Error{Code: CodeBadReply, Op: "read", Err: err}
							return
						}
					}
				}(g)
			}
			served.Wait()
			close(errs)
			for err := range errs {
				t.Error(err)
			}
			if n := len(daemon.Requests()); n != 16*20 {
				t.Errorf("%d requests", n)
			}
		})
	}
}
