// What the daemon's status socket shows: counters of the requests by kind and
// result, each user's most recent failures, the keys of the last probe and
// the request queue's counters. Nothing here holds a password, data bytes or
// key material: a failure is kept as the numbers the request log prints.
//
// Threading: every function may be called from any thread; the records sit
// behind one mutex of their own, never held while anything else is locked or
// waited on. RecordProbe reads the key table and must be called with the key
// mutex (brix_global_sem) held, which the analysis checks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "key/viviro.h"

namespace korvelin {

// Most failures kept per user, and most users whose failures are kept (the
// user whose newest failure is oldest makes room for a new one).
inline constexpr std::size_t kFailuresPerUser = 32;
inline constexpr std::size_t kFailureUsers = 256;
// Most failures a view carries (the newest), which keeps the status
// document small whoever asks.
inline constexpr std::size_t kFailuresShown = 128;
// Most (kind, result) counters; once full, a new pair is counted under
// kind 0 and its result (the daemon answers every other kind with -1).
inline constexpr std::size_t kRequestCounters = 64;

struct QueueCounts {
  uint64_t waiting, dropped, throttled, unread_blocked;
  // Requests not run because their reply could not reach the sender.
  uint64_t undeliverable;
  // The stream endpoint: connections open now, refused over a bound and
  // closed for stalling, since start.
  uint64_t stream_connections, stream_refused, stream_stalled;
};

// Registers the function that reports the request queue's counters (empty:
// all counts 0). It is called under a lock of its own, which setting it
// takes too: once this returns, the previous source is not called again.
void SetQueueCountsSource(std::function<QueueCounts()> source);

// The access policy in force (daemon/access_control.h), as the status
// document shows it.
struct PolicyRuleView {
  std::string where;      // FILE:LINE
  uint64_t refusals = 0;  // since the policy was loaded
};
struct PolicyView {
  std::vector<std::string> files;  // empty: no policy, everybody may do everything
  std::vector<PolicyRuleView> rules;
  double loaded_unix = 0;
  // Refused since loaded because no rule matched.
  uint64_t unmatched_refusals = 0;
  // Refused since the start, under every policy loaded.
  uint64_t refused = 0;
  // The last reload that failed and kept the policy in force ("" when none
  // failed since the last that worked), and when.
  std::string reload_error;
  double reload_error_unix = 0;
};

// Registers the function that reports the access policy (null: none). It is
// called without any lock of this file held.
void SetPolicySource(PolicyView (*source)());

// Counts one answered request and, for a failed dispatch, keeps it among its
// sender's failures. `report` is null for a request that needed no key. Call
// it before the reply is sent: a client reads the status socket as soon as
// it has a 20022.
void RecordRequest(const ServiceDatagram& dg, int32_t kind, const DispatchReport* report);

// Takes the key table's keys and the silent keys that it passes over as the
// last probe's, with the probe's result. Call with the key mutex held, right
// after a probe.
void RecordProbe(int probe_result) REQUIRES(brix_global_sem);

// The result RecordProbe last took.
int LastProbeResult();

struct StatusKey {
  uint32_t serial;
  uint8_t model;
  bool newer;
  uint8_t bus, address;  // 0 when the bus has no numbers
};

// A key that the probe passes over because it did not answer its identity
// request (key/request/silent_keys.h).
struct StatusSilentKey {
  uint8_t bus, address;
  double until_unix;  // when the probe asks it again
};

struct StatusCounter {
  int32_t kind;
  int32_t result;
  uint64_t count;
};

struct StatusFailure {
  double time_unix;
  uint32_t uid;
  int32_t kind;
  bool decoded;  // serial, model and op known
  uint32_t serial;
  uint8_t model;
  uint8_t op;
  int stage;
  // A refusal of the access policy: the rule, FILE:LINE ("" when no rule
  // matched).
  std::string rule;
};

// Answered failures (20022) by request kind and cause identifier
// (key/failure_causes.h).
struct StatusCauseCounter {
  int32_t kind;
  std::string cause;
  uint64_t count;
};

// Upper bounds (seconds) of the buckets of request durations, from receipt
// to reply; one more bucket takes what lies above the last.
inline constexpr double kDurationBounds[] = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,   1,    2.5,   5,    10};
inline constexpr std::size_t kDurationBuckets = std::size(kDurationBounds) + 1;

// The durations of the requests of one operation class that ran on the
// keys: how many fell in each bucket (not cumulated), their number and sum.
struct StatusDurations {
  std::string operation_class;  // "check" .. "manage", or "unknown"
  uint64_t buckets[kDurationBuckets] = {};
  uint64_t count = 0;
  double sum_seconds = 0;
};

// Counts the time from receipt to reply of a request that went to the keys
// (not one the policy refused), under the class of its operation (unknown
// when it could not be read).
void RecordDuration(const DispatchReport& report, int64_t elapsed_us);

struct StatusView {
  std::vector<StatusKey> keys;
  std::vector<StatusSilentKey> silent_keys;
  int probe = 0;
  std::vector<StatusCounter> requests;     // by kind, then result
  std::vector<StatusCauseCounter> causes;  // by kind, then cause
  std::vector<StatusDurations> durations;  // by class, those that ran
  QueueCounts queue{};
  std::vector<StatusFailure> failures;  // oldest first
  PolicyView policy;
};

// A copy of the records as `uid` may see them: every user's failures when
// `all`, else only its own; at most the kFailuresShown newest.
StatusView TakeStatusView(uid_t uid, bool all);

// Forgets everything recorded (for tests).
void ResetServiceStatus();

}  // namespace korvelin
