#include "key/request/silent_keys.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "key/diagnostic.h"

namespace korvelin {
namespace {

int64_t SystemSteadyMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t SystemUnixMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const SilentKeyClock* silent_key_clock GUARDED_BY(brix_global_sem) = &kSystemSilentKeyClock;
// When the walk under way started, on the steady clock.
int64_t walk_started_ms GUARDED_BY(brix_global_sem) = 0;

SilentKey* Find(uint8_t bus, uint8_t address) REQUIRES(brix_global_sem) {
  for (std::size_t i = 0; i < silent_keys.count; ++i) {
    SilentKey& key = silent_keys.keys[i];
    if (key.bus == bus && key.address == address) return &key;
  }
  return nullptr;
}

void Forget(SilentKey* key) REQUIRES(brix_global_sem) {
  *key = silent_keys.keys[--silent_keys.count];
  silent_keys.keys[silent_keys.count] = SilentKey{};
}

// The line of one pass-over. The end is rounded up to the second, so that
// the key is asked again by the time the line names.
std::string PassOverLine(const SilentKey& key) {
  const time_t end = static_cast<time_t>((key.until_unix_ms + 999) / 1000);
  tm local{};
  char clock_text[16] = "??:??:??";
  if (localtime_r(&end, &local) != nullptr)
    std::snprintf(clock_text, sizeof clock_text, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                  local.tm_sec);
  return "key at bus " + std::to_string(key.bus) + " address " + std::to_string(key.address) +
         " does not answer; passed over until " + clock_text;
}

}  // namespace

const SilentKeyClock kSystemSilentKeyClock = {SystemSteadyMs, SystemUnixMs};

SilentKeys silent_keys;

void SetSilentKeyClock(const SilentKeyClock* clock) {
  silent_key_clock = clock != nullptr ? clock : &kSystemSilentKeyClock;
}

void BeginSilentKeyWalk() {
  walk_started_ms = silent_key_clock->SteadyMs();
  for (std::size_t i = 0; i < silent_keys.count; ++i) silent_keys.keys[i].seen = false;
}

bool PassOverSilentKey(uint8_t bus, uint8_t address) {
  SilentKey* key = Find(bus, address);
  if (key == nullptr) return false;
  key->seen = true;
  return walk_started_ms < key->until_ms;
}

void NoteIdentityOutcome(uint8_t bus, uint8_t address, bool timed_out) {
  SilentKey* key = Find(bus, address);
  if (!timed_out) {
    if (key != nullptr) Forget(key);
    return;
  }
  if (key == nullptr) {
    if (silent_keys.count == silent_keys.keys.size()) return;
    key = &silent_keys.keys[silent_keys.count++];
    *key = SilentKey{bus, address, 0, 0, 0, true};
  }
  key->pass_over_ms = key->pass_over_ms == 0 ? kFirstPassOverMs
                                             : std::min(key->pass_over_ms * 2, kLongestPassOverMs);
  // From the end of the wait that the key let pass, not from its start.
  key->until_ms = silent_key_clock->SteadyMs() + key->pass_over_ms;
  key->until_unix_ms = silent_key_clock->UnixMs() + key->pass_over_ms;
  key->seen = true;
  KeyDiagnostic(PassOverLine(*key));
}

void EndSilentKeyWalk(bool complete) {
  if (!complete) return;  // an unseen key may only lie beyond where it ended
  for (std::size_t i = 0; i < silent_keys.count;) {
    if (silent_keys.keys[i].seen) {
      ++i;
    } else {
      Forget(&silent_keys.keys[i]);
    }
  }
}

void ForgetSilentKeys() {
  silent_keys = SilentKeys{};
}

}  // namespace korvelin
