/*
 * Keeps, in process-wide records behind one mutex, what the status socket reports: request
 * counters by kind and result, failure causes, duration histograms by operation class, each user's
 * recent failures and the last probe's keys. The Record functions build what they store before
 * taking the records mutex and hold it only to update the maps. TakeStatusView copies everything
 * out under that mutex, then sorts and trims outside it. It calls the registered queue source
 * under that source's own lock and the policy source with no lock held.
 */
#include "daemon/service_status.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <utility>

#include "daemon/dispatch_stage.h"
#include "key/failure_causes.h"
#include "key/operations/operation_table.h"
#include "key/sync/mutex.h"
#include "key/wire.h"

namespace korvelin {
namespace {

struct Records {
  Mutex mutex;
  std::map<std::pair<int32_t, int32_t>, uint64_t> counters GUARDED_BY(mutex);
  std::map<std::pair<int32_t, std::string>, uint64_t> causes GUARDED_BY(mutex);
  std::map<std::string, StatusDurations> durations GUARDED_BY(mutex);
  std::map<uint32_t, std::deque<StatusFailure>> failures GUARDED_BY(mutex);
  std::vector<StatusKey> keys GUARDED_BY(mutex);
  std::vector<StatusSilentKey> silent_keys GUARDED_BY(mutex);
  int probe GUARDED_BY(mutex) = 0;
};

Records& TheRecords() {
  static Records records;  // lives for the process
  return records;
}

// The source of the queue counters, called under its own lock so that it
// is never called after it was replaced.
struct QueueSource {
  Mutex mutex;
  std::function<QueueCounts()> source GUARDED_BY(mutex);
};
QueueSource& TheQueueSource() {
  static QueueSource queue_source;  // lives for the process
  return queue_source;
}
std::atomic<PolicyView (*)()> policy_source{nullptr};

double NowUnix() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Once the table holds kRequestCounters pairs, a pair not yet in it is counted under kind 0 and
// its result, so made-up kinds add at most one counter per distinct result. Every request still
// adds exactly one to some counter, so the totals stay exact.
void Count(Records& r, int32_t kind, int32_t result) REQUIRES(r.mutex) {
  auto it = r.counters.find({kind, result});
  if (it == r.counters.end() && r.counters.size() >= kRequestCounters) {
    it = r.counters.find({0, result});  // the pair for every kind beyond the table
    if (it == r.counters.end()) it = r.counters.emplace(std::make_pair(0, result), 0).first;
  } else if (it == r.counters.end()) {
    it = r.counters.emplace(std::make_pair(kind, result), 0).first;
  }
  ++it->second;
}

// Every deque gets a push right after it is emplaced, so back() in the comparison below is never
// taken on an empty list.
void Keep(Records& r, const StatusFailure& failure) REQUIRES(r.mutex) {
  auto it = r.failures.find(failure.uid);
  if (it == r.failures.end()) {
    if (r.failures.size() >= kFailureUsers) {
      // The user evicted is the one whose newest failure is oldest, so a user who is still failing
      // keeps its history.
      auto stalest = std::min_element(r.failures.begin(), r.failures.end(), [](auto& a, auto& b) {
        return a.second.back().time_unix < b.second.back().time_unix;
      });
      r.failures.erase(stalest);
    }
    it = r.failures.emplace(failure.uid, std::deque<StatusFailure>{}).first;
  }
  // At kFailuresPerUser the oldest entry goes first. For example, 37 failures of one user leave
  // the last 32.
  if (it->second.size() >= kFailuresPerUser) it->second.pop_front();
  it->second.push_back(failure);
}

}  // namespace

void SetQueueCountsSource(std::function<QueueCounts()> source) {
  QueueSource& q = TheQueueSource();
  MutexLock lock(&q.mutex);
  q.source = std::move(source);
}

void SetPolicySource(PolicyView (*source)()) {
  policy_source.store(source);
}

// The result is the first four body bytes, little-endian, as written into the reply. The failure
// is filled in before the lock only when the dispatch stage shows one, so success costs nothing
// but the counter.
void RecordRequest(const ServiceDatagram& dg, int32_t kind, const DispatchReport* report) {
  const auto result = static_cast<int32_t>(LoadLe32(dg.body));
  StatusFailure failure{};
  const int stage = report != nullptr ? DispatchStage(result, *report) : kStageNone;
  if (stage != kStageNone) {
    failure.time_unix = NowUnix();
    failure.uid = dg.sender_cred.uid;
    failure.kind = kind;
    failure.decoded = report->decoded;
    failure.serial = report->serial;
    failure.model = report->model;
    failure.op = report->op_code;
    failure.stage = stage;
    if (report->denied) failure.rule = report->denied_by;
  }
  Records& r = TheRecords();
  MutexLock lock(&r.mutex);
  Count(r, kind, result);
  if (stage != kStageNone) {
    // Kinds with a report are the two that go to the keys, and causes are
    // a short table: these counters stay few.
    if (const FailureCause* cause = FindFailureCause(stage); cause != nullptr)
      ++r.causes[{kind, cause->id}];
    Keep(r, failure);
  }
}

// A negative elapsed time is clamped to 0 and lands in bucket 0. The loop stops at the first bound
// not below the time, so 0.003 s passes 0.001 and stops at 0.005, which is bucket 1. Anything
// above 10 s gets index 12, the extra last bucket.
void RecordDuration(const DispatchReport& report, int64_t elapsed_us) {
  const OperationClass klass = report.decoded ? ClassOf(report.op_code) : OperationClass::kNone;
  const std::string name = klass == OperationClass::kNone ? "unknown" : OperationClassName(klass);
  const double seconds = static_cast<double>(std::max<int64_t>(elapsed_us, 0)) / 1e6;
  std::size_t bucket = 0;
  while (bucket < std::size(kDurationBounds) && seconds > kDurationBounds[bucket]) ++bucket;
  Records& r = TheRecords();
  MutexLock lock(&r.mutex);
  StatusDurations& d = r.durations[name];
  d.operation_class = name;
  ++d.buckets[bucket];
  ++d.count;
  d.sum_seconds += seconds;
}

// Both lists are built while holding only the key mutex; the records mutex is taken just to swap
// them in.
void RecordProbe(int probe_result) {
  std::vector<StatusKey> keys;
  const BusOps& bus = ActiveBus();
  // Null slots are skipped, but the first slot without a device ends the scan.
  for (const KeySlot* slot : p_viviro_table) {
    if (slot == nullptr) continue;
    if (slot->device == nullptr) break;  // end of the attached keys
    StatusKey key{slot->serial, slot->model, IsNewerKey(slot->serial), 0, 0};
    if (bus.Locate != nullptr) bus.Locate(slot->device, &key.bus, &key.address);
    keys.push_back(key);
  }
  std::vector<StatusSilentKey> silent;
  for (std::size_t i = 0; i < silent_keys.count; ++i) {
    const SilentKey& k = silent_keys.keys[i];
    // The silent key's time is kept in milliseconds and shown in seconds.
    silent.push_back({k.bus, k.address, static_cast<double>(k.until_unix_ms) / 1000});
  }
  Records& r = TheRecords();
  MutexLock lock(&r.mutex);
  r.keys = std::move(keys);
  r.silent_keys = std::move(silent);
  r.probe = probe_result;
}

int LastProbeResult() {
  Records& r = TheRecords();
  MutexLock lock(&r.mutex);
  return r.probe;
}

StatusView TakeStatusView(uid_t uid, bool all) {
  StatusView view;
  Records& r = TheRecords();
  {
    MutexLock lock(&r.mutex);
    view.keys = r.keys;
    view.silent_keys = r.silent_keys;
    view.probe = r.probe;
    for (const auto& [key, count] : r.counters)
      view.requests.push_back({key.first, key.second, count});
    for (const auto& [key, count] : r.causes) view.causes.push_back({key.first, key.second, count});
    for (const auto& [name, d] : r.durations) view.durations.push_back(d);
    for (const auto& [owner, list] : r.failures) {
      if (!all && owner != uid) continue;
      view.failures.insert(view.failures.end(), list.begin(), list.end());
    }
  }
  // The failures are gathered user by user, then ordered by time. A stable sort keeps one user's
  // equal-time failures in the order they were kept.
  std::stable_sort(
      view.failures.begin(), view.failures.end(),
      [](const StatusFailure& a, const StatusFailure& b) { return a.time_unix < b.time_unix; });
  // Only the kFailuresShown newest remain. For example, 256 users with one failure each yield the
  // last 128.
  if (view.failures.size() > kFailuresShown)
    view.failures.erase(view.failures.begin(), view.failures.end() - kFailuresShown);
  {
    QueueSource& q = TheQueueSource();
    MutexLock lock(&q.mutex);
    // Calling the source under the lock that SetQueueCountsSource takes means a replaced source is
    // never called afterwards.
    if (q.source) view.queue = q.source();
  }
  if (PolicyView(*source)() = policy_source.load(); source != nullptr) view.policy = source();
  return view;
}

// The registered queue and policy sources are left as they are; the test fixture clears the queue
// source itself.
void ResetServiceStatus() {
  Records& r = TheRecords();
  MutexLock lock(&r.mutex);
  r.counters.clear();
  r.causes.clear();
  r.durations.clear();
  r.failures.clear();
  r.keys.clear();
  r.silent_keys.clear();
  r.probe = 0;
}

}  // namespace korvelin
