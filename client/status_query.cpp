/*
 * Finds the status socket beside the request socket, reads its single JSON document over a
 * non-blocking Unix stream connection, turns that document into StatusDocument structures, and
 * picks out the failure that matches a request. The usual order is StatusSocketBeside, then
 * ReadStatusSocket, then ParseStatusDocument, then FindFailure on the parsed result. Parsing is
 * lenient field by field: Integer and Array fall back to defaults or skip a member of the wrong
 * type or range, so one bad field never rejects the document. Only text that is not a JSON object
 * makes the parse fail.
 */
#include "client/status_query.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "client/json_reader.h"
#include "client/korvelin.h"
#include "client/socket_wait.h"
#include "key/unique_fd.h"

namespace korvelin::client {
namespace {

// A JSON number as an integer of the field's range; `fallback` when the
// value is missing, not a number, not whole or out of range.
int64_t Integer(const JsonValue& object, std::string_view name, int64_t low, int64_t high,
                int64_t fallback) {
  const double n = object.NumberOr(name, std::nan(""));
  // NaN fails both comparisons, so a missing or non-numeric field falls back; 3.5 fails the floor
  // test and 4294967296 fails a UINT32_MAX upper bound.
  if (!(n >= static_cast<double>(low) && n <= static_cast<double>(high)) || n != std::floor(n)) {
    return fallback;
  }
  return static_cast<int64_t>(n);
}

// 2^53: every integer up to it is exactly representable in a double, so counts, pids and times
// bounded by it convert back to int64_t without loss.
constexpr int64_t kMaxInt64Exact = int64_t{1} << 53;

// Null when the member is absent or not an array, so callers skip that whole section.
const std::vector<JsonValue>* Array(const JsonValue& object, std::string_view name) {
  const JsonValue* member = object.Find(name);
  if (member == nullptr || member->type != JsonValue::Type::kArray) return nullptr;
  return &member->items;
}

}  // namespace

bool StatusSocketBeside(const char* socket_path, char* out, std::size_t capacity) {
  static constexpr char kName[] = "status";
  const char* slash = std::strrchr(socket_path, '/');
  // Keeps everything up to and including the last slash; a path without a slash gives an empty
  // directory, so the result is the bare name.
  const std::size_t dir_length =
      slash == nullptr ? 0 : static_cast<std::size_t>(slash - socket_path) + 1;
  // sizeof kName counts the terminating NUL: for /var/run/korvelin/u.daemon the 18-byte directory
  // plus 7 needs a capacity of at least 25; out is not written when it does not fit.
  if (dir_length + sizeof kName > capacity) return false;
  std::memcpy(out, socket_path, dir_length);
  std::memcpy(out + dir_length, kName, sizeof kName);
  return true;
}

int ReadStatusSocket(const char* path, int timeout_ms, std::string* document) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  // The zeroed address supplies the terminating NUL, so a path that would fill sun_path is
  // refused, as is an empty one, before any socket is made.
  if (length == 0 || length >= sizeof address.sun_path) return KORVELIN_E_ARGUMENT;
  std::memcpy(address.sun_path, path, length);
  // One deadline covers the connect and every read that follows.
  const int64_t deadline = DeadlineAfter(timeout_ms);

  // Non-blocking so that connect and recv return at once, leaving all waiting to WaitFor and its
  // deadline.
  UniqueFd sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return KORVELIN_E_SYSTEM;
  if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A full listen queue makes a non-blocking connect wait for room.
    if (errno != EINPROGRESS && errno != EAGAIN) return ConnectError(errno);
    // Writable means the pending connect has finished, one way or the other; SO_ERROR below tells
    // which.
    const int waited = WaitFor(sock.fd, POLLOUT, deadline);
    if (waited != KORVELIN_OK) return waited;
    int error = 0;
    socklen_t error_length = sizeof error;
    if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
      return KORVELIN_E_SYSTEM;
    }
    // A deferred failure maps through ConnectError just as an immediate one does, so a refused
    // connection still reads as no daemon.
    if (error != 0) return ConnectError(error);
  }

  // Collected locally and moved into *document only at the end, so on any failure the caller's
  // string keeps its old contents.
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(sock.fd, buffer, sizeof buffer, 0);
    // The daemon closes after writing its one document, so end of stream is the only successful
    // way out of the loop.
    if (n == 0) break;
    if (n > 0) {
      // Checked before appending, so text never grows past kMaxStatusDocument; a document of
      // exactly that size is accepted.
      if (text.size() + static_cast<std::size_t>(n) > kMaxStatusDocument) {
        return KORVELIN_E_BAD_REPLY;
      }
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    // No data yet on the non-blocking socket: wait for more until the deadline, then call recv
    // again.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return KORVELIN_E_SYSTEM;
    const int waited = WaitFor(sock.fd, POLLIN, deadline);
    if (waited != KORVELIN_OK) return waited;
  }
  *document = std::move(text);
  return KORVELIN_OK;
}

