package korvelin

import (
	"bytes"
	"context"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"os"
	"path/filepath"
	"sync"
	"testing"
)

// The conformance cases of client/conformance (its README gives the
// format): every call must send the case's request byte for byte and turn
// each reply datagram into the expected answer or error. The module sits in
// go/ of the project's sources; KORVELIN_CONFORMANCE_DIR names the cases'
// directory elsewhere.

type conformanceFile struct {
	Format int               `json:"format"`
	Kind   int               `json:"kind"`
	Key    string            `json:"key"`
	Cases  []conformanceCase `json:"cases"`
}

type conformanceCase struct {
	Name      string `json:"name"`
	Operation string `json:"operation"`
	Key       struct {
		Serial   uint32 `json:"serial"`
		Model    uint8  `json:"model"`
		Password uint32 `json:"password"`
		HostID   uint8  `json:"host_id"`
	} `json:"key"`
	Args struct {
		Addr      uint16 `json:"addr"`
		Length    int    `json:"length"`
		Data      string `json:"data"`
		Subcode   string `json:"subcode"`
		OutLength int    `json:"out_length"`
		Name      string `json:"name"`
		OpCode    uint8  `json:"op_code"`
		Head      string `json:"head"`
		Count     uint16 `json:"count"`
	} `json:"args"`
	Random  string `json:"random"`
	Request string `json:"request"`
	Replies []struct {
		Name     string `json:"name"`
		Datagram string `json:"datagram"`
		Expect   struct {
			Result *int    `json:"result"`
			Output string  `json:"output"`
			Answer *uint32 `json:"answer"`
			Error  string  `json:"error"`
			Code   int     `json:"code"`
		} `json:"expect"`
	} `json:"replies"`
}

var conformanceErrors = map[string]error{
	"no-key":       ErrNoKey,
	"unknown-kind": ErrUnknownKind,
	"bad-reply":    ErrReplyRefused,
}

func conformanceDir() string {
	if dir := os.Getenv("KORVELIN_CONFORMANCE_DIR"); dir != "" {
		return dir
	}
	return filepath.Join("..", "client", "conformance")
}

func loadConformance(t *testing.T, name string) conformanceFile {
	t.Helper()
	text, err := os.ReadFile(filepath.Join(conformanceDir(), name))
	if err != nil {
		t.Fatal(err)
	}
	var file conformanceFile
	if err := json.Unmarshal(text, &file); err != nil {
		t.Fatal(err)
	}
	if file.Format != 1 || len(file.Cases) == 0 {
		t.Fatalf("%s: format %d with %d cases", name, file.Format, len(file.Cases))
	}
	return file
}

func unhex(t *testing.T, text string) []byte {
	t.Helper()
	b, err := hex.DecodeString(text)
	if err != nil {
		t.Fatal(err)
	}
	return b
}

// call runs the case's operation and returns what it returns as bytes
// (Compute's answer as its 4 bytes, little-endian).
func call(t *testing.T, c *Client, cc *conformanceCase) ([]byte, error) {
	ctx := context.Background()
	key := Key{cc.Key.Serial, cc.Key.Model, cc.Key.Password, cc.Key.HostID}
	a := &cc.Args
	data := unhex(t, a.Data)
	switch cc.Operation {
	case "check":
		return []byte{}, c.Check(ctx, key)
	case "read":
		return c.Read(ctx, key, a.Addr, a.Length)
	case "read_upper":
		return c.ReadUpper(ctx, key, a.Addr, a.Length)
	case "write":
		return []byte{}, c.Write(ctx, key, a.Addr, data)
	case "write_upper":
		return []byte{}, c.WriteUpper(ctx, key, a.Addr, data)
	case "compute":
		answer, err := c.Compute(ctx, key, data)
		out := make([]byte, 4)
		binary.LittleEndian.PutUint32(out, answer)
		return out, err
	case "host_query":
		return c.HostQuery(ctx, key)
	case "host_check":
		return []byte{}, c.HostCheck(ctx, key, data)
	case "host_call":
		var subcode [2]byte
		copy(subcode[:], unhex(t, a.Subcode))
		return c.HostCall(ctx, key, subcode, data, a.OutLength)
	case "host_compute":
		return c.HostCompute(ctx, key, data)
	case "query":
		return c.Query(ctx, key, a.Name)
	case "run":
		var head [2]byte
		copy(head[:], unhex(t, a.Head))
		return c.Run(ctx, a.OpCode, key, RunArgs{Addr: a.Addr, Count: a.Count, Data: data, Head: head})
	}
	t.Fatalf("unknown operation %q", cc.Operation)
	return nil, nil
}

