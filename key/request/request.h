// Request handling in the daemon: the key table, key discovery (the probe)
// and the dispatch of one received datagram to the key it names.
//
// Threading: the key table is touched only with the key mutex
// (brix_global_sem) held, and the probe and the dispatch run only with it
// held; clang's thread-safety analysis checks both.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "key/link/link.h"
#include "key/protocol/wire_format.h"
#include "key/request/envelope.h"
#include "key/sync/key_mutex.h"
#include "key/sync/thread_annotations.h"

namespace korvelin {

// One attached key. `device` holds a device reference that the probe took
// on the active bus (BusOps::RetainDevice). The probe rewrites a slot while
// the dispatch and the status document read it, so each field is read and
// written only with the key mutex held.
struct KeySlot {
  LinkDevice device GUARDED_BY(brix_global_sem);
  uint32_t serial GUARDED_BY(brix_global_sem);
  uint8_t model GUARDED_BY(brix_global_sem);
};

inline constexpr std::size_t kKeySlots = 32;
// Global key table; slots are allocated at start-up and live for the process.
// Touched only with the key mutex held.
extern KeySlot* p_viviro_table[kKeySlots] GUARDED_BY(brix_global_sem);

// Rebuilds the key table from the active bus (key/usb/bus.h); the number of
// keys recorded, or a negative code of the bus. When `open_failed` is not
// null it tells whether the walk ended at a key that could not be opened
// (the result is 0 then).
int probe_viviro(bool* open_failed = nullptr) REQUIRES(brix_global_sem);

// One received request and, after the dispatch, its reply.
struct ServiceDatagram {
  uint8_t body[kDatagramSize];
  sockaddr_un sender;  // whole address, so long sender paths are answered too
  socklen_t sender_len;
  int32_t reply_len;
  // The sender's process and user as the kernel passed them (the daemon's
  // socket always asks for them; zero, and not known, when a socket does
  // not), and when the
  // datagram was received (CLOCK_MONOTONIC, microseconds).
  ucred sender_cred;
  bool sender_cred_known;
  int64_t received_us;
  // The socket file of a path-bound sender as the daemon found it on
  // receipt; the reply goes to that file only (daemon/reply_route.h).
  uint64_t reply_dev;
  uint64_t reply_ino;
  // The stream connection the request came on (daemon/stream_server.h); 0
  // for a datagram.
  uint64_t stream_id;
};

// What one dispatch came to, for the daemon's request log. It carries no
// password, data or key material.
struct DispatchReport {
  int keys_found = 0;        // the probe's result
  bool open_failed = false;  // the probe met a key that it could not open
  // Read from the request (for the enciphered kind, once deciphered).
  bool decoded = false;
  uint32_t serial = 0;
  uint8_t model = 0;
  uint8_t op_code = 0;
  int envelope_result = 0;  // enciphered kind: why the block did not open
  // The operation's result on each key tried, in order (0 for a key that ran
  // it but whose reply could not be made).
  int tries = 0;
  int codes[kKeySlots] = {};
  // Set by the daemon before any dispatch: its access policy refused the
  // request, which then reached no key. `denied_by` names the rule
  // (FILE:LINE), empty when no rule matched.
  bool denied = false;
  std::string denied_by;
};

// How the dispatch opens an enciphered request block and seals its reply
// (see key/request/envelope.h). The daemon uses the key file
// (kKeyFileEnvelopeOps); tests put a table with a key of their own, or a
// seal that fails, in its place. Same rules as the active bus
// (key/usb/bus.h): replaced only while no dispatch runs.
struct EnvelopeOps {
  int (*Open)(const uint8_t* block, uint8_t* record, EnvelopeState* state);
  int (*Seal)(const EnvelopeState* state, const uint8_t* record, uint8_t* out);
};
extern const EnvelopeOps kKeyFileEnvelopeOps;
const EnvelopeOps& ActiveEnvelope();
// Replaces the active table; 0, or -1 (and the active table kept) for a null
// table or a null function. The table must outlive its use.
int SetActiveEnvelope(const EnvelopeOps* ops);
// Puts kKeyFileEnvelopeOps back.
void ResetActiveEnvelope();

// Dispatches one datagram; 0, 20022 or -1. Leaves body bytes 0..3 alone.
// Fills `report` when it is not null. Called only with the key mutex held.
int ioctl_viviro(ServiceDatagram* dg, DispatchReport* report = nullptr) REQUIRES(brix_global_sem);

}  // namespace korvelin
