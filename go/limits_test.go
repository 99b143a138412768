package korvelin

import (
	"context"
	"errors"
	"strings"
	"testing"
)

// Each bound of the daemon's checks from both sides: the value just outside
// is refused before sending, with ErrInvalidArgument naming the bound; the
// value at the bound is sent (and the fake daemon answers 20022).
func TestLimitsRefuseBeforeSending(t *testing.T) {
	daemon := startFakeDaemon(t, withResult(CodeNoKey))
	c := newClient(t, daemon.path)
	ctx := context.Background()
	restricted := Key{Serial: lastRestrictedSerial, Model: 2}
	unrestricted := Key{Serial: lastRestrictedSerial + 1, Model: 2}
	read := func(key Key, addr uint16, length int) func() error {
		return func() error { _, err := c.Read(ctx, key, addr, length); return err }
	}
	readUpper := func(key Key, addr uint16, length int) func() error {
		return func() error { _, err := c.ReadUpper(ctx, key, addr, length); return err }
	}
	write := func(key Key, addr uint16, length int) func() error {
		return func() error { return c.Write(ctx, key, addr, make([]byte, length)) }
	}
	writeUpper := func(key Key, addr uint16, length int) func() error {
		return func() error { return c.WriteUpper(ctx, key, addr, make([]byte, length)) }
	}
	compute := func(length int) func() error {
		return func() error { _, err := c.Compute(ctx, testKey, make([]byte, length)); return err }
	}
	hostCall := func(in, out int) func() error {
		return func() error { _, err := c.HostCall(ctx, testKey, [2]byte{1, 0}, make([]byte, in), out); return err }
	}
	hostCompute := func(length int) func() error {
		return func() error { _, err := c.HostCompute(ctx, testKey, make([]byte, length)); return err }
	}
	const (
		freeCells = "addr + length must not exceed 200 (the key's free cells)"
		cells     = "the range must end within cells 0..199 or lie within cells 248..255"
		noCells   = "addr + length must not exceed 200 (keys up to serial 871438 have no upper cells)"
		window    = "addr + length must not exceed 31744 (the window's size)"
		noWindow  = "keys up to serial 871438 have no upper memory window"
	)
	for _, tc := range []struct {
		name    string
		call    func() error
		refused string // what the detail says; "" when the call is sent
	}{
		{"read 200 at 0", read(testKey, 0, 200), ""},
		{"read 2 at 199", read(testKey, 199, 2), "read of 2 bytes at 199: " + freeCells},
		{"read 201 at 0", read(testKey, 0, 201), freeCells},
		{"read 256", read(testKey, 0, 256), "length 256 is outside 1..255"},
		{"read 0", read(testKey, 0, 0), "length 0 is outside 1..255"},
		{"read_upper 255 at 31489", readUpper(testKey, 31489, 255), ""},
		{"read_upper 256 at 0", readUpper(testKey, 0, 256), "length 256 is outside 1..255"},
		{"read_upper 1 at 31744", readUpper(testKey, 31744, 1), window},
		{"read_upper 2 at 65535", readUpper(testKey, 65535, 2), window},
		{"read_upper on 871439", readUpper(unrestricted, 0, 1), ""},
		{"read_upper on 871438", readUpper(restricted, 0, 1), noWindow},
		{"write 200 at 0", write(testKey, 0, 200), ""},
		{"write 1 at 200", write(testKey, 200, 1), cells},
		{"write 1 at 247", write(testKey, 247, 1), cells},
		{"write 8 at 248", write(testKey, 248, 8), ""},
		{"write 9 at 248", write(testKey, 248, 9), cells},
		{"write 2 at 199", write(testKey, 199, 2), cells},
		{"write 1 at 255 on 871439", write(unrestricted, 255, 1), ""},
		{"write 1 at 199 on 871438", write(restricted, 199, 1), ""},
		{"write 1 at 248 on 871438", write(restricted, 248, 1), noCells},
		{"write 257", write(testKey, 0, 257), "write takes 1..256 bytes, not 257"},
		{"write_upper 256 at 31488", writeUpper(testKey, 31488, 256), ""},
		{"write_upper 256 at 31489", writeUpper(testKey, 31489, 256), "write_upper of 256 bytes at 31489: " + window},
		{"write_upper on 871438", writeUpper(restricted, 0, 1), noWindow},
		{"compute 64", compute(64), ""},
		{"compute 65", compute(65), "compute takes 1..64 bytes, not 65"},
		{"compute 0", compute(0), "compute takes 1..64 bytes, not 0"},
		{"host_call 252 in, 252 out", hostCall(252, 252), ""},
		{"host_call 253 in", hostCall(253, 0), "host_call takes 0..252 bytes, not 253"},
		{"host_call 253 out", hostCall(0, 253), "out length 253 is outside 0..252"},
		{"host_compute 16", hostCompute(16), ""},
		{"host_compute 17", hostCompute(17), "host_compute takes 16 bytes, not 17"},
		{"model 15", func() error { return c.Check(ctx, Key{Serial: 1, Model: 15}) }, ""},
		{"model 16", func() error { return c.Check(ctx, Key{Serial: 1, Model: 16}) }, "model 16 is outside 0..15"},
		// Run sends what it is given; the daemon answers for its bounds.
		{"run read_upper on 871438", func() error {
			_, err := c.Run(ctx, OpReadUpper, restricted, RunArgs{Count: 1})
			return err
		}, ""},
	} {
		t.Run(tc.name, func(t *testing.T) {
			before := len(daemon.Requests())
			err := tc.call()
			sent := len(daemon.Requests()) - before
			if tc.refused == "" {
				if !errors.Is(err, ErrNoKey) || sent != 1 {
					t.Errorf("%d requests sent, got %v; want one, answered 20022", sent, err)
				}
				return
			}
			var failure *Error
			if !errors.Is(err, ErrInvalidArgument) || !errors.As(err, &failure) || failure.Code != CodeArgument {
				t.Fatalf("got %v, want ErrInvalidArgument", err)
			}
			if !strings.Contains(failure.Detail, tc.refused) || failure.Op == "" || failure.Key == nil {
				t.Errorf("got %+v, want a detail with %q, the operation and the key", failure, tc.refused)
			}
			if sent != 0 {
				t.Errorf("%d requests went out", sent)
			}
		})
	}
}

func TestARefusedRangeNamesTheBound(t *testing.T) {
	c := newClient(t, "/nowhere")
	_, err := c.Read(context.Background(), testKey, 199, 2)
	want := "read on key 900000 model 3: read of 2 bytes at 199: addr + length must not exceed 200 " +
		"(the key's free cells) (invalid argument) [-2]"
	if err == nil || err.Error() != want {
		t.Errorf("got %v, want %q", err, want)
	}
}