int ParseStatusDocument(std::string_view json, StatusDocument* document) {
  JsonValue root;
  // A top-level value other than an object, such as [], is refused; this is the only way the parse
  // fails.
  if (ParseJson(json, &root) != 0 || root.type != JsonValue::Type::kObject) return -1;
  // Built in a local and moved out at the end, so *document is untouched when parsing fails.
  StatusDocument d;
  d.version = root.StringOr("version");
  // A missing pid or uid stays -1 to mark it unknown, whereas counters fall back to 0.
  d.pid = Integer(root, "pid", 0, kMaxInt64Exact, -1);
  d.uid = Integer(root, "uid", 0, UINT32_MAX, -1);
  d.user = root.StringOr("user");
  d.started_unix = Integer(root, "started_unix", 0, kMaxInt64Exact, 0);
  // Unlike the other counters, probe may be negative, so its range is symmetric.
  d.probe = Integer(root, "probe", -kMaxInt64Exact, kMaxInt64Exact, 0);
  d.failures_of = root.StringOr("failures_of");
  if (const auto* keys = Array(root, "keys")) {
    for (const JsonValue& k : *keys) {
      // Entries that are not objects are skipped, but an object with bad fields is still added
      // with defaults: [{"serial":4294967296},7] gives one key with serial 0.
      if (k.type != JsonValue::Type::kObject) continue;
      StatusKey key;
      // The 0..UINT32_MAX bound makes the narrowing cast exact.
      key.serial = static_cast<uint32_t>(Integer(k, "serial", 0, UINT32_MAX, 0));
      key.model = static_cast<int>(Integer(k, "model", 0, 255, -1));
      key.generation = k.StringOr("generation");
      key.bus = static_cast<int>(Integer(k, "bus", 0, 255, -1));
      key.address = static_cast<int>(Integer(k, "address", 0, 255, -1));
      d.keys.push_back(std::move(key));
    }
  }
  if (const auto* silent = Array(root, "silent_keys")) {
    for (const JsonValue& k : *silent) {
      if (k.type != JsonValue::Type::kObject) continue;
      // until_unix is taken as any number, with no range check.
      d.silent_keys.push_back({static_cast<int>(Integer(k, "bus", 0, 255, -1)),
                               static_cast<int>(Integer(k, "address", 0, 255, -1)),
                               k.NumberOr("until_unix", 0)});
    }
  }
  if (const auto* requests = Array(root, "requests")) {
    for (const JsonValue& r : *requests) {
      if (r.type != JsonValue::Type::kObject) continue;
      d.requests.push_back({Integer(r, "kind", INT32_MIN, INT32_MAX, 0),
                            Integer(r, "result", INT32_MIN, INT32_MAX, 0),
                            Integer(r, "count", 0, kMaxInt64Exact, 0)});
    }
  }
  if (const auto* causes = Array(root, "request_causes")) {
    for (const JsonValue& c : *causes) {
      if (c.type != JsonValue::Type::kObject) continue;
      d.causes.push_back({Integer(c, "kind", INT32_MIN, INT32_MAX, 0), c.StringOr("cause"),
                          Integer(c, "count", 0, kMaxInt64Exact, 0)});
    }
  }
  // The init-statement keeps the lookup scoped to its check; a durations member that is not an
  // object leaves both bounds and classes empty.
  if (const JsonValue* durations = root.Find("durations");
      durations != nullptr && durations->type == JsonValue::Type::kObject) {
    if (const auto* bounds = Array(*durations, "bounds_seconds")) {
      for (const JsonValue& b : *bounds) {
        // Non-numeric bounds are dropped, while a bad bucket below is kept as 0.
        if (b.type == JsonValue::Type::kNumber) d.duration_bounds.push_back(b.number);
      }
    }
    if (const auto* classes = Array(*durations, "classes")) {
      for (const JsonValue& c : *classes) {
        if (c.type != JsonValue::Type::kObject) continue;
        StatusDurations one;
        one.operation_class = c.StringOr("class");
        if (const auto* buckets = Array(c, "buckets")) {
          for (const JsonValue& b : *buckets) {
            // A non-numeric or negative bucket is stored as 0 rather than dropped, so later
            // buckets keep their positions; a fractional count is truncated by the cast.
            one.buckets.push_back(b.type == JsonValue::Type::kNumber && b.number >= 0
                                      ? static_cast<int64_t>(b.number)
                                      : 0);
          }
        }
        one.count = Integer(c, "count", 0, kMaxInt64Exact, 0);
        one.sum_seconds = c.NumberOr("sum_seconds", 0);
        d.durations.push_back(std::move(one));
      }
    }
  }
  if (const JsonValue* policy = root.Find("policy");
      policy != nullptr && policy->type == JsonValue::Type::kObject) {
    StatusPolicy& p = d.policy;
    // Any object under policy marks it known, even an empty one, so callers can tell a daemon
    // without a policy from one with zero rules.
    p.known = true;
    if (const auto* files = Array(*policy, "files")) {
      for (const JsonValue& f : *files) {
        if (f.type == JsonValue::Type::kString) p.files.push_back(f.string);
      }
    }
    p.file_count = Integer(*policy, "file_count", 0, kMaxInt64Exact, 0);
    p.rules = Integer(*policy, "rules", 0, kMaxInt64Exact, 0);
    p.loaded_unix = policy->NumberOr("loaded_unix", 0);
    p.refused = Integer(*policy, "refused", 0, kMaxInt64Exact, 0);
    p.refused_unmatched = Integer(*policy, "refused_unmatched", 0, kMaxInt64Exact, 0);
    if (const auto* refusals = Array(*policy, "refusals")) {
      for (const JsonValue& r : *refusals) {
        if (r.type != JsonValue::Type::kObject) continue;
        p.refusals.emplace_back(r.StringOr("rule"), Integer(r, "count", 0, kMaxInt64Exact, 0));
      }
    }
    p.reload_error = policy->StringOr("reload_error");
    p.reload_error_unix = policy->NumberOr("reload_error_unix", 0);
  }
  // Without a queue object all five counters stay 0.
  if (const JsonValue* queue = root.Find("queue");
      queue != nullptr && queue->type == JsonValue::Type::kObject) {
    d.waiting = Integer(*queue, "waiting", 0, kMaxInt64Exact, 0);
    d.dropped = Integer(*queue, "dropped", 0, kMaxInt64Exact, 0);
    d.throttled = Integer(*queue, "throttled", 0, kMaxInt64Exact, 0);
    d.unread_blocked = Integer(*queue, "unread_blocked", 0, kMaxInt64Exact, 0);
    d.undeliverable = Integer(*queue, "undeliverable", 0, kMaxInt64Exact, 0);
  }
  if (const JsonValue* stream = root.Find("stream");
      stream != nullptr && stream->type == JsonValue::Type::kObject) {
    // Set whenever the object is present, so zero counts still show a daemon that has the
    // endpoint.
    d.has_stream = true;
    d.stream_connections = Integer(*stream, "connections", 0, kMaxInt64Exact, 0);
    d.stream_refused = Integer(*stream, "refused", 0, kMaxInt64Exact, 0);
    d.stream_stalled = Integer(*stream, "stalled", 0, kMaxInt64Exact, 0);
  }
  if (const auto* failures = Array(root, "failures")) {
    for (const JsonValue& f : *failures) {
      if (f.type != JsonValue::Type::kObject) continue;
      StatusFailure failure;
      failure.time_unix = f.NumberOr("time_unix", 0);
      failure.uid = Integer(f, "uid", 0, UINT32_MAX, -1);
      failure.kind = Integer(f, "kind", INT32_MIN, INT32_MAX, -1);
      // Read into an int64_t first so that -1 can mark a missing serial before it is narrowed into
      // the uint32_t field.
      const int64_t serial = Integer(f, "serial", 0, UINT32_MAX, -1);
      failure.model = static_cast<int>(Integer(f, "model", 0, 255, -1));
      failure.op = static_cast<int>(Integer(f, "op", 0, 255, -1));
      // Identified only when serial, model and op are all valid; FindFailure compares them only
      // then.
      failure.identified = serial >= 0 && failure.model >= 0 && failure.op >= 0;
      // An unidentified failure stores serial 0 rather than -1 wrapped to UINT32_MAX.
      failure.serial = static_cast<uint32_t>(serial < 0 ? 0 : serial);
      failure.stage = Integer(f, "stage", INT32_MIN, INT32_MAX, 0);
      failure.cause = f.StringOr("cause");
      failure.text = f.StringOr("text");
      d.failures.push_back(std::move(failure));
    }
  }
  *document = std::move(d);
  return 0;
}

