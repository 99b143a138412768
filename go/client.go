// Package korvelin is a client of the key service daemon ziravudoz, written
// in Go alone: it speaks the daemon's request protocol itself, over the
// daemon's Unix stream socket or its datagram socket, in both request kinds
// (plain, and enciphered with AES-128-GCM under a key shared with the
// daemon). It needs no C library.
//
// A Client names a hardware key by its serial number and model (Key) and
// runs one operation on it per call. Every call takes a context.Context and
// returns nil or an *Error, which errors.Is matches with ErrNoKey,
// ErrTimeout and the other Err* values, and errors.As reaches for the code,
// operation and key.
//
// A Client may be used by any number of goroutines at once: its settings
// are guarded by a mutex, and each request runs on a socket of its own (the
// daemon serves them one at a time).
package korvelin

import (
	"context"
	"crypto/rand"
	"encoding/binary"
	"fmt"
	"io"
	"os"
	"sync"
	"syscall"
	"time"
)

const (
	// DefaultSocket is the daemon's datagram socket, which every daemon
	// has.
	DefaultSocket = "/var/run/korvelin/u.daemon"
	// StreamSocket is the daemon's stream socket, which newer daemons have
	// beside the datagram socket.
	StreamSocket = "/var/run/korvelin/u.stream"
	// DaemonEnv is the environment variable that names the daemon's socket
	// for a client given none, for example a socket forwarded from another
	// machine.
	DaemonEnv = "KORVELIN_DAEMON"
	// DefaultKeyFile is the daemon's envelope key file as built by default.
	DefaultKeyFile = "/etc/korvelin/envelope.key"
	// DefaultTimeout is how long a request waits for its reply unless told
	// otherwise. The daemon serves one request at a time, and a key that
	// does not answer holds it up for about a second per transfer.
	DefaultTimeout = 10 * time.Second
	// NoTimeout, given to SetTimeout, lets requests wait without a limit
	// (the context's deadline still applies).
	NoTimeout time.Duration = -1
)

// Operation codes of the calls.
const (
	OpCheck       = 1
	OpRead        = 2
	OpWrite       = 3
	OpCompute     = 4
	OpReadUpper   = 13
	OpWriteUpper  = 14
	OpHostQuery   = 60
	OpHostCheck   = 61
	OpHostCall    = 62
	OpHostCompute = 64
)

// Queries are the named query operations: operation code and the number of
// answer bytes. The names say what the emulated keys answer; the daemon
// passes the bytes on unread, so a key may give them another meaning.
var Queries = map[string]struct{ OpCode, Length int }{
	"device": {5, 2}, // device release number
	"model":  {9, 1},
	"serial": {11, 4}, // little-endian
	"label":  {20, 8}, // the 8-byte label at address 240
	"byte":   {22, 1}, // the cell at 203
	"pair":   {30, 2}, // the cells at 204 and 205
	"label2": {45, 8}, // the label again, by its second operation
}

// Key names a key and carries the credentials that operations send to it.
type Key struct {
	Serial   uint32 // the key's serial number
	Model    uint8  // the key's model, 0..15
	Password uint32 // sent by Read, Write, HostCheck and HostCall
	HostID   uint8  // sent by the host operations and, on newer keys, by Read, Write and Compute
}

// RunArgs are the fields of Run's request besides the operation code and
// the key's.
type RunArgs struct {
	Addr  uint16  // address in the key's memory
	Count uint16  // byte count
	Data  []byte  // up to 256 bytes, zero-padded
	Head  [2]byte // echoed by the daemon; no key reads them
}

type kind int

const (
	plain kind = iota
	envelopeKey
	envelopeKeyFile
)

// settings is what one request needs from the client, copied under the
// mutex so that settings may change while requests run.
type settings struct {
	socket  string
	timeout time.Duration
	kind    kind
	key     [EnvelopeKeyLen]byte
	keyFile string
}

// Client is a client of the daemon. Create it with New; it sends nothing
// until an operation is called. Safe for concurrent use.
type Client struct {
	mu     sync.Mutex
	s      settings
	closed bool
	// random gives the seeds and nonces; the conformance tests set it.
	random io.Reader
}

