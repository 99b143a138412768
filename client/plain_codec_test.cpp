// The client's plain codec against the daemon's own DecodeInParam and
// EncodeOutParam: what the client scrambles, the daemon must read as sent,
// and what the daemon scrambles back, the client must read as written. Both
// sides scramble with the same key/ functions, so a block worked out by hand
// checks the scrambling itself.
#include "client/plain_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "key/viviro.h"
#include "key/wire.h"

namespace korvelin::client {
namespace {

korvelin_request SampleRequest() {
  korvelin_request request{};
  request.head[0] = 0x5E;
  request.head[1] = 0xA7;
  request.op_code = 3;
  request.model = 7;
  request.serial = 900123;
  request.addr = 0xBEEF;
  request.bytes = 0x1234;
  for (int i = 0; i < KORVELIN_DATA_SIZE; ++i) request.data[i] = static_cast<uint8_t>(i * 13 + 1);
  request.password = 0xCAFEF00D;
  request.host_id = 0x9C;
  return request;
}

// Seeds worth covering: zero, all ones, one whose mask is zero (fields travel
// in the clear), and one whose mask has four different bytes.
const uint32_t kSeeds[] = {0u, 0xFFFFFFFFu, 0u - 0x74666557u, 0x01020304u};

TEST(PlainCodec, DaemonDecodesWhatTheClientBuilt) {
  const korvelin_request request = SampleRequest();
  for (uint32_t seed : kSeeds) {
    SCOPED_TRACE(seed);
    std::array<uint8_t, kPlainBlockSize> block;
    block.fill(0xEE);
    BuildPlainBlock(request, seed, block.data());
    KeyParam param{};
    DecodeInParam(block.data(), &param);
    EXPECT_EQ(param.Head[0], request.head[0]);
    EXPECT_EQ(param.Head[1], request.head[1]);
    EXPECT_EQ(param.OpCode, request.op_code);
    EXPECT_EQ(param.Model, request.model);
    EXPECT_EQ(param.Serial, request.serial);
    EXPECT_EQ(param.Seed, seed);
    EXPECT_EQ(param.VokAddr, request.addr);
    EXPECT_EQ(param.VokBytes, request.bytes);
    EXPECT_EQ(0, std::memcmp(param.Data, request.data, KORVELIN_DATA_SIZE));
    EXPECT_EQ(param.Password, request.password);
    EXPECT_EQ(param.HostID, request.host_id);
    // Padding and the whole reply part go out as zeros.
    for (std::size_t i = 277; i < block.size(); ++i) ASSERT_EQ(block[i], 0) << i;
  }
}

TEST(PlainCodec, ScrambledFieldsDoNotTravelInTheClear) {
  const korvelin_request request = SampleRequest();
  std::array<uint8_t, kPlainBlockSize> block{};
  BuildPlainBlock(request, 0x01020304u, block.data());
  EXPECT_NE(LoadLe32(block.data() + 272), request.password);
  EXPECT_NE(LoadLe16(block.data() + 12), request.addr);
  EXPECT_NE(0, std::memcmp(block.data() + 16, request.data, 4));
}

TEST(PlainCodec, BlockAndReplyMatchOnesWorkedOutByHand) {
  korvelin_request request{};
  request.head[0] = 0x10;
  request.head[1] = 0x20;
  request.op_code = 0x0B;
  request.model = 0x07;
  request.serial = 900000;  // 0x000DBBA0
  request.addr = 0x0102;
  request.bytes = 0x0304;
  for (int i = 0; i < KORVELIN_DATA_SIZE; ++i) request.data[i] = static_cast<uint8_t>(i);
  request.password = 0x05060708;
  request.host_id = 0x09;
  // 0xCFCCBCBA + 0x74666557 = 0x44332211: mask bytes 11 22 33 44.
  const uint32_t seed = 0xCFCCBCBA;
  const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};

  std::array<uint8_t, kPlainBlockSize> expected{};
  const uint8_t head[16] = {0x10, 0x20, 0x0B, 0x07, 0xA0, 0xBB, 0x0D, 0x00,
                            0xBA, 0xBC, 0xCC, 0xCF, 0x13, 0x23, 0x15, 0x21};
  std::memcpy(expected.data(), head, sizeof head);
  for (int i = 0; i < 256; ++i) expected[16 + i] = static_cast<uint8_t>(i ^ mask[i % 4]);
  const uint8_t tail[5] = {0x19, 0x25, 0x35, 0x41, 0x18};  // password, host id
  std::memcpy(expected.data() + 272, tail, sizeof tail);

