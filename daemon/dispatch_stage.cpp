#include "daemon/dispatch_stage.h"

#include "key/failure_causes.h"
#include "key/operations/result_codes.h"
#include "key/protocol/envelope.h"

namespace korvelin {

int DispatchStage(int result, const DispatchReport& report) {
  if (result != kResultNoKey) return kStageNone;
  if (report.denied) return kStageDenied;
  if (report.tries > 0) {
    const int last = report.codes[report.tries - 1];
    // A key ran the operation but the enciphered reply could not be sealed.
    return last == 0 ? kStageReplySeal : StageOfResult(last);
  }
  if (report.envelope_result == kEnvelopeNoKey) return kStageKeyFile;
  if (report.envelope_result != 0) return kStageEnvelope;
  if (report.keys_found < 0) return kStageUsb;
  if (report.open_failed) return kStageOpenFailed;
  return kStageNoKey;
}

}  // namespace korvelin