// New creates a client for the daemon at socket, its stream or its
// datagram socket, that sends plain requests with DefaultTimeout until told
// otherwise. For "" it chooses here, once: the path in the environment
// variable KORVELIN_DAEMON (DaemonEnv) when set and not empty; otherwise
// StreamSocket when a socket is there; otherwise DefaultSocket.
func New(socket string) (*Client, error) {
	if socket == "" {
		socket = chooseSocket(os.Getenv(DaemonEnv), StreamSocket, DefaultSocket)
	}
	if len(socket) >= 108 { // sun_path
		return nil, &Error{Code: CodeArgument, Detail: fmt.Sprintf("socket path of %d bytes is too long", len(socket))}
	}
	return &Client{s: settings{socket: socket, timeout: DefaultTimeout}, random: rand.Reader}, nil
}

// chooseSocket is the daemon's socket for a client given none:
// fromEnvironment when not empty; otherwise streamPath when stat finds a
// socket there; otherwise datagramPath.
func chooseSocket(fromEnvironment, streamPath, datagramPath string) string {
	if fromEnvironment != "" {
		return fromEnvironment
	}
	if info, err := os.Stat(streamPath); err == nil && info.Mode()&os.ModeSocket != 0 {
		return streamPath
	}
	return datagramPath
}

// Close wipes the envelope key that the client holds; later calls fail with
// ErrClosed. Requests under way finish. Closing again does nothing.
func (c *Client) Close() error {
	c.mu.Lock()
	defer c.mu.Unlock()
	wipe(c.s.key[:])
	c.closed = true
	return nil
}

// SetTimeout sets how long each request waits for its reply: more than 0,
// or NoTimeout. Affects requests started afterwards.
func (c *Client) SetTimeout(timeout time.Duration) error {
	if timeout <= 0 && timeout != NoTimeout {
		return &Error{Code: CodeArgument, Detail: fmt.Sprintf("timeout %v is not above 0 (NoTimeout: no limit)", timeout)}
	}
	return c.update(func(s *settings) { s.timeout = timeout })
}

// Timeout gives the current timeout of each request.
func (c *Client) Timeout() time.Duration {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.s.timeout
}

// UseKeyFile switches to enciphered requests under the key in the file at
// path ("": DefaultKeyFile): 32 hex digits and an optional line end. The
// file is read here, so that a missing or malformed one gives ErrKeyFile at
// once (the client stays as it was), and again for every request, so that a
// new key takes effect as it does in the daemon.
func (c *Client) UseKeyFile(path string) error {
	if path == "" {
		path = DefaultKeyFile
	}
	key, err := loadKeyFile(path)
	if err != nil {
		return err
	}
	wipe(key[:])
	return c.update(func(s *settings) {
		wipe(s.key[:])
		s.kind, s.keyFile = envelopeKeyFile, path
	})
}

// UseEnvelopeKey switches to enciphered requests under the given 16-byte
// key (copied; the caller may wipe its copy).
func (c *Client) UseEnvelopeKey(key []byte) error {
	if len(key) != EnvelopeKeyLen {
		return &Error{Code: CodeArgument, Detail: fmt.Sprintf("an envelope key has 16 bytes, not %d", len(key))}
	}
	return c.update(func(s *settings) {
		copy(s.key[:], key)
		s.kind = envelopeKey
	})
}

// UsePlain switches back to plain requests and wipes the envelope key.
func (c *Client) UsePlain() error {
	return c.update(func(s *settings) {
		wipe(s.key[:])
		s.kind = plain
	})
}

// Enciphered reports whether the client sends enciphered requests.
func (c *Client) Enciphered() bool {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.s.kind != plain
}

func (c *Client) update(change func(*settings)) error {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.closed {
		return &Error{Code: CodeArgument, Err: ErrClosed}
	}
	change(&c.s)
	return nil
}

// loadKeyFile reads a key file: exactly 32 hex digits (either case) and
// optionally one LF or one CR LF.
func loadKeyFile(path string) ([EnvelopeKeyLen]byte, error) {
	var key [EnvelopeKeyLen]byte
	// Non-blocking, so that a FIFO put in the key file's place cannot hold
	// the caller up.
	file, err := os.OpenFile(path, os.O_RDONLY|syscall.O_NONBLOCK, 0)
	if err != nil {
		return key, &Error{Code: CodeKeyFile, Err: err}
	}
	defer file.Close()
	// One byte more than the longest valid file, so that a longer one shows.
	text := make([]byte, 2*EnvelopeKeyLen+3)
	defer wipe(text)
	n, err := io.ReadFull(file, text)
	if err != nil && err != io.ErrUnexpectedEOF && err != io.EOF {
		return key, &Error{Code: CodeKeyFile, Err: err}
	}
	if !parseKeyText(text[:n], key[:]) {
		return key, &Error{Code: CodeKeyFile, Detail: "the key file " + path + " is not 32 hex digits and an optional line end"}
	}
	return key, nil
}

