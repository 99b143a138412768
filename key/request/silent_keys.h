// Keys that did not answer their identity request in time. Every request
// probes the bus with the key mutex held, so a device that announces itself
// as a key but never answers would make every request of every user wait
// for it. Instead such a key costs the probe one identity wait and is then
// passed over by the following probes for a while: kFirstPassOverMs after
// its first silence, twice as long after each further one, at most
// kLongestPassOverMs. It is not recorded in the key table meanwhile, just as
// a key whose identity request failed is not.
//
// A key is known by where it sits (bus number and device address): a key
// plugged in again gets a new address and is asked at once, and the entry of
// an address where a complete walk found no device is forgotten. A key that
// answers again is forgotten too.
//
// Each silence posts one diagnostic line (key/diagnostic.h):
//   key at bus B address A does not answer; passed over until HH:MM:SS
// in local time, when the pass-over ends.
//
// Threading: the records are the key mutex's (brix_global_sem); the probe
// reads and writes them, the daemon's status copies them, all with it held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "key/sync/key_mutex.h"
#include "key/sync/thread_annotations.h"

namespace korvelin {

inline constexpr int64_t kFirstPassOverMs = 4000;
inline constexpr int64_t kLongestPassOverMs = 60000;
// Most silent keys remembered at once; one beyond that is asked every time.
inline constexpr std::size_t kSilentKeysKept = 32;

// Where the pass-over reads the time: a clock that never jumps, to measure
// it, and the wall clock, to tell people when it ends. Tests put their own.
struct SilentKeyClock {
  int64_t (*SteadyMs)();
  int64_t (*UnixMs)();
};
extern const SilentKeyClock kSystemSilentKeyClock;

// Replaces the clock (null: kSystemSilentKeyClock). The clock must outlive
// its use.
void SetSilentKeyClock(const SilentKeyClock* clock) REQUIRES(brix_global_sem);

struct SilentKey {
  uint8_t bus = 0;
  uint8_t address = 0;
  int64_t until_ms = 0;       // steady clock: when the pass-over ends
  int64_t until_unix_ms = 0;  // the same moment on the wall clock
  int64_t pass_over_ms = 0;   // length of the current pass-over
  bool seen = false;          // found by the walk under way
};

// The records. Entries [0, count) are in use.
struct SilentKeys {
  std::array<SilentKey, kSilentKeysKept> keys{};
  std::size_t count = 0;
};
extern SilentKeys silent_keys GUARDED_BY(brix_global_sem);

// The probe's side, around one walk of the bus:
// BeginSilentKeyWalk before the first device, then for each key device
// PassOverSilentKey, and NoteIdentityOutcome after each identity request
// that was sent; EndSilentKeyWalk with whether the walk saw every device.
void BeginSilentKeyWalk() REQUIRES(brix_global_sem);
// True when the key at `bus`/`address` is to be passed over now.
bool PassOverSilentKey(uint8_t bus, uint8_t address) REQUIRES(brix_global_sem);
// `timed_out`: the key did not answer in time; otherwise it answered, well
// or not, and is forgotten.
void NoteIdentityOutcome(uint8_t bus, uint8_t address, bool timed_out) REQUIRES(brix_global_sem);
void EndSilentKeyWalk(bool complete) REQUIRES(brix_global_sem);

// Forgets every silent key.
void ForgetSilentKeys() REQUIRES(brix_global_sem);

}  // namespace korvelin
