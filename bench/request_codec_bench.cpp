// The request codecs of the daemon's hot path: the plain request's decoding
// and reply scrambling, and the envelope's seal (client side) and open
// (daemon side) of a request block.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "key/protocol/envelope.h"
#include "key/protocol/wire_format.h"

namespace korvelin {
namespace {

std::array<uint8_t, kPlainBlockSize> PlainBlock() {
  KeyParam param{};
  param.Head[0] = 0x4B;
  param.Head[1] = 0x56;
  param.OpCode = 2;
  param.Model = 3;
  param.Serial = 871440;
  param.Seed = 0x1234567;
  param.VokBytes = 16;
  for (std::size_t i = 0; i < kDataSize; ++i) param.Data[i] = static_cast<uint8_t>(i);
  ScrambleKeyParam(&param);
  std::array<uint8_t, kPlainBlockSize> block{};
  WriteKeyParamImage(param, block.data());
  return block;
}

void BM_PlainDecode(benchmark::State& state) {
  const std::array<uint8_t, kPlainBlockSize> block = PlainBlock();
  KeyParam param{};
  for (auto _ : state) {
    DecodeInParam(block.data(), &param);
    benchmark::DoNotOptimize(param);
  }
}
BENCHMARK(BM_PlainDecode);

void BM_PlainEncodeReply(benchmark::State& state) {
  std::array<uint8_t, kPlainBlockSize> block = PlainBlock();
  for (auto _ : state) {
    EncodeOutParam(block.data(), block.data() + kPlainReplyOffset,
                   block.data() + kPlainOutputOffset);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_PlainEncodeReply);

constexpr uint8_t kKey[kEnvelopeKeySize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint8_t kNonce[kEnvelopeNonceSize] = {0x11, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void BM_EnvelopeSeal(benchmark::State& state) {
  std::array<uint8_t, kRecordSize> record{};
  std::array<uint8_t, kEnvelopeBlockSize> block{};
  // The first call pays libcrypto's one-time set-up.
  SealRequestBlock(kKey, kNonce, record.data(), block.data());
  for (auto _ : state) {
    if (SealRequestBlock(kKey, kNonce, record.data(), block.data()) != kEnvelopeOk) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_EnvelopeSeal);

void BM_EnvelopeOpen(benchmark::State& state) {
  std::array<uint8_t, kRecordSize> record{};
  std::array<uint8_t, kEnvelopeBlockSize> block{};
  if (SealRequestBlock(kKey, kNonce, record.data(), block.data()) != kEnvelopeOk) {
    state.SkipWithError("seal failed");
    return;
  }
  EnvelopeState envelope{};
  for (auto _ : state) {
    if (OpenRequestBlock(kKey, block.data(), record.data(), &envelope) != kEnvelopeOk) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_EnvelopeOpen);

}  // namespace
}  // namespace korvelin
