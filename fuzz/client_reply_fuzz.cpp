// The client library's handling of what comes back from the daemon, through
// its public calls. The library is linked without its socket transport: the
// transport below hands every request to a daemon played by the fuzz input,
// which answers with garbage or with a proper reply made by the daemon's own
// codecs and then damaged.
//
// Input layout:
//   u8 call (mod 4): korvelin_run, korvelin_read, korvelin_compute,
//      korvelin_host_call; u8 kind: bit 0 set = enciphered requests
//   the call's arguments: run: OpCode, Serial, Model, addr, bytes; read:
//      u16 length (mod 300), addr; compute: u8 length (mod 70); host_call:
//      u16 in and out lengths (mod 260 each)
//   the library's random bytes as it asks for them (seed or nonce)
//   u8 transport: 7 mod 8 = the exchange fails (u8 picks how), else a reply:
//      u8 shape: bit 0 set = 1024 raw bytes follow; else u8 word
//      (0, 20022, -1 or a u32 that follows), 256 output bytes, u8 count
//      (mod 4) of damaged bytes, each u16 body offset (mod 1024) and u8 XOR.
//
// Properties: a failed exchange is passed on as it is; otherwise the result
// is 0, 20022, -1 or KORVELIN_E_BAD_REPLY; on any failure the output area is
// all zero and the caller's buffers are untouched; an undamaged reply gives
// back exactly the key's output; a success is never taken from a reply
// damaged where the library checks it (any authenticated byte of an
// enciphered reply; the echo, the result word or the result field of a plain
// one), and damage to a plain reply's output shows one to one in the output.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "client/korvelin.h"
#include "client/last_cause.h"
#include "client/transport.h"
#include "fuzz/fuzz_input.h"
#include "key/protocol/envelope.h"
#include "key/protocol/wire_format.h"
#include "key/wire.h"

