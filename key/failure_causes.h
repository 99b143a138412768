// Why a request failed, in plain words: the one table from the stage code of
// a failed request (what the daemon's request log prints as stage=, and its
// status socket as "stage") to a stable cause identifier and a sentence for
// people. The daemon fills its records from it; the client library, kvctl and
// the Python binding print the same words from it.
//
// Header only, no state, no daemon code: any C++ program may include it.
// Stage codes and cause identifiers are a published interface: a code keeps
// its meaning once released, new codes are added at the end.
#pragma once

#include <cstddef>

namespace korvelin {

// Stage codes. 0 is a request that did not fail at a key (served, or a kind
// the daemon does not know). Which result code comes to which stage is
// key/operations/result_codes.h; the codes in brackets are examples.
enum FailureStage : int {
  kStageNone = 0,
  kStageNoKey = 1,            // no attached key has the request's serial and model
  kStageOpenFailed = 2,       // a key is listed but the daemon cannot open it
  kStageNoReply = 3,          // the key never answered the reply read (10082)
  kStageStatusRefused = 4,    // the key's status byte refused (10301)
  kStageNotAllowed = 5,       // operation the key's generation does not allow (40)
  kStageOpeningFrame = 6,     // link: opening frame (10031)
  kStageCommandFrame = 7,     // link: command frame (10041)
  kStageCredentialFrame = 8,  // link: credential frame (10101)
  kStageHostFrame = 9,        // link: host frame (19000)
  kStageDataFrame = 10,       // link: data frame or its acknowledgement (10081)
  kStageRefresh = 11,         // link: reopening the key after a write (30020)
  kStageLinkOther = 12,       // link: a result code not listed above
  kStageEnvelope = 13,        // enciphered request cannot be deciphered
  kStageReplySeal = 14,       // enciphered reply cannot be made after the operation ran
  kStageKeyFile = 15,         // the daemon's envelope key file is missing or refused
  kStageUsb = 16,             // USB cannot be listed
  kStageChecks = 17,          // the daemon's checks refused the request (6, 6000, 17000, 18000)
  kStageDenied = 18,          // the daemon's access policy refused the requester
};

struct FailureCause {
  int stage;
  const char* id;    // stable identifier, e.g. "no-key"
  const char* text;  // one plain-words sentence, no line end
};

inline constexpr FailureCause kFailureCauses[] = {
    {kStageNoKey, "no-key", "no key with that serial number and model is attached"},
    {kStageOpenFailed, "open-failed",
     "the key could not be opened (permissions: is the udev rule in place?)"},
    {kStageNoReply, "refused",
     "the key refused the operation: it did not answer (wrong password, or an operation this "
     "key does not allow)"},
    {kStageStatusRefused, "refused",
     "the key refused the operation: wrong password or host identifier"},
    {kStageNotAllowed, "refused", "the key refused the operation: this key does not allow it"},
    {kStageOpeningFrame, "link-failed", "the link to the key failed at the opening frame"},
    {kStageCommandFrame, "link-failed", "the link to the key failed at a command frame"},
    {kStageCredentialFrame, "link-failed", "the link to the key failed at the credential frame"},
    {kStageHostFrame, "link-failed", "the link to the key failed at the host frame"},
    {kStageDataFrame, "link-failed",
     "the link to the key failed at a data frame or its acknowledgement"},
    {kStageRefresh, "link-failed",
     "the link to the key failed when the key was reopened after a write"},
    {kStageLinkOther, "link-failed", "the link to the key failed"},
    {kStageEnvelope, "envelope-failed",
     "the enciphered request could not be deciphered (the client's key file differs from the "
     "daemon's)"},
    {kStageReplySeal, "envelope-failed",
     "the operation ran but its enciphered reply could not be made"},
    {kStageKeyFile, "key-file-refused",
     "the daemon's envelope key file is missing or refused (see the daemon's output)"},
    {kStageUsb, "usb-unavailable", "the daemon cannot list USB devices"},
    {kStageChecks, "checks-refused",
     "the daemon's checks refused the request before any key ran it (address, byte count, "
     "model or operation out of range)"},
    {kStageDenied, "denied",
     "the daemon's access policy refuses this user this operation on this key"},
};

// The table's entry for `stage`, or null for kStageNone and unknown codes.
constexpr const FailureCause* FindFailureCause(int stage) {
  for (const FailureCause& cause : kFailureCauses) {
    if (cause.stage == stage) return &cause;
  }
  return nullptr;
}

}  // namespace korvelin
