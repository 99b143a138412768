// The daemon's status socket, seen from a client: where it is, reading its
// one JSON document, the document as plain structures, and finding the
// failure that belongs to a request that the daemon answered with 20022.
//
// The status socket is a Unix stream socket named "status" in the directory
// of the request socket (/var/run/korvelin/status beside
// /var/run/korvelin/u.daemon). The daemon writes one document per connection
// and closes; the client sends nothing. What the document shows depends on
// who asks: every user sees the service's state, and the failures of its own
// requests; root and the group korvelin see every user's failures.
//
// Every field is optional when read: a field missing or of the wrong type
// keeps its default, so that a daemon that adds or leaves out a field still
// gives the rest.
//
// Threading: reentrant; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvelin::client {

// The largest document read; a longer one is refused as a bad reply.
inline constexpr std::size_t kMaxStatusDocument = 64 * 1024;
// How long a client waits for the document after a 20022 at most: a status
// socket that hangs must not hold the caller up for long.
inline constexpr int kCauseWaitMs = 1000;

// The status socket beside the request socket at `socket_path`: the same
// directory, name "status". False when the result does not fit `capacity`.
bool StatusSocketBeside(const char* socket_path, char* out, std::size_t capacity);

// Connects to the status socket at `path` without blocking and reads the
// document until the daemon closes, all within `timeout_ms` (-1: no limit).
// KORVELIN_OK with the text in `document`; KORVELIN_E_NO_DAEMON (no socket
// there, or nobody listens), KORVELIN_E_PERMISSION, KORVELIN_E_TIMEOUT,
// KORVELIN_E_BAD_REPLY (longer than kMaxStatusDocument) or
// KORVELIN_E_SYSTEM.
int ReadStatusSocket(const char* path, int timeout_ms, std::string* document);

struct StatusKey {
  uint32_t serial = 0;
  int model = -1;
  std::string generation;  // "older" or "newer"
  int bus = -1;
  int address = -1;
};

// A key that the daemon's probe passes over for a while: it let its identity
// request time out.
struct StatusSilentKey {
  int bus = -1;
  int address = -1;
  double until_unix = 0;  // when the daemon asks it again
};

struct StatusCounter {
  int64_t kind = 0;
  int64_t result = 0;
  int64_t count = 0;
};

struct StatusFailure {
  double time_unix = 0;
  int64_t uid = -1;
  int64_t kind = -1;
  // Serial, model and operation are left out by the daemon when it could
  // not read the request (an enciphered one that did not decipher).
  bool identified = false;
  uint32_t serial = 0;
  int model = -1;
  int op = -1;
  int64_t stage = 0;
  std::string cause;  // stable identifier, e.g. "refused"
  std::string text;   // the plain-words sentence
};

// Requests answered 20022, by kind and cause.
struct StatusCauseCounter {
  int64_t kind = 0;
  std::string cause;
  int64_t count = 0;
};

// How long the requests of one operation class took, receipt to reply:
// counts per bucket of StatusDocument::duration_bounds (not cumulated), the
// last bucket above every bound.
struct StatusDurations {
  std::string operation_class;
  std::vector<int64_t> buckets;
  int64_t count = 0;
  double sum_seconds = 0;
};

// The daemon's access policy; `known` false for a daemon without one.
struct StatusPolicy {
  bool known = false;
  std::vector<std::string> files;  // the first few; file_count tells them all
  int64_t file_count = 0;
  int64_t rules = 0;
  double loaded_unix = 0;
  int64_t refused = 0;                                    // since the start
  int64_t refused_unmatched = 0;                          // since loaded, no rule matched
  std::vector<std::pair<std::string, int64_t>> refusals;  // rule (FILE:LINE), count since loaded
  std::string reload_error;  // the last reload that failed, "" since one worked
  double reload_error_unix = 0;
};

struct StatusDocument {
  std::string version;
  int64_t pid = -1;
  int64_t uid = -1;
  std::string user;
  int64_t started_unix = 0;
  std::vector<StatusKey> keys;
  std::vector<StatusSilentKey> silent_keys;
  int64_t probe = 0;
  std::vector<StatusCounter> requests;
  std::vector<StatusCauseCounter> causes;
  std::vector<double> duration_bounds;  // seconds, increasing
  std::vector<StatusDurations> durations;
  StatusPolicy policy;
  int64_t waiting = 0, dropped = 0, throttled = 0, unread_blocked = 0;
  // Requests not run because their reply could not reach the sender.
  int64_t undeliverable = 0;
  // The stream endpoint: connections now, refused, closed for stalling;
  // `has_stream` false for a daemon without one.
  bool has_stream = false;
  int64_t stream_connections = 0, stream_refused = 0, stream_stalled = 0;
  std::string failures_of;  // "own" or "all"
  std::vector<StatusFailure> failures;
};

// Reads the document's fields. 0, or -1 when `json` is not a JSON object.
int ParseStatusDocument(std::string_view json, StatusDocument* document);

// What a request was, to find its failure.
struct FailedRequest {
  int64_t uid = 0;
  int kind = 0;  // 16 or 17
  uint32_t serial = 0;
  int model = 0;
  int op = 0;
  double sent_unix = 0;  // wall-clock time when it was sent
};

// The newest failure of `request` in the document: same uid (any, in a
// document of the connecting user's own failures), kind, serial, model and
// operation (uid and kind only for a failure without them),
// recorded no earlier than a second before the request was sent (the
// daemon's clock and ours are the same, but its time stamp is taken when it
// handles the request). Null when none.
const StatusFailure* FindFailure(const StatusDocument& document, const FailedRequest& request);

}  // namespace korvelin::client
