package korvelin

import (
	"context"
	"encoding/json"
	"io"
	"net"
	"os"
	"path/filepath"
	"time"
)

// causeWait bounds the look-up of a cause: it only adds words to a result
// that the caller already has.
const causeWait = time.Second

// maxStatusDocument is the most the daemon writes on its status socket.
const maxStatusDocument = 64 * 1024

// failedRequest is what a 20022 reply is matched on in the daemon's record
// of failures.
type failedRequest struct {
	uid    int64
	kind   int64
	serial int64
	model  int64
	op     int64
	sent   time.Time
}

// statusFailure is one entry of the status document's "failures". Serial,
// model and operation are absent when the daemon could not read the
// request (an enciphered one that did not decipher).
type statusFailure struct {
	TimeUnix float64 `json:"time_unix"`
	UID      *int64  `json:"uid"`
	Kind     *int64  `json:"kind"`
	Serial   *int64  `json:"serial"`
	Model    *int64  `json:"model"`
	Op       *int64  `json:"op"`
	Cause    string  `json:"cause"`
	Text     string  `json:"text"`
}

// lookUpCause asks the status socket beside the daemon's request socket why
// f failed: the cause's identifier and sentence, or two empty strings when
// the daemon has no status socket, does not answer in time or recorded no
// matching failure.
func lookUpCause(ctx context.Context, socketPath string, f failedRequest, wait time.Duration) (string, string) {
	if ctx.Err() != nil {
		return "", ""
	}
	deadline := time.Now().Add(wait)
	if d, ok := ctx.Deadline(); ok && d.Before(deadline) {
		deadline = d
	}
	document, ok := readStatusSocket(filepath.Join(filepath.Dir(socketPath), "status"), deadline)
	if !ok {
		return "", ""
	}
	failure := findFailure(document, f)
	if failure == nil {
		return "", ""
	}
	return failure.Cause, failure.Text
}

// readStatusSocket reads the one document that the daemon writes on a
// connection, until it closes it.
func readStatusSocket(path string, deadline time.Time) ([]byte, bool) {
	conn, err := net.DialTimeout("unix", path, time.Until(deadline))
	if err != nil {
		return nil, false
	}
	defer conn.Close()
	if err := conn.SetDeadline(deadline); err != nil {
		return nil, false
	}
	document, err := io.ReadAll(io.LimitReader(conn, maxStatusDocument+1))
	if err != nil || len(document) > maxStatusDocument {
		return nil, false
	}
	return document, true
}

// findFailure gives the newest failure of f in the document: same uid
// (any, in a document of the connecting user's own failures), kind, serial, model and operation (uid and kind only for an entry
// without them), recorded no earlier than a second before f was sent (the
// daemon stamps it when it handles the request, on the same clock). An
// entry that does not have the expected types is passed over.
func findFailure(document []byte, f failedRequest) *statusFailure {
	var root struct {
		FailuresOf string            `json:"failures_of"`
		Failures   []json.RawMessage `json:"failures"`
	}
	if json.Unmarshal(document, &root) != nil {
		return nil
	}
	// A document of the connecting user's own failures names that user as
	// the daemon sees it: over an ssh forward the login, in a container the
	// user its root maps to, not necessarily this process's uid. The same
	// path leads to both sockets, so the request came from that user too.
	ownOnly := root.FailuresOf == "own"
	sent := float64(f.sent.UnixNano())/1e9 - 1
	var newest *statusFailure
	for _, raw := range root.Failures {
		var entry statusFailure
		if json.Unmarshal(raw, &entry) != nil || entry.Cause == "" {
			continue
		}
		if (!ownOnly && !equal(entry.UID, f.uid)) || !equal(entry.Kind, f.kind) || entry.TimeUnix < sent {
			continue
		}
		identified := entry.Serial != nil && entry.Model != nil && entry.Op != nil
		if identified && (*entry.Serial != f.serial || *entry.Model != f.model || *entry.Op != f.op) {
			continue
		}
		// Newest last in the document; equal times keep the later entry.
		if newest == nil || entry.TimeUnix >= newest.TimeUnix {
			e := entry
			newest = &e
		}
	}
	return newest
}

func equal(field *int64, value int64) bool { return field != nil && *field == value }

// uid is the real user id, the one the daemon records from the request
// socket's credentials.
var uid = int64(os.Getuid())