const StatusFailure* FindFailure(const StatusDocument& document, const FailedRequest& request) {
  // A document of the connecting user's own failures names that user as the
  // daemon sees it, which is this process's user only on this machine and
  // outside a user namespace: over an ssh forward it is the login, in a
  // container the user its root maps to. The same path leads to both
  // sockets, so the daemon saw the request from that user too.
  const bool own_only = document.failures_of == "own";
  // Tracks the best match so far; stays null when no entry passes.
  const StatusFailure* newest = nullptr;
  for (const StatusFailure& f : document.failures) {
    // Uid is compared only in a document of every user's failures; a failure without a cause never
    // matches.
    if ((!own_only && f.uid != request.uid) || f.kind != request.kind || f.cause.empty()) {
      continue;
    }
    // An unidentified failure skips this check, so uid, kind and time alone decide it.
    if (f.identified &&
        (f.serial != request.serial || f.model != request.model || f.op != request.op)) {
      continue;
    }
    // One second of slack: a failure recorded 0.9 s before sending still counts, one recorded 1.5
    // s before does not.
    if (f.time_unix < request.sent_unix - 1.0) continue;
    // Newest last in the document; equal times keep the later entry.
    if (newest == nullptr || f.time_unix >= newest->time_unix) newest = &f;
  }
  return newest;
}

}  // namespace korvelin::client