namespace {

using namespace korvelin;
using korvelin::fuzz::FuzzInput;
using Body = std::array<uint8_t, kDatagramSize>;
using Output = std::array<uint8_t, KORVELIN_OUTPUT_SIZE>;

constexpr const auto& kKey = korvelin::fuzz::kEnvelopeKey;
constexpr int kTransportFailures[] = {KORVELIN_E_NO_DAEMON, KORVELIN_E_TIMEOUT,
                                      KORVELIN_E_PERMISSION, KORVELIN_E_SYSTEM,
                                      KORVELIN_E_BAD_REPLY};

// What the played daemon did in the one exchange of a call.
struct PlayedExchange {
  FuzzInput* in = nullptr;
  bool enciphered = false;
  int calls = 0;
  int failure = KORVELIN_OK;  // a failed exchange's result
  bool raw = false;
  uint32_t word = 0;             // the result word the daemon meant to send
  bool proper_success = false;   // a reply made by the daemon's codecs for result 0
  Output key_output{};           // what the key answered in it
  bool damaged_checked = false;  // some damage where the library checks the reply
  bool damaged_word = false;     // some damage to the result word
  std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output_damage{};  // XOR on a plain output
};
PlayedExchange g_exchange;

// Whether the library checks body byte `offset` of a reply: the result word
// always; of a failure the echoed request; of a success every byte of an
// enciphered reply but the last, and of a plain one the echoed request
// image and bytes and the result field.
bool Checked(std::size_t offset, bool enciphered, bool success) {
  if (offset < kRequestBlockOffset) return true;
  const std::size_t b = offset - kRequestBlockOffset;
  if (!success) return b < (enciphered ? kEnvelopeReplyOffset : kKeyParamImageSize);
  if (enciphered) return b < kEnvelopeBlockSize - 1;
  return b < kPlainResultOffset + 4 && b != kPlainReplyOffset + 3;
}

// The reply the daemon's dispatcher makes for a success with `output`.
void ProperSuccess(const uint8_t* request, const Output& output, uint8_t* reply) {
  std::memcpy(reply, request, kDatagramSize);
  StoreLe32(reply, 0);
  uint8_t* block = reply + kRequestBlockOffset;
  if (!g_exchange.enciphered) {
    StoreLe32(block + kPlainResultOffset, 0);
    std::memcpy(block + kPlainOutputOffset, output.data(), output.size());
    EncodeOutParam(block, block + kPlainReplyOffset, block + kPlainOutputOffset);
    return;
  }
  std::array<uint8_t, kRecordSize> in_record{};
  EnvelopeState state{};
  FUZZ_REQUIRE(OpenRequestBlock(kKey.data(), block, in_record.data(), &state) == kEnvelopeOk);
  std::array<uint8_t, kRecordSize> out_record{};
  WriteOutRecordSuccess(in_record[kInRecordOpCode], out_record.data());
  std::memcpy(out_record.data() + kOutRecordOutputOffset, output.data(), output.size());
  FUZZ_REQUIRE(SealReplyBlock(state.Key, state.Nonce, out_record.data(),
                              block + kEnvelopeReplyOffset) == kEnvelopeOk);
}

void PlayDaemon(const uint8_t* request, uint8_t* reply) {
  PlayedExchange& ex = g_exchange;
  FuzzInput* in = ex.in;
  if ((in->U8() & 1) != 0) {
    ex.raw = true;
    in->Bytes(reply, kDatagramSize);
    return;
  }
  const uint8_t word_choice = in->U8() % 4;
  const uint32_t word = word_choice == 0   ? 0
                        : word_choice == 1 ? uint32_t{KORVELIN_NO_KEY}
                        : word_choice == 2 ? static_cast<uint32_t>(KORVELIN_REFUSED)
                                           : in->U32();
  ex.word = word;
  in->Bytes(ex.key_output.data(), ex.key_output.size());
  if (word == 0) {
    ex.proper_success = true;
    ProperSuccess(request, ex.key_output, reply);
  } else {
    // A failure: the daemon sends the request back with its result.
    std::memcpy(reply, request, kDatagramSize);
    StoreLe32(reply, word);
  }
  // Damage can land twice on one byte and cancel out, so only the sum
  // counts.
  std::array<uint8_t, kDatagramSize> damage{};
  const int damages = in->U8() % 4;
  for (int i = 0; i < damages; ++i) {
    const std::size_t offset = in->U16() % kDatagramSize;
    const uint8_t change = in->U8();
    reply[offset] ^= change;
    damage[offset] ^= change;
  }
  for (std::size_t offset = 0; offset < kDatagramSize; ++offset) {
    if (damage[offset] == 0) continue;
    if (offset < kRequestBlockOffset) ex.damaged_word = true;
    if (Checked(offset, ex.enciphered, ex.proper_success)) {
      ex.damaged_checked = true;
    } else if (!ex.enciphered && ex.proper_success) {
      const std::size_t b = offset - kRequestBlockOffset;
      if (b >= kPlainOutputOffset && b < kPlainOutputOffset + KORVELIN_OUTPUT_SIZE) {
        ex.output_damage[b - kPlainOutputOffset] = damage[offset];
      }
    }
  }
}

// Whether a call may return `result` after the exchange it had.
bool ResultAllowed(int result) {
  const PlayedExchange& ex = g_exchange;
  if (ex.calls == 0) return result == KORVELIN_E_ARGUMENT;
  if (ex.failure != KORVELIN_OK) return result == ex.failure;
  if (result != KORVELIN_OK && result != KORVELIN_NO_KEY && result != KORVELIN_REFUSED &&
      result != KORVELIN_E_BAD_REPLY) {
    return false;
  }
  if (result == KORVELIN_OK) {
    if (ex.raw) return !ex.enciphered;  // nobody can forge an enciphered reply
    if (!ex.proper_success && !ex.damaged_word) return false;
    if (ex.damaged_checked && (ex.enciphered || !ex.damaged_word)) return false;
  }
  if (!ex.raw && !ex.damaged_checked) {
    // An undamaged reply, or one damaged only where nothing is checked.
    if (ex.proper_success) return result == KORVELIN_OK;
    const auto word = static_cast<int32_t>(ex.word);
    if (word == KORVELIN_NO_KEY || word == KORVELIN_REFUSED) return result == word;
    return result == KORVELIN_E_BAD_REPLY;
  }
  return true;
}

// The output a success must give, when the harness knows it.
bool ExpectedOutput(Output* expected) {
  const PlayedExchange& ex = g_exchange;
  if (ex.raw || !ex.proper_success || ex.damaged_checked) return false;
  for (std::size_t i = 0; i < expected->size(); ++i) {
    (*expected)[i] = ex.key_output[i] ^ ex.output_damage[i];
  }
  return true;
}

// A caller's buffer with guards on both sides.
template <std::size_t N>
struct Guarded {
  std::array<uint8_t, N + 64> bytes;
  Guarded() { bytes.fill(0xA7); }
  uint8_t* at() { return bytes.data() + 32; }
  bool Untouched() const {
    for (uint8_t b : bytes) {
      if (b != 0xA7) return false;
    }
    return true;
  }
  bool GuardsIntact(std::size_t length) const {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if ((i < 32 || i >= 32 + length) && bytes[i] != 0xA7) return false;
    }
    return true;
  }
};

korvelin_key KeyFrom(FuzzInput* in) {
  korvelin_key key{};
  key.serial = in->U32();
  key.model = in->U8();
  key.password = in->U32();
  key.host_id = in->U8();
  return key;
}

}  // namespace

