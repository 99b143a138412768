// Every result code an operation can end with, named, and the failure stage
// (key/failure_causes.h) each one comes to.
//
// A result is built up in layers: a link function fails with 1 (a frame
// could not be sent) or 2 (its reply could not be read); the sequence adds
// the offset of the frame it was at; KernelEntry has a few results of its
// own; VUZAKernelEntry adds kExchangeOffset to everything the exchange
// returned, and returns its own checks, made before any traffic, as they are.
// The table below is the one place that says what the sums mean.
//
// Threading: constant expressions, no state.
#pragma once

#include "key/failure_causes.h"

namespace korvelin {

// What a link function returns when it fails.
inline constexpr int kLinkSendFailed = 1;
inline constexpr int kLinkReplyFailed = 2;

// Offsets the sequences add to a link function's failure, by frame.
inline constexpr int kOpeningFrameOffset = 30;
inline constexpr int kCommandFrameOffset = 40;
inline constexpr int kCredentialFrameOffset = 100;
inline constexpr int kDataOrReplyOffset = 80;

// Raw results of KernelEntry and the mapping steps that are not link failures.
inline constexpr int kResultBadAnswer = 81;        // acknowledgement is not AA 55
inline constexpr int kResultStatusRefused = 301;   // operation 61's status byte
inline constexpr int kResultUnknownOpCode = 8000;  // no sequence for OpCode
inline constexpr int kResultRefreshOpen = 20020;   // refresh could not open the key
inline constexpr int kRawBadModel = 7000;          // operation 21 asked for a model past 15
inline constexpr int kRawHostFrame = 9000;         // the host frame of operation 62 failed
// A byte count that would make an operation read past Data or write past the
// output area. VUZAKernelEntry refuses such requests with this code before
// anything is sent; KernelEntry refuses them the same way when called alone.
inline constexpr int kResultRangeRefused = 6;

// Added by VUZAKernelEntry to every non-zero result of the exchange.
inline constexpr int kExchangeOffset = 10000;

// VUZAKernelEntry's own checks, returned without the offset.
inline constexpr int kCheckRange = 6;      // address range, or a byte count of 0
inline constexpr int kCheckOldKey = 40;    // an operation older keys do not have
inline constexpr int kCheckCount = 6000;   // byte count out of the operation's range
inline constexpr int kCheckModel = 17000;  // model out of range

constexpr int Exchanged(int raw) {
  return raw + kExchangeOffset;
}

struct ResultMeaning {
  int code;   // as VUZAKernelEntry returns it
  int stage;  // FailureStage
};

// Every failure code VUZAKernelEntry can return by name; any other non-zero
// code is a link failure not listed (kStageLinkOther).
inline constexpr ResultMeaning kResultMeanings[] = {
    {kCheckRange, kStageChecks},
    {kCheckCount, kStageChecks},
    {kCheckModel, kStageChecks},
    {kCheckOldKey, kStageNotAllowed},
    {Exchanged(kResultRangeRefused), kStageChecks},
    {Exchanged(kResultUnknownOpCode), kStageChecks},
    {Exchanged(kDataOrReplyOffset + kLinkReplyFailed), kStageNoReply},
    {Exchanged(kResultStatusRefused), kStageStatusRefused},
    {Exchanged(kOpeningFrameOffset + kLinkSendFailed), kStageOpeningFrame},
    {Exchanged(kCommandFrameOffset + kLinkSendFailed), kStageCommandFrame},
    {Exchanged(kCredentialFrameOffset + kLinkSendFailed), kStageCredentialFrame},
    {Exchanged(kRawHostFrame), kStageHostFrame},
    {Exchanged(kDataOrReplyOffset + kLinkSendFailed), kStageDataFrame},
    {Exchanged(kResultRefreshOpen), kStageRefresh},
};

// The stage of a non-zero result of VUZAKernelEntry.
constexpr int StageOfResult(int code) {
  for (const ResultMeaning& meaning : kResultMeanings) {
    if (meaning.code == code) return meaning.stage;
  }
  return kStageLinkOther;
}

// The codes that clients and logs have always seen.
static_assert(StageOfResult(6) == kStageChecks && StageOfResult(10006) == kStageChecks &&
              StageOfResult(6000) == kStageChecks && StageOfResult(17000) == kStageChecks &&
              StageOfResult(18000) == kStageChecks && StageOfResult(40) == kStageNotAllowed);
static_assert(StageOfResult(10082) == kStageNoReply &&
              StageOfResult(10301) == kStageStatusRefused &&
              StageOfResult(10031) == kStageOpeningFrame &&
              StageOfResult(10041) == kStageCommandFrame &&
              StageOfResult(10101) == kStageCredentialFrame &&
              StageOfResult(19000) == kStageHostFrame && StageOfResult(10081) == kStageDataFrame &&
              StageOfResult(30020) == kStageRefresh && StageOfResult(10032) == kStageLinkOther);
// A model refused by the mapping of operation 21 is the same code as the check.
static_assert(Exchanged(kRawBadModel) == kCheckModel);
// A bad acknowledgement reads as a data frame's failure.
static_assert(kResultBadAnswer == kDataOrReplyOffset + kLinkSendFailed);

// Every code has one meaning, and every stage it names has a cause.
constexpr bool EveryCodeOnceWithACause() {
  for (const ResultMeaning& a : kResultMeanings) {
    // Not FindFailureCause: GCC's undefined-behaviour sanitizer does not take
    // a pointer compared with null as a constant.
    bool has_cause = false;
    for (const FailureCause& cause : kFailureCauses) has_cause |= cause.stage == a.stage;
    if (!has_cause) return false;
    int seen = 0;
    for (const ResultMeaning& b : kResultMeanings) seen += a.code == b.code ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}
static_assert(EveryCodeOnceWithACause());

}  // namespace korvelin
