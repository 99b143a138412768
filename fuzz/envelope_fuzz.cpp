// The envelope of the enciphered request kind: the daemon's opener of request
// blocks, the client's opener of replies, and the key file parser.
//
// Input layout: u8 mode (mod 4), then
//   0 hostile request: the 592-byte block (zeros past the end)
//   1 hostile reply: the request nonce (12 bytes), then block bytes 304..591
//   2 round trip: nonce, request record, reply record, u16 bit to flip
//   3 key file: the rest of the input as the file's text
//
// Properties: a request block opens only if it is exactly what sealing its
// clear record under the key and its nonce gives, so a forged tag never
// passes; a failed open leaves the state alone and the record cleared (bad
// tag) or untouched (reply nonce). A reply opens only if it is exactly what
// the daemon's encipher step gives. Records sealed with the key open back to
// exactly what went in, request and reply alike, and one flipped bit
// anywhere in the sealed bytes makes the open fail. A key file parses only as
// 32 hex digits with at most a line end, to exactly those digits.

#include <array>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "key/protocol/envelope.h"
#include "key/wire.h"

namespace {

using namespace korvelin;
using korvelin::fuzz::FuzzInput;

constexpr const auto& kKey = korvelin::fuzz::kEnvelopeKey;
constexpr std::size_t kRequestSealedEnd = kEnvelopeRequestTagOffset + kEnvelopeRequestTagSize;
constexpr std::size_t kReplySealedEnd = kEnvelopeReplySealedSize + kEnvelopeReplyTagSize;
constexpr uint8_t kUntouched = 0xC5;

using Record = std::array<uint8_t, kRecordSize>;
using RequestBlock = std::array<uint8_t, kEnvelopeBlockSize>;
using ReplyPart = std::array<uint8_t, kEnvelopeBlockSize - kEnvelopeReplyOffset>;

EnvelopeState UntouchedState() {
  EnvelopeState state;
  std::memset(&state, kUntouched, sizeof state);
  return state;
}

bool AllBytes(const uint8_t* p, std::size_t n, uint8_t value) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

bool SameState(const EnvelopeState& a, const EnvelopeState& b) {
  return std::memcmp(a.Key, b.Key, sizeof a.Key) == 0 &&
         std::memcmp(a.Nonce, b.Nonce, sizeof a.Nonce) == 0;
}

// The daemon's reply part for `record` to a request sealed under `nonce`.
ReplyPart SealReply(const uint8_t* nonce, const Record& record) {
  EnvelopeState state{};
  std::memcpy(state.Key, kKey.data(), kKey.size());
  std::memcpy(state.Nonce, nonce, kEnvelopeNonceSize);
  ReplyPart out{};
  FUZZ_REQUIRE(SealReplyBlock(state.Key, state.Nonce, record.data(), out.data()) == kEnvelopeOk);
  return out;
}

void HostileRequest(FuzzInput* in) {
  RequestBlock block;
  in->Bytes(block.data(), block.size());
  Record record;
  record.fill(kUntouched);
  EnvelopeState state = UntouchedState();
  const int result = OpenRequestBlock(kKey.data(), block.data(), record.data(), &state);

  if (result == kEnvelopeBadNonce) {
    FUZZ_REQUIRE((block[0] & kEnvelopeReplyNonceBit) != 0);
    FUZZ_REQUIRE(AllBytes(record.data(), record.size(), kUntouched));
    FUZZ_REQUIRE(SameState(state, UntouchedState()));
    return;
  }
  if (result == kEnvelopeBadTag) {
    FUZZ_REQUIRE(AllBytes(record.data(), record.size(), 0));
    FUZZ_REQUIRE(SameState(state, UntouchedState()));
    return;
  }
  FUZZ_REQUIRE(result == kEnvelopeOk);
  RequestBlock resealed{};
  FUZZ_REQUIRE(SealRequestBlock(kKey.data(), block.data(), record.data(), resealed.data()) ==
               kEnvelopeOk);
  FUZZ_REQUIRE(std::memcmp(resealed.data(), block.data(), kRequestSealedEnd) == 0);
  FUZZ_REQUIRE(std::memcmp(state.Key, kKey.data(), kKey.size()) == 0);
  FUZZ_REQUIRE(std::memcmp(state.Nonce, block.data(), kEnvelopeNonceSize) == 0);
}

void HostileReply(FuzzInput* in) {
  uint8_t nonce[kEnvelopeNonceSize];
  in->Bytes(nonce, sizeof nonce);
  ReplyPart out;
  in->Bytes(out.data(), out.size());
  Record record;
  record.fill(kUntouched);
  const int result = OpenReplyBlock(kKey.data(), nonce, out.data(), record.data());

  FUZZ_REQUIRE(AllBytes(record.data() + kEnvelopeReplySealedSize,
                        kRecordSize - kEnvelopeReplySealedSize, 0));
  if (result != kEnvelopeOk) {
    FUZZ_REQUIRE(result == kEnvelopeBadTag);
    FUZZ_REQUIRE(AllBytes(record.data(), record.size(), 0));
    return;
  }
  const ReplyPart resealed = SealReply(nonce, record);
  FUZZ_REQUIRE(std::memcmp(resealed.data(), out.data(), kReplySealedEnd) == 0);
}

void RoundTrip(FuzzInput* in) {
  uint8_t nonce[kEnvelopeNonceSize];
  in->Bytes(nonce, sizeof nonce);
  nonce[0] &= static_cast<uint8_t>(~kEnvelopeReplyNonceBit);
  Record request;
  in->Bytes(request.data(), request.size());
  Record reply;
  in->Bytes(reply.data(), reply.size());
  const uint16_t flip = in->U16();

  // Request: sealed by the client, opened by the daemon.
  RequestBlock block{};
  FUZZ_REQUIRE(SealRequestBlock(kKey.data(), nonce, request.data(), block.data()) == kEnvelopeOk);
  Record opened{};
  EnvelopeState state = UntouchedState();
  FUZZ_REQUIRE(OpenRequestBlock(kKey.data(), block.data(), opened.data(), &state) == kEnvelopeOk);
  FUZZ_REQUIRE(opened == request);

  RequestBlock forged = block;
  const std::size_t request_bit = flip % (8 * kRequestSealedEnd);
  forged[request_bit / 8] ^= static_cast<uint8_t>(1u << (request_bit % 8));
  EnvelopeState forged_state = UntouchedState();
  const int forged_result =
      OpenRequestBlock(kKey.data(), forged.data(), opened.data(), &forged_state);
  FUZZ_REQUIRE(forged_result == kEnvelopeBadTag || forged_result == kEnvelopeBadNonce);
  FUZZ_REQUIRE(SameState(forged_state, UntouchedState()));

  // Reply: sealed by the daemon with what the open gave it, opened by the
  // client with the request's nonce.
  ReplyPart out{};
  FUZZ_REQUIRE(SealReplyBlock(state.Key, state.Nonce, reply.data(), out.data()) == kEnvelopeOk);
  FUZZ_REQUIRE(out.back() == 0);
  Record back;
  back.fill(kUntouched);
  FUZZ_REQUIRE(OpenReplyBlock(kKey.data(), nonce, out.data(), back.data()) == kEnvelopeOk);
  FUZZ_REQUIRE(std::memcmp(back.data(), reply.data(), kEnvelopeReplySealedSize) == 0);
  FUZZ_REQUIRE(
      AllBytes(back.data() + kEnvelopeReplySealedSize, kRecordSize - kEnvelopeReplySealedSize, 0));

  const std::size_t reply_bit = flip % (8 * kReplySealedEnd);
  out[reply_bit / 8] ^= static_cast<uint8_t>(1u << (reply_bit % 8));
  FUZZ_REQUIRE(OpenReplyBlock(kKey.data(), nonce, out.data(), back.data()) == kEnvelopeBadTag);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void KeyFile(FuzzInput* in) {
  const auto* text = reinterpret_cast<const char*>(in->rest());
  const std::size_t length = in->remaining();
  uint8_t key[kEnvelopeKeySize];
  std::memset(key, kUntouched, sizeof key);
  const int result = ParseEnvelopeKey(text, length, key);

  if (result != kEnvelopeOk) {
    FUZZ_REQUIRE(result == kEnvelopeNoKey);
    FUZZ_REQUIRE(AllBytes(key, sizeof key, kUntouched));
    return;
  }
  const std::size_t digits = 2 * kEnvelopeKeySize;
  FUZZ_REQUIRE(length == digits || (length == digits + 1 && text[digits] == '\n') ||
               (length == digits + 2 && text[digits] == '\r' && text[digits + 1] == '\n'));
  for (std::size_t i = 0; i < kEnvelopeKeySize; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    FUZZ_REQUIRE(high >= 0 && low >= 0 && key[i] == (high << 4 | low));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  switch (in.U8() % 4) {
    case 0:
      HostileRequest(&in);
      break;
    case 1:
      HostileReply(&in);
      break;
    case 2:
      RoundTrip(&in);
      break;
    default:
      KeyFile(&in);
      break;
  }
  return 0;
}