namespace korvelin::client {

int Exchange(const char*, const uint8_t* request, std::size_t length, uint8_t* reply, int,
             Endpoint*) {
  PlayedExchange& ex = g_exchange;
  ++ex.calls;
  FUZZ_REQUIRE(ex.calls == 1 && length == kDatagramSize);
  const int32_t kind = static_cast<int32_t>(LoadLe32(request));
  FUZZ_REQUIRE(kind == (ex.enciphered ? kEnvelopeRequestKind : kPlainRequestKind));
  if (ex.in->U8() % 8 == 7) {
    ex.failure = kTransportFailures[ex.in->U8() % std::size(kTransportFailures)];
    return ex.failure;
  }
  PlayDaemon(request, reply);
  return KORVELIN_OK;
}

// The played daemon needs no socket: any name will do.
const char* DefaultSocket() {
  return kSocketPath;
}

int FillRandom(uint8_t* bytes, std::size_t length) {
  g_exchange.in->Bytes(bytes, length);
  return KORVELIN_OK;
}

// The daemon played here has no status socket: a 20022 comes without a
// cause.
void ClearLastCause() {}

void LookUpLastCause(uint64_t, const char*, const FailedRequest&, int) {}

void CopyLastCause(uint64_t, char* id, std::size_t id_size, char* text, std::size_t text_size) {
  if (id_size > 0) id[0] = '\0';
  if (text_size > 0) text[0] = '\0';
}

}  // namespace korvelin::client

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  g_exchange = PlayedExchange{};
  g_exchange.in = &in;
  const uint8_t call = in.U8() % 4;
  g_exchange.enciphered = (in.U8() & 1) != 0;

  korvelin_client* client = nullptr;
  FUZZ_REQUIRE(korvelin_open(&client, nullptr) == KORVELIN_OK);
  if (g_exchange.enciphered) FUZZ_REQUIRE(korvelin_set_envelope_key(client, kKey.data()) == 0);

  Output expected{};
  if (call == 0) {
    korvelin_request request{};
    request.op_code = in.U8();
    request.serial = in.U32();
    request.model = in.U8();
    request.addr = in.U16();
    request.bytes = in.U16();
    Guarded<KORVELIN_OUTPUT_SIZE> out;
    const int result = korvelin_run(client, &request, out.at());
    FUZZ_REQUIRE(ResultAllowed(result));
    FUZZ_REQUIRE(out.GuardsIntact(KORVELIN_OUTPUT_SIZE));
    if (result != KORVELIN_OK) {
      FUZZ_REQUIRE(
          std::all_of(out.at(), out.at() + KORVELIN_OUTPUT_SIZE, [](uint8_t b) { return b == 0; }));
    } else if (ExpectedOutput(&expected)) {
      FUZZ_REQUIRE(std::memcmp(out.at(), expected.data(), expected.size()) == 0);
    }
  } else if (call == 1) {
    const korvelin_key key = KeyFrom(&in);
    const std::size_t length = in.U16() % 300;
    const uint16_t addr = in.U16();
    Guarded<300> out;
    const int result = korvelin_read(client, &key, addr, out.at(), length);
    FUZZ_REQUIRE(ResultAllowed(result));
    if (result != KORVELIN_OK) {
      FUZZ_REQUIRE(out.Untouched());
    } else {
      FUZZ_REQUIRE(length >= 1 && length <= 255 && out.GuardsIntact(length));
      if (ExpectedOutput(&expected))
        FUZZ_REQUIRE(std::memcmp(out.at(), expected.data(), length) == 0);
    }
  } else if (call == 2) {
    const korvelin_key key = KeyFrom(&in);
    const std::size_t length = in.U8() % 70;
    std::array<uint8_t, 70> input{};
    uint32_t answer = 0xA5A5A5A5;
    const int result = korvelin_compute(client, &key, input.data(), length, &answer);
    FUZZ_REQUIRE(ResultAllowed(result));
    if (result == KORVELIN_OK) {
      FUZZ_REQUIRE(length >= 1 && length <= 64);
      if (ExpectedOutput(&expected)) FUZZ_REQUIRE(answer == LoadLe32(expected.data()));
    }
  } else {
    const korvelin_key key = KeyFrom(&in);
    const std::size_t in_length = in.U16() % 260;
    const std::size_t out_length = in.U16() % 260;
    const uint8_t subcode[2] = {in.U8(), in.U8()};
    std::array<uint8_t, 260> input{};
    Guarded<260> out;
    const int result =
        korvelin_host_call(client, &key, subcode, input.data(), in_length, out.at(), out_length);
    FUZZ_REQUIRE(ResultAllowed(result));
    if (result != KORVELIN_OK) {
      FUZZ_REQUIRE(out.Untouched());
    } else {
      FUZZ_REQUIRE(in_length <= 252 && out_length <= 252 && out.GuardsIntact(out_length));
      if (ExpectedOutput(&expected)) {
        FUZZ_REQUIRE(std::memcmp(out.at(), expected.data(), out_length) == 0);
      }
    }
  }
  korvelin_close(client);
  return 0;
}
