//go:build e2e

package korvelin_test

// End to end: the client through the real daemon and the two emulated keys
// of korvelin-keysim (newer: serial 900000 model 3; older: 871000 model 2),
// in both request kinds, and next to the C library's kvctl at the same
// moment. Runs only inside `korvelin-keysim --isolate` (client/e2e/run.sh,
// which ctest's go_e2e uses); the program starts the daemon itself and
// ends it. KORVELIN_BIN_DIR names the build's bin directory (daemon and
// kvctl), KORVELIN_KEY_FILE the daemon's envelope key file.

import (
	"bytes"
	"context"
	"encoding/hex"
	"errors"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"korvelin.example/korvelin"
)

var (
	newer = korvelin.Key{Serial: 900000, Model: 3}
	older = korvelin.Key{Serial: 871000, Model: 2}
)

func binary(name string) string { return filepath.Join(os.Getenv("KORVELIN_BIN_DIR"), name) }

func keyFile() string {
	if path := os.Getenv("KORVELIN_KEY_FILE"); path != "" {
		return path
	}
	return korvelin.DefaultKeyFile
}

func TestMain(m *testing.M) {
	if os.Getenv(containedEnv) != "" {
		// The contained client of TestContainedClient: the daemon is the
		// outer run's.
		os.Exit(m.Run())
	}
	comm, _ := os.ReadFile("/proc/1/comm")
	if strings.TrimSpace(string(comm)) != "keysim-init" || os.Getenv("KORVELIN_BIN_DIR") == "" {
		fmt.Fprintln(os.Stderr, "run under client/e2e/run.sh (korvelin-keysim --isolate); `ctest -R go_e2e` does so")
		os.Exit(1)
	}
	if err := startDaemon(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		stopDaemon()
		os.Exit(1)
	}
	code := m.Run()
	stopDaemon()
	os.Exit(code)
}

// startDaemon starts the build's daemon, which detaches, and waits until it
// answers a check.
func startDaemon() error {
	log, err := os.OpenFile("/run/ziravudoz-go-e2e.log", os.O_WRONLY|os.O_CREATE|os.O_APPEND, 0o644)
	if err != nil {
		return err
	}
	defer log.Close()
	starter := exec.Command(binary("ziravudoz"))
	starter.Stdout, starter.Stderr = log, log
	if err := starter.Run(); err != nil {
		return fmt.Errorf("starting the daemon: %w", err)
	}
	client, err := korvelin.New("")
	if err != nil {
		return err
	}
	defer client.Close()
	client.SetTimeout(time.Second)
	deadline := time.Now().Add(10 * time.Second)
	for {
		err := client.Check(context.Background(), newer)
		if err == nil {
			return nil
		}
		if time.Now().After(deadline) {
			return fmt.Errorf("the daemon does not answer: %w", err)
		}
		time.Sleep(50 * time.Millisecond)
	}
}

// stopDaemon ends every process of this namespace that runs the daemon
// binary (it has no orderly stop) and removes the socket it leaves.
func stopDaemon() {
	want, err := filepath.EvalSymlinks(binary("ziravudoz"))
	if err != nil {
		return
	}
	for deadline := time.Now().Add(10 * time.Second); time.Now().Before(deadline); {
		entries, _ := os.ReadDir("/proc")
		found := false
		for _, entry := range entries {
			pid, err := strconv.Atoi(entry.Name())
			if err != nil {
				continue
			}
			if exe, err := os.Readlink(filepath.Join("/proc", entry.Name(), "exe")); err == nil && exe == want {
				found = true
				_ = syscall.Kill(pid, syscall.SIGKILL)
			}
		}
		if !found {
			break
		}
		time.Sleep(20 * time.Millisecond)
	}
	_ = os.Remove(korvelin.DefaultSocket)
}