func parseKeyText(text []byte, key []byte) bool {
	digits := 2 * EnvelopeKeyLen
	rest := ""
	if len(text) >= digits {
		rest = string(text[digits:])
	}
	if len(text) < digits || (rest != "" && rest != "\n" && rest != "\r\n") {
		return false
	}
	for i := 0; i < EnvelopeKeyLen; i++ {
		high, ok1 := hexDigit(text[2*i])
		low, ok2 := hexDigit(text[2*i+1])
		if !ok1 || !ok2 {
			wipe(key)
			return false
		}
		key[i] = high<<4 | low
	}
	return true
}

func hexDigit(c byte) (byte, bool) {
	switch {
	case c >= '0' && c <= '9':
		return c - '0', true
	case c >= 'a' && c <= 'f':
		return c - 'a' + 10, true
	case c >= 'A' && c <= 'F':
		return c - 'A' + 10, true
	}
	return 0, false
}

var errCrypto = &Error{Code: CodeCrypto}

// run sends r and returns the 256-byte output area of a successful reply,
// or the *Error for op and key.
func (c *Client) run(ctx context.Context, op string, key *Key, r *request) ([]byte, error) {
	fail := func(code int, cause error) ([]byte, error) {
		return nil, &Error{Code: code, Op: op, Key: key, Err: cause}
	}
	if key.Model > maxModel {
		return nil, &Error{Code: CodeArgument, Op: op, Key: key, Detail: fmt.Sprintf("model %d is outside 0..%d", key.Model, maxModel)}
	}
	c.mu.Lock()
	s, closed, random := c.s, c.closed, c.random
	c.mu.Unlock()
	defer wipe(s.key[:])
	if closed {
		return fail(CodeArgument, ErrClosed)
	}
	if err := ctx.Err(); err != nil {
		return fail(CodeTimeout, err)
	}
	if s.kind == envelopeKeyFile {
		loaded, err := loadKeyFile(s.keyFile)
		if err != nil {
			failed := err.(*Error)
			failed.Op, failed.Key = op, key
			return nil, failed
		}
		s.key = loaded
		wipe(loaded[:])
	}

	body := make([]byte, datagramSize)
	defer wipe(body)
	if s.kind == plain {
		var seed [4]byte
		if _, err := io.ReadFull(random, seed[:]); err != nil {
			return fail(CodeRandom, err)
		}
		buildPlain(r, binary.LittleEndian.Uint32(seed[:]), body)
	} else {
		var nonce [nonceSize]byte
		if _, err := io.ReadFull(random, nonce[:]); err != nil {
			return fail(CodeRandom, err)
		}
		nonce[0] &^= replyNonceBit
		if err := buildEnvelope(r, s.key[:], nonce[:], body); err != nil {
			return fail(CodeCrypto, err)
		}
	}

	var deadline time.Time
	if s.timeout > 0 {
		deadline = time.Now().Add(s.timeout)
	}
	if d, ok := ctx.Deadline(); ok && (deadline.IsZero() || d.Before(deadline)) {
		deadline = d
	}
	sent := time.Now()
	reply, code, err := exchange(ctx, s.socket, body, deadline)
	if code != 0 {
		return fail(code, err)
	}
	defer wipe(reply)
	if len(reply) != datagramSize {
		return fail(CodeBadReply, nil)
	}

	echoed := plainImageSize
	if s.kind != plain {
		echoed = replyOffset
	}
	switch result := int32(binary.LittleEndian.Uint32(reply)); result {
	case resultNoKey, resultUnknown:
		if !echoes(body, reply, echoed) {
			return fail(CodeBadReply, nil)
		}
		if result != resultNoKey {
			return fail(int(result), nil)
		}
		f := failedRequest{uid: uid, kind: kindPlain, serial: int64(r.serial), model: int64(r.model), op: int64(r.opCode), sent: sent}
		if s.kind != plain {
			f.kind = kindEnvelope
		}
		wait := causeWait
		if s.timeout > 0 && s.timeout < wait {
			wait = s.timeout
		}
		cause, text := lookUpCause(ctx, s.socket, f, wait)
		return nil, &Error{Code: CodeNoKey, Op: op, Key: key, Cause: cause, CauseText: text}
	case 0:
	default:
		return fail(CodeBadReply, nil)
	}
	if s.kind == plain {
		output, ok := readPlain(body, reply)
		if !ok {
			return fail(CodeBadReply, nil)
		}
		return output, nil
	}
	output, ok, err := readEnvelope(s.key[:], body, reply, r.opCode)
	if err != nil {
		return fail(CodeCrypto, err)
	}
	if !ok {
		return fail(CodeBadReply, nil)
	}
	return output, nil
}