  std::array<uint8_t, kPlainBlockSize> block;
  block.fill(0xEE);
  BuildPlainBlock(request, seed, block.data());
  EXPECT_EQ(block, expected);

  // The daemon's answer: echo, result 0, output 0, 1, 2, ... scrambled.
  auto reply = block;
  reply[280] = 0x10;
  reply[281] = 0x20;
  reply[282] = 0x0B;
  for (int i = 0; i < 256; ++i) reply[288 + i] = static_cast<uint8_t>(i ^ mask[i % 4]);
  std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output{};
  ASSERT_EQ(ReadPlainReply(block.data(), reply.data(), output.data()), KORVELIN_OK);
  for (int i = 0; i < KORVELIN_OUTPUT_SIZE; ++i) ASSERT_EQ(output[i], i) << i;
}

// What the daemon does to a block after a successful operation.
void AnswerLikeTheDaemon(std::array<uint8_t, kPlainBlockSize>* block,
                         const std::array<uint8_t, KORVELIN_OUTPUT_SIZE>& output) {
  std::memcpy(block->data() + kPlainOutputOffset, output.data(), output.size());
  block->at(kPlainResultOffset) = 0;
  EncodeOutParam(block->data(), block->data() + kPlainReplyOffset,
                 block->data() + kPlainOutputOffset);
}

TEST(PlainCodec, ClientReadsWhatTheDaemonEncoded) {
  const korvelin_request request = SampleRequest();
  std::array<uint8_t, KORVELIN_OUTPUT_SIZE> written;
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(255 - i);
  for (uint32_t seed : kSeeds) {
    SCOPED_TRACE(seed);
    std::array<uint8_t, kPlainBlockSize> request_block;
    BuildPlainBlock(request, seed, request_block.data());
    auto reply = request_block;
    AnswerLikeTheDaemon(&reply, written);
    std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output{};
    ASSERT_EQ(ReadPlainReply(request_block.data(), reply.data(), output.data()), KORVELIN_OK);
    EXPECT_EQ(output, written);
  }
}

TEST(PlainCodec, BytesTheOperationDidNotWriteReadAsZero) {
  // The output area starts as the zeros the client sent; the daemon
  // scrambles it whole, the client unscrambles it whole.
  std::array<uint8_t, kPlainBlockSize> request_block;
  BuildPlainBlock(SampleRequest(), 0x01020304u, request_block.data());
  auto reply = request_block;
  EncodeOutParam(reply.data(), reply.data() + kPlainReplyOffset, reply.data() + kPlainOutputOffset);
  std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output;
  output.fill(0x77);
  ASSERT_EQ(ReadPlainReply(request_block.data(), reply.data(), output.data()), KORVELIN_OK);
  EXPECT_EQ(output, (std::array<uint8_t, KORVELIN_OUTPUT_SIZE>{}));
}

TEST(PlainCodec, RepliesThatDoNotAnswerTheRequestAreRefused) {
  std::array<uint8_t, kPlainBlockSize> request_block;
  BuildPlainBlock(SampleRequest(), 42, request_block.data());
  auto good = request_block;
  AnswerLikeTheDaemon(&good, {});

  struct Case {
    const char* name;
    std::size_t offset;
  };
  const Case cases[] = {
      {"head byte", 0},     {"op code", 2},
      {"serial", 5},        {"seed", 9},
      {"data", 100},        {"host id", 276},
      {"echoed head", 280}, {"echoed op code", 282},
      {"result", 284},      {"result high byte", 287},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = good;
    reply[c.offset] ^= 0x01;
    std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output{};
    EXPECT_EQ(ReadPlainReply(request_block.data(), reply.data(), output.data()),
              KORVELIN_E_BAD_REPLY);
  }
  // Byte 283 is the client's own and not part of the answer.
  auto reply = good;
  reply[283] ^= 0xFF;
  std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output{};
  EXPECT_EQ(ReadPlainReply(request_block.data(), reply.data(), output.data()), KORVELIN_OK);
}

}  // namespace
}  // namespace korvelin::client