// eachKind runs test with a plain and with an enciphered client.
func eachKind(t *testing.T, test func(t *testing.T, c *korvelin.Client, tag byte)) {
	for _, enciphered := range []bool{false, true} {
		name, tag := "plain", byte(0x10)
		if enciphered {
			name, tag = "enciphered", 0x70
		}
		t.Run(name, func(t *testing.T) {
			c, err := korvelin.New("")
			if err != nil {
				t.Fatal(err)
			}
			defer c.Close()
			if enciphered {
				if err := c.UseKeyFile(keyFile()); err != nil {
					t.Fatal(err)
				}
			}
			test(t, c, tag)
		})
	}
}

func TestCheckWriteReadBack(t *testing.T) {
	ctx := context.Background()
	eachKind(t, func(t *testing.T, c *korvelin.Client, tag byte) {
		for _, key := range []korvelin.Key{newer, older} {
			if err := c.Check(ctx, key); err != nil {
				t.Fatal(err)
			}
			data := []byte{tag, tag + 3, tag + 6, tag + 9, tag + 12}
			if err := c.Write(ctx, key, 30, data); err != nil {
				t.Fatal(err)
			}
			back, err := c.Read(ctx, key, 30, len(data))
			if err != nil || !bytes.Equal(back, data) {
				t.Errorf("key %d: read back %x, %v; wrote %x", key.Serial, back, err, data)
			}
		}
		// The upper window is the newer keys' only.
		if err := c.WriteUpper(ctx, newer, 31000, []byte{tag, 0xA5}); err != nil {
			t.Fatal(err)
		}
		if back, err := c.ReadUpper(ctx, newer, 31000, 2); err != nil || !bytes.Equal(back, []byte{tag, 0xA5}) {
			t.Errorf("upper window: %x, %v", back, err)
		}
		// The daemon refuses the window of older keys, so the client does
		// before sending; sent anyway, the request gets 20022.
		if _, err := c.ReadUpper(ctx, older, 0, 1); !errors.Is(err, korvelin.ErrInvalidArgument) {
			t.Errorf("older key's upper window: %v", err)
		}
		if _, err := c.Run(ctx, korvelin.OpReadUpper, older, korvelin.RunArgs{Count: 1}); !errors.Is(err, korvelin.ErrNoKey) {
			t.Errorf("older key's upper window, sent: %v", err)
		}
	})
}

func TestComputeQueriesAndHostOperations(t *testing.T) {
	ctx := context.Background()
	answers := map[bool]uint32{}
	eachKind(t, func(t *testing.T, c *korvelin.Client, tag byte) {
		data := []byte{0x00, 0x11, 0x22, 0x33}
		a, err := c.Compute(ctx, newer, data)
		if err != nil {
			t.Fatal(err)
		}
		b, err := c.Compute(ctx, older, data)
		if err != nil || a == b {
			t.Errorf("the keys compute %08x and %08x, %v", a, b, err)
		}
		answers[c.Enciphered()] = a

		for _, key := range []korvelin.Key{newer, older} {
			serial, err := c.Query(ctx, key, "serial")
			want := []byte{byte(key.Serial), byte(key.Serial >> 8), byte(key.Serial >> 16), 0}
			if err != nil || !bytes.Equal(serial, want) {
				t.Errorf("serial of %d: %x, %v", key.Serial, serial, err)
			}
			if model, err := c.Query(ctx, key, "model"); err != nil || model[0] != key.Model {
				t.Errorf("model of %d: %x, %v", key.Serial, model, err)
			}
		}
		// Operation 26 writes the label that 20 and "label2" read back.
		label := []byte{tag, 'K', 'O', 'R', 'V', 'E', 'L', '1'}
		if _, err := c.Run(ctx, 26, newer, korvelin.RunArgs{Data: label}); err != nil {
			t.Fatal(err)
		}
		area, err := c.Run(ctx, 20, newer, korvelin.RunArgs{})
		if err != nil || !bytes.Equal(area[:8], label) || !bytes.Equal(area[8:], make([]byte, 248)) {
			t.Errorf("label: %x, %v", area[:8], err)
		}
		if again, err := c.Query(ctx, newer, "label2"); err != nil || !bytes.Equal(again, label) {
			t.Errorf("label2: %x, %v", again, err)
		}

		record := make([]byte, 16)
		for i := range record {
			record[i] = tag + byte(i)
		}
		if err := c.HostCheck(ctx, newer, record); err != nil {
			t.Fatal(err)
		}
		if back, err := c.HostQuery(ctx, newer); err != nil || !bytes.Equal(back, record) {
			t.Errorf("host query: %x, %v", back, err)
		}
		if out, err := c.HostCall(ctx, newer, [2]byte{1, 0}, record[:3], 5); err != nil ||
			!bytes.Equal(out, append(record[:3:3], 0, 0)) {
			t.Errorf("host call: %x, %v", out, err)
		}
		if out, err := c.HostCompute(ctx, newer, record); err != nil || len(out) != 4 {
			t.Errorf("host compute: %x, %v", out, err)
		}
	})
	if answers[false] != answers[true] {
		t.Errorf("the kinds compute differently: %08x and %08x", answers[false], answers[true])
	}
}