func (k *Key) request(opCode uint8) *request {
	return &request{opCode: opCode, model: k.Model, serial: k.Serial, password: k.Password, hostID: k.HostID}
}

func invalid(op string, key *Key, format string, args ...interface{}) error {
	return &Error{Code: CodeArgument, Op: op, Key: key, Detail: fmt.Sprintf(format, args...)}
}

// Check runs operation 1: nil when the key answers, ErrNoKey when not. Only
// the serial number and model of key are sent.
func (c *Client) Check(ctx context.Context, key Key) error {
	r := &request{opCode: OpCheck, model: key.Model, serial: key.Serial}
	_, err := c.run(ctx, "check", &key, r)
	return err
}

// Read runs operation 2: length (1..255) bytes of the key's memory at addr,
// within its free cells (addr + length <= 200).
func (c *Client) Read(ctx context.Context, key Key, addr uint16, length int) ([]byte, error) {
	return c.read(ctx, "read", OpRead, key, addr, length)
}

// ReadUpper runs operation 13: length (1..255) bytes of the memory window
// from the key's address 1024 on, addr 0 being its first cell (addr +
// length within the window's size, windowLimit). Keys up to serial number
// lastRestrictedSerial have no window.
func (c *Client) ReadUpper(ctx context.Context, key Key, addr uint16, length int) ([]byte, error) {
	return c.read(ctx, "read_upper", OpReadUpper, key, addr, length)
}

func (c *Client) read(ctx context.Context, op string, opCode uint8, key Key, addr uint16, length int) ([]byte, error) {
	if length < 1 || length > maxSequentialAnswers {
		return nil, invalid(op, &key, "length %d is outside 1..%d", length, maxSequentialAnswers)
	}
	if problem := memoryRangeProblem(opCode, key.Serial, addr, length); problem != "" {
		return nil, invalid(op, &key, "%s of %d bytes at %d: %s", op, length, addr, problem)
	}
	r := key.request(opCode)
	r.addr, r.count = addr, uint16(length)
	output, err := c.run(ctx, op, &key, r)
	if err != nil {
		return nil, err
	}
	return output[:length], nil
}

// Write runs operation 3: writes 1..256 bytes at addr, within the free
// cells (addr + length <= 200) or, except on keys up to serial number
// lastRestrictedSerial, within the upper cells 248..255. A key does not
// acknowledge writes: one that it refuses (a wrong password, for example)
// returns nil all the same; read the cells back where that matters.
func (c *Client) Write(ctx context.Context, key Key, addr uint16, data []byte) error {
	return c.write(ctx, "write", OpWrite, key, addr, data)
}

// WriteUpper runs operation 14: writes 1..256 bytes into the window that
// ReadUpper reads, with the same bounds. Not acknowledged either.
func (c *Client) WriteUpper(ctx context.Context, key Key, addr uint16, data []byte) error {
	return c.write(ctx, "write_upper", OpWriteUpper, key, addr, data)
}

func (c *Client) write(ctx context.Context, op string, opCode uint8, key Key, addr uint16, data []byte) error {
	if len(data) < 1 || len(data) > dataSize {
		return invalid(op, &key, "%s takes 1..%d bytes, not %d", op, dataSize, len(data))
	}
	if problem := memoryRangeProblem(opCode, key.Serial, addr, len(data)); problem != "" {
		return invalid(op, &key, "%s of %d bytes at %d: %s", op, len(data), addr, problem)
	}
	r := key.request(opCode)
	r.addr, r.count = addr, uint16(len(data))
	copy(r.data[:], data)
	_, err := c.run(ctx, op, &key, r)
	return err
}