// TestConformance runs every case over the daemon's datagram socket and
// over its stream socket.
func TestConformance(t *testing.T) {
	for _, name := range []string{"plain.json", "envelope.json"} {
		file := loadConformance(t, name)
		for _, endpoint := range endpoints {
			for i := range file.Cases {
				cc := &file.Cases[i]
				t.Run(name+"/"+endpoint.name+"/"+cc.Name, func(t *testing.T) {
					runCase(t, &file, cc, endpoint.start, endpoint.stream)
				})
			}
		}
	}
}

// hasAForm tells whether a reply datagram has a form on the stream. A
// stream carries no lengths: of a longer reply the client takes the first
// 1024 bytes as the whole, and never reads the rest on its connection of
// one request.
func hasAForm(datagram []byte, stream bool) bool {
	return !stream || len(datagram) <= datagramSize
}

func runCase(t *testing.T, file *conformanceFile, cc *conformanceCase,
	start func(*testing.T, func([]byte) []byte) *fakeDaemon, stream bool) {
	var mu sync.Mutex
	var reply []byte
	daemon := start(t, func([]byte) []byte {
		mu.Lock()
		defer mu.Unlock()
		return reply
	})
	client, err := New(daemon.path)
	if err != nil {
		t.Fatal(err)
	}
	defer client.Close()
	if file.Key != "" {
		if err := client.UseEnvelopeKey(unhex(t, file.Key)); err != nil {
			t.Fatal(err)
		}
	}
	request := unhex(t, cc.Request)
	random := unhex(t, cc.Random)
	sent := 0
	for _, r := range cc.Replies {
		datagram := unhex(t, r.Datagram)
		if !hasAForm(datagram, stream) {
			continue
		}
		mu.Lock()
		reply = datagram
		mu.Unlock()
		client.random = bytes.NewReader(random)
		output, err := call(t, client, cc)

		sent++
		requests := daemon.Requests()
		if len(requests) != sent {
			t.Fatalf("%s: %d requests reached the daemon, not %d", r.Name, len(requests), sent)
		}
		if !bytes.Equal(requests[sent-1], request) {
			t.Errorf("%s: the request differs from the case's at byte %d", r.Name, firstDifference(requests[sent-1], request))
		}
		if r.Expect.Error != "" {
			var failure *Error
			if !errors.Is(err, conformanceErrors[r.Expect.Error]) || !errors.As(err, &failure) ||
				failure.Code != r.Expect.Code {
				t.Errorf("%s: got %v, want %s (%d)", r.Name, err, r.Expect.Error, r.Expect.Code)
			}
			continue
		}
		if err != nil {
			t.Errorf("%s: %v", r.Name, err)
			continue
		}
		if want := unhex(t, r.Expect.Output); !bytes.Equal(output, want) {
			t.Errorf("%s: output %x, want %x", r.Name, output, want)
		}
		if r.Expect.Answer != nil && binary.LittleEndian.Uint32(output) != *r.Expect.Answer {
			t.Errorf("%s: answer %d, want %d", r.Name, binary.LittleEndian.Uint32(output), *r.Expect.Answer)
		}
	}
}

func firstDifference(a, b []byte) int {
	for i := 0; i < len(a) && i < len(b); i++ {
		if a[i] != b[i] {
			return i
		}
	}
	if len(a) == len(b) {
		return -1
	}
	return min(len(a), len(b))
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}