func TestAbsentKeyAndWrongPassword(t *testing.T) {
	ctx := context.Background()
	eachKind(t, func(t *testing.T, c *korvelin.Client, tag byte) {
		absent := korvelin.Key{Serial: 123456, Model: 3}
		err := c.Check(ctx, absent)
		var failure *korvelin.Error
		if !errors.Is(err, korvelin.ErrNoKey) || !errors.As(err, &failure) ||
			failure.Code != korvelin.CodeNoKey || failure.Op != "check" || *failure.Key != absent ||
			failure.Cause != "no-key" {
			t.Errorf("absent key: %v (cause %q)", err, failure.Cause)
		}
		wrong := newer
		wrong.Password = 0x1234
		_, err = c.Read(ctx, wrong, 16, 4)
		if !errors.Is(err, korvelin.ErrNoKey) || !errors.As(err, &failure) || failure.Cause != "refused" ||
			failure.CauseText == "" || !strings.HasSuffix(err.Error(), ": "+failure.CauseText+" (refused) [20022]") {
			t.Errorf("wrong password: %v", err)
		}
	})
}

func TestEnvelopeKeyMismatchIsNoKey(t *testing.T) {
	c, err := korvelin.New("")
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	if err := c.UseEnvelopeKey(make([]byte, 16)); err != nil {
		t.Fatal(err)
	}
	err = c.Check(context.Background(), newer)
	var failure *korvelin.Error
	if !errors.Is(err, korvelin.ErrNoKey) || !errors.As(err, &failure) || failure.Cause != "envelope-failed" {
		t.Errorf("a key the daemon does not have: %v", err)
	}
}

// A Go client and the C library (kvctl) at the same moment, each reading
// cells that it wrote, on one daemon: each gets the replies to its own
// requests.
func TestGoAndCClientsAtOnce(t *testing.T) {
	ctx := context.Background()
	c, err := korvelin.New("")
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	goCells, cCells := []byte{0x60, 0x61, 0x62, 0x63}, []byte{0xC0, 0xC1, 0xC2, 0xC3}
	if err := c.Write(ctx, newer, 100, goCells); err != nil {
		t.Fatal(err)
	}
	if err := c.Write(ctx, older, 110, cCells); err != nil {
		t.Fatal(err)
	}

	const rounds = 15
	var wg sync.WaitGroup
	errs := make(chan error, 64)
	for g := 0; g < 3; g++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := 0; i < rounds; i++ {
				if got, err := c.Read(ctx, newer, 100, 4); err != nil || !bytes.Equal(got, goCells) {
					errs <- fmt.Errorf("go read %x, %v", got, err)
					return
				}
			}
		}()
	}
	for p := 0; p < 2; p++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := 0; i < rounds; i++ {
				out, err := exec.Command(binary("kvctl"), "read", "--serial", "871000", "--model", "2",
					"--addr", "110", "--bytes", "4").CombinedOutput()
				if err != nil || strings.TrimSpace(string(out)) != "c0c1c2c3" {
					errs <- fmt.Errorf("kvctl read %q, %v", out, err)
					return
				}
			}
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		t.Error(err)
	}
}