// Compute runs operation 4: the key's 32-bit answer to 1..64 bytes.
func (c *Client) Compute(ctx context.Context, key Key, data []byte) (uint32, error) {
	if low, high := countBounds(OpCompute); len(data) < low || len(data) > high {
		return 0, invalid("compute", &key, "compute takes %d..%d bytes, not %d", low, high, len(data))
	}
	r := key.request(OpCompute)
	r.count = uint16(len(data))
	copy(r.data[:], data)
	output, err := c.run(ctx, "compute", &key, r)
	if err != nil {
		return 0, err
	}
	return binary.LittleEndian.Uint32(output), nil
}

// Query runs a named query operation (see Queries) and returns its answer
// bytes.
func (c *Client) Query(ctx context.Context, key Key, name string) ([]byte, error) {
	q, ok := Queries[name]
	if !ok {
		return nil, invalid("query", &key, "unknown query %q", name)
	}
	output, err := c.run(ctx, "query "+name, &key, key.request(uint8(q.OpCode)))
	if err != nil {
		return nil, err
	}
	return output[:q.Length], nil
}

// HostQuery runs operation 60: sends the host identifier; returns the key's
// 16-byte answer.
func (c *Client) HostQuery(ctx context.Context, key Key) ([]byte, error) {
	output, err := c.run(ctx, "host_query", &key, key.request(OpHostQuery))
	if err != nil {
		return nil, err
	}
	return output[:16], nil
}

// HostCheck runs operation 61: sends host identifier, password and 16
// bytes; nil when the key accepted them, ErrNoKey when not.
func (c *Client) HostCheck(ctx context.Context, key Key, data []byte) error {
	if len(data) != hostComputeBytes {
		return invalid("host_check", &key, "host_check takes %d bytes, not %d", hostComputeBytes, len(data))
	}
	r := key.request(OpHostCheck)
	copy(r.data[:], data)
	_, err := c.run(ctx, "host_check", &key, r)
	return err
}

// HostCall runs operation 62: sends host identifier, password, the two
// sub-code bytes and 0..252 input bytes; returns outLength (0..252) answer
// bytes.
func (c *Client) HostCall(ctx context.Context, key Key, subcode [2]byte, data []byte, outLength int) ([]byte, error) {
	// Lengths above 252 mean "none" to the key; refuse them rather than
	// send something other than what the caller asked for.
	if len(data) > maxHostLength {
		return nil, invalid("host_call", &key, "host_call takes 0..%d bytes, not %d", maxHostLength, len(data))
	}
	if outLength < 0 || outLength > maxHostLength {
		return nil, invalid("host_call", &key, "out length %d is outside 0..%d", outLength, maxHostLength)
	}
	r := key.request(OpHostCall)
	r.data[0], r.data[1] = subcode[0], subcode[1]
	r.data[2], r.data[3] = uint8(len(data)), uint8(outLength)
	copy(r.data[4:], data)
	output, err := c.run(ctx, "host_call", &key, r)
	if err != nil {
		return nil, err
	}
	return output[:outLength], nil
}

// HostCompute runs operation 64: sends host identifier and 16 bytes;
// returns the key's 4-byte answer.
func (c *Client) HostCompute(ctx context.Context, key Key, data []byte) ([]byte, error) {
	if len(data) != hostComputeBytes {
		return nil, invalid("host_compute", &key, "host_compute takes %d bytes, not %d", hostComputeBytes, len(data))
	}
	r := key.request(OpHostCompute)
	r.count = hostComputeBytes
	copy(r.data[:], data)
	output, err := c.run(ctx, "host_compute", &key, r)
	if err != nil {
		return nil, err
	}
	return output[:4], nil
}

// Run runs any operation with every field of the request as given: the
// operation code, the serial number, model, password and host identifier
// of key, and args. Returns the whole 256-byte output area: the bytes that
// the operation wrote, zero elsewhere. Run leaves the daemon's bounds on
// the fields unchecked: what it refuses comes back as ErrNoKey.
func (c *Client) Run(ctx context.Context, opCode uint8, key Key, args RunArgs) ([]byte, error) {
	if len(args.Data) > dataSize {
		return nil, invalid("run", &key, "at most %d data bytes, not %d", dataSize, len(args.Data))
	}
	r := key.request(opCode)
	r.head, r.addr, r.count = args.Head, args.Addr, args.Count
	copy(r.data[:], args.Data)
	return c.run(ctx, "run", &key, r)
}
