// Request dispatch: finds the attached key that a request names and runs the
// operation on it, trying every key with the request's serial number and
// model until one succeeds. An operation that succeeded but whose reply cannot
// be made ends the request: it is never run on a second key.
//
// Every attempt works on private records (a copy of the request block, the
// KeyParam, the KeyContext and, for the enciphered kind, the clear records);
// the datagram is written only after a success.

#include <array>
#include <atomic>
#include <cstring>

#include "key/operations/operation_table.h"
#include "key/operations/operations.h"
#include "key/request/envelope.h"
#include "key/request/request.h"
#include "key/usb/bus.h"
#include "key/wiped.h"
#include "key/wire.h"

namespace korvelin {
namespace {

std::atomic<const EnvelopeOps*> active_envelope{&kKeyFileEnvelopeOps};

// What one attempt on one slot came to.
enum class Attempt {
  kAnswered,   // the reply is in the datagram
  kNotServed,  // the slot did not serve the request: the next one may
  // The operation ran on the key but its reply cannot be made. Another key
  // must not run it again (it may have written), so the request ends here.
  kUnanswerable,
};

static_assert(kEnvelopeReplyOffset + kRecordSize == kEnvelopeBlockSize);
static_assert(kRequestBlockOffset + kEnvelopeBlockSize <= kDatagramSize);
static_assert(kOutRecordOutputOffset + kOutputSize <= kRecordSize);

KeyContext NewContext(KeyParam* param, uint8_t* out_data, uint32_t rand_state, const KeySlot& slot)
    REQUIRES(brix_global_sem) {
  const BusOps& bus = ActiveBus();
  KeyContext ctx{};
  ctx.Param = param;
  ctx.OutData = out_data;
  ctx.SendOut = bus.SendOut;
  ctx.RecvIn = bus.RecvIn;
  ctx.RandState = rand_state;
  ctx.Device = slot.device;
  ctx.Descriptor = bus.Descriptor;
  return ctx;
}

bool Names(const KeySlot& slot, const KeyParam& param) REQUIRES(brix_global_sem) {
  return slot.serial == param.Serial && slot.model == param.Model;
}

// Notes what the request names and, for a key that it names, the result of
// the operation there.
void NoteRequest(DispatchReport* report, const KeyParam& param) {
  if (report == nullptr || report->decoded) return;
  report->decoded = true;
  report->serial = param.Serial;
  report->model = param.Model;
  report->op_code = param.OpCode;
}

void NoteTry(DispatchReport* report, int code) {
  if (report != nullptr && report->tries < static_cast<int>(kKeySlots)) {
    report->codes[report->tries++] = code;
  }
}

// After a success the slot's model follows a model change, until the next
// probe reads it from the key again.
void RecordModelChange(KeySlot* slot, const KeyParam& param) REQUIRES(brix_global_sem) {
  const OperationRule* rule = FindOperation(param.OpCode);
  if (rule != nullptr && rule->sets_model) slot->model = param.Data[0];
}

// Runs the request on the slot if the slot is the key it names; true once
// the operation succeeded there.
bool RunOnSlot(KeySlot* slot, const KeyParam& param, KeyContext* ctx, DispatchReport* report)
    REQUIRES(brix_global_sem) {
  NoteRequest(report, param);
  if (!Names(*slot, param)) return false;
  const int code = VUZAKernelEntry(ctx);
  NoteTry(report, code);
  if (code != 0) return false;
  RecordModelChange(slot, param);
  return true;
}

// One attempt of a plain request on one slot.
Attempt TryPlain(KeySlot* slot, ServiceDatagram* dg, DispatchReport* report)
    REQUIRES(brix_global_sem) {
  std::array<uint8_t, kPlainBlockSize> copy;
  std::memcpy(copy.data(), dg->body + kRequestBlockOffset, copy.size());
  KeyParam param{};
  DecodeInParam(copy.data(), &param);
  KeyContext ctx =
      NewContext(&param, copy.data() + kPlainOutputOffset, LoadLe32(copy.data() + 8), *slot);
  if (!RunOnSlot(slot, param, &ctx, report)) return Attempt::kNotServed;

  StoreLe32(copy.data() + kPlainResultOffset, 0);
  EncodeOutParam(copy.data(), copy.data() + kPlainReplyOffset, copy.data() + kPlainOutputOffset);
  std::memcpy(dg->body + kRequestBlockOffset, copy.data(), copy.size());
  return Attempt::kAnswered;
}

// The clear side of an enciphered request, opened once for the request
// before any slot is tried; the records and the key are wiped when it goes.
struct OpenedEnvelope {
  Wiped<std::array<uint8_t, kRecordSize>> in_record;
  Wiped<EnvelopeState> state;
  Wiped<KeyParam> param;
};

// Opens the request block of the datagram. 0 or the envelope's result.
int OpenEnvelope(const ServiceDatagram& dg, OpenedEnvelope* opened) {
  Wiped<std::array<uint8_t, kEnvelopeBlockSize>> copy;
  std::memcpy(copy.value.data(), dg.body + kRequestBlockOffset, copy.value.size());
  const int result = ActiveEnvelope().Open(copy.value.data(), opened->in_record.value.data(),
                                           &opened->state.value);
  if (result != 0) return result;
  ReadInRecord(opened->in_record.value.data(), &opened->param.value);
  return 0;
}

// One attempt of an enciphered request on one slot.
Attempt TryEnvelope(KeySlot* slot, ServiceDatagram* dg, const OpenedEnvelope& opened,
                    DispatchReport* report) REQUIRES(brix_global_sem) {
  std::array<uint8_t, kEnvelopeBlockSize> copy;
  std::memcpy(copy.data(), dg->body + kRequestBlockOffset, copy.size());
  Wiped<KeyParam> param(opened.param.value);
  Wiped<std::array<uint8_t, kRecordSize>> out_record;
  uint8_t* const out = out_record.value.data();
  KeyContext ctx = NewContext(&param.value, out + kOutRecordOutputOffset, 0, *slot);
  if (!RunOnSlot(slot, param.value, &ctx, report)) return Attempt::kNotServed;

  WriteOutRecordSuccess(param.value.OpCode, out);
  // Without its enciphered reply the client could not read the answer; the
  // operation has run all the same, so no other key is tried.
  if (ActiveEnvelope().Seal(&opened.state.value, out, copy.data() + kEnvelopeReplyOffset) != 0)
    return Attempt::kUnanswerable;
  std::memcpy(dg->body + kRequestBlockOffset, copy.data(), copy.size());
  return Attempt::kAnswered;
}

}  // namespace

const EnvelopeOps kKeyFileEnvelopeOps = {DecryptNewDriverInData, EncryptNewDriverOutData};

const EnvelopeOps& ActiveEnvelope() {
  return *active_envelope.load();
}

int SetActiveEnvelope(const EnvelopeOps* ops) {
  if (ops == nullptr || ops->Open == nullptr || ops->Seal == nullptr) return -1;
  active_envelope.store(ops);
  return 0;
}

void ResetActiveEnvelope() {
  active_envelope.store(&kKeyFileEnvelopeOps);
}

int ioctl_viviro(ServiceDatagram* dg, DispatchReport* report) {
  const auto kind = static_cast<int32_t>(LoadLe32(dg->body));
  if (kind != kPlainRequestKind && kind != kEnvelopeRequestKind) return kResultUnknownKind;

  if (report != nullptr && kind == kPlainRequestKind) {
    // The request's own fields, also when no key gets to see them.
    std::array<uint8_t, kPlainBlockSize> copy;
    std::memcpy(copy.data(), dg->body + kRequestBlockOffset, copy.size());
    KeyParam param{};
    DecodeInParam(copy.data(), &param);
    NoteRequest(report, param);
  }

  // A negative result still leaves the keys recorded before the failure.
  const int found = probe_viviro(report != nullptr ? &report->open_failed : nullptr);
  if (report != nullptr) report->keys_found = found;
  if (found == 0) return kResultNoKey;

  // The enciphered kind is opened once, before the slots are walked: the key
  // file is read and the tag checked once per request, not once per key.
  OpenedEnvelope opened;
  if (kind == kEnvelopeRequestKind) {
    if (const int result = OpenEnvelope(*dg, &opened); result != 0) {
      if (report != nullptr) report->envelope_result = result;
      return kResultNoKey;
    }
  }

  for (KeySlot* slot : p_viviro_table) {
    if (slot == nullptr) continue;
    if (slot->device == nullptr) break;  // end of the attached keys
    const Attempt attempt = kind == kPlainRequestKind ? TryPlain(slot, dg, report)
                                                      : TryEnvelope(slot, dg, opened, report);
    if (attempt == Attempt::kAnswered) return 0;
    if (attempt == Attempt::kUnanswerable) return kResultNoKey;
  }
  return kResultNoKey;
}

}  // namespace korvelin