// containedEnv tells this test program, run again in network and mount
// namespaces of its own, to be the contained client: "SERIAL MODEL HEX
// TIMEOUT" to check the key, write HEX at address 90 and read it back.
const containedEnv = "KORVELIN_E2E_CONTAINED"

// A client in network and mount namespaces of its own with a private /tmp,
// as in a container that shares only /var/run/korvelin: no datagram reply
// reaches it, so it gets its answers over the stream socket, which the
// client takes by itself when it is there.
func TestContainedClient(t *testing.T) {
	if job := os.Getenv(containedEnv); job != "" {
		beContainedClient(t, job)
		return
	}
	self, err := os.Executable()
	if err != nil {
		t.Fatal(err)
	}
	contained := func(job string, env ...string) (string, error) {
		cmd := exec.Command("unshare", "-n", "-m", "sh", "-c", `mount -t tmpfs tmpfs /tmp && exec "$@"`,
			"contained", self, "-test.run=^TestContainedClient$")
		cmd.Env = append(append(os.Environ(), containedEnv+"="+job), env...)
		out, err := cmd.CombinedOutput()
		return string(out), err
	}
	ctx := context.Background()
	c, err := korvelin.New("")
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	for _, tc := range []struct {
		key  korvelin.Key
		data string
	}{{newer, "0badf00d"}, {older, "feedface"}} {
		out, err := contained(fmt.Sprintf("%d %d %s 10s", tc.key.Serial, tc.key.Model, tc.data))
		if err != nil || !strings.Contains(out, "read back "+tc.data+"\n") {
			t.Errorf("key %d, contained: %v\n%s", tc.key.Serial, err, out)
		}
		want, _ := hex.DecodeString(tc.data)
		if back, err := c.Read(ctx, tc.key, 90, len(want)); err != nil || !bytes.Equal(back, want) {
			t.Errorf("key %d read back from here: %x, %v", tc.key.Serial, back, err)
		}
	}
	// The control: sent to the datagram socket from in there, a request
	// goes unanswered, so the answers above came over the stream.
	out, err := contained(fmt.Sprintf("%d %d 00 1s", newer.Serial, newer.Model),
		"KORVELIN_DAEMON="+korvelin.DefaultSocket)
	if err == nil || !strings.Contains(out, "contained client: timeout\n") {
		t.Errorf("over the datagram socket from a container: %v\n%s", err, out)
	}
}

func beContainedClient(t *testing.T, job string) {
	var serial, model uint64
	var data, timeout string
	if _, err := fmt.Sscanf(job, "%d %d %s %s", &serial, &model, &data, &timeout); err != nil {
		t.Fatal(err)
	}
	key := korvelin.Key{Serial: uint32(serial), Model: uint8(model)}
	want, err := hex.DecodeString(data)
	if err != nil {
		t.Fatal(err)
	}
	wait, err := time.ParseDuration(timeout)
	if err != nil {
		t.Fatal(err)
	}
	c, err := korvelin.New("")
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	c.SetTimeout(wait)
	ctx := context.Background()
	err = c.Check(ctx, key)
	if err == nil {
		err = c.Write(ctx, key, 90, want)
	}
	var back []byte
	if err == nil {
		back, err = c.Read(ctx, key, 90, len(want))
	}
	if errors.Is(err, korvelin.ErrTimeout) {
		fmt.Println("contained client: timeout")
	}
	if err != nil {
		t.Fatal(err)
	}
	fmt.Printf("read back %x\n", back)
}
