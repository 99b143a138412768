#include "daemon/dispatch_stage.h"

#include "key/failure_causes.h"
#include "key/protocol/envelope.h"

namespace korvelin {
namespace {

// VUZAKernelEntry adds this to every result of the key exchange; its own
// check codes come without it.
constexpr int kExchange = 10000;

}  // namespace

int OperationStage(int code) {
  switch (code) {
    case 6:  // address range, also KernelEntry's own range guard
    case kExchange + 6:
    case 6000:              // byte count
    case 17000:             // model out of range (check, or mapping of 21)
    case kExchange + 8000:  // no sequence for the operation code
      return kStageChecks;
    case 40:  // an operation that older keys below a serial do not have
      return kStageNotAllowed;
    case kExchange + 82:  // reply read: a key that rejects the password stays silent
      return kStageNoReply;
    case kExchange + 301:
      return kStageStatusRefused;
    case kExchange + 31:
      return kStageOpeningFrame;
    case kExchange + 41:
      return kStageCommandFrame;
    case kExchange + 101:
      return kStageCredentialFrame;
    case kExchange + 9000:
      return kStageHostFrame;
    case kExchange + 81:
      return kStageDataFrame;
    case kExchange + 20020:
      return kStageRefresh;
    default:
      return kStageLinkOther;
  }
}

int DispatchStage(int result, const DispatchReport& report) {
  if (result != kResultNoKey) return kStageNone;
  if (report.denied) return kStageDenied;
  if (report.tries > 0) {
    const int last = report.codes[report.tries - 1];
    // A key ran the operation but the enciphered reply could not be sealed.
    return last == 0 ? kStageReplySeal : OperationStage(last);
  }
  if (report.envelope_result == kEnvelopeNoKey) return kStageKeyFile;
  if (report.envelope_result != 0) return kStageEnvelope;
  if (report.keys_found < 0) return kStageUsb;
  if (report.open_failed) return kStageOpenFailed;
  return kStageNoKey;
}

}  // namespace korvelin
