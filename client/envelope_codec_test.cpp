// The client's envelope against the daemon's: requests the client seals, the
// daemon opens to the record it expects; replies the daemon seals, the client
// opens, and nothing else. Both sides seal with key/envelope; what is the
// client's own is the record it builds, the checks of the reply and its
// result codes.
#include "client/envelope_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "key/protocol/envelope.h"
#include "key/request/envelope.h"
#include "key/wire.h"

namespace korvelin::client {
namespace {

using Record = std::array<uint8_t, kRecordSize>;
using Block = std::array<uint8_t, kEnvelopeBlockSize>;

class EnvelopeCodec : public ::testing::Test {
 protected:
  EnvelopeCodec() {
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(0xA0 ^ i);
    for (std::size_t i = 0; i < nonce_.size(); ++i) nonce_[i] = static_cast<uint8_t>(i * 29 + 3);
    nonce_[0] &= 0x7F;
    request_.head[0] = 0x11;
    request_.head[1] = 0x22;
    request_.op_code = 14;
    request_.model = 9;
    request_.serial = 0x000DBBA0;
    request_.addr = 0x0304;
    request_.bytes = 0x0506;
    for (int i = 0; i < KORVELIN_DATA_SIZE; ++i) request_.data[i] = static_cast<uint8_t>(i ^ 0x5A);
    request_.password = 0x0A0B0C0D;
    request_.host_id = 0x42;
  }

  // Seals the request and opens it as the daemon does.
  Record SealAndOpen(EnvelopeState* state) {
    Record record;
    BuildInRecord(request_, record.data());
    block_.fill(0xEE);  // so that bytes the seal leaves alone show
    EXPECT_EQ(SealRequest(key_.data(), nonce_.data(), record.data(), block_.data()), KORVELIN_OK);
    Record opened{};
    EXPECT_EQ(OpenRequestBlock(key_.data(), block_.data(), opened.data(), state), 0);
    return opened;
  }

  // The daemon's reply to block_ carrying `output_record`.
  Block DaemonReply(const EnvelopeState& state, const Record& output_record) {
    Block reply = block_;
    EXPECT_EQ(
        EncryptNewDriverOutData(&state, output_record.data(), reply.data() + kEnvelopeReplyOffset),
        0);
    return reply;
  }

  static Record OutRecord(uint8_t op_code) {
    Record record{};
    record[0] = 0x4D;
    record[1] = 0x48;
    record[6] = op_code;
    for (int i = 0; i < KORVELIN_OUTPUT_SIZE; ++i) record[19 + i] = static_cast<uint8_t>(7 * i);
    return record;
  }

  std::array<uint8_t, 16> key_{};
  std::array<uint8_t, 12> nonce_{};
  korvelin_request request_{};
  Block block_{};
};

TEST_F(EnvelopeCodec, DaemonOpensTheRecordWithFieldsAtTheirOffsets) {
  EnvelopeState state{};
  const Record record = SealAndOpen(&state);
  EXPECT_EQ(record[0], 0x11);
  EXPECT_EQ(record[1], 0x22);
  EXPECT_EQ(record[2], 14);
  EXPECT_EQ(record[7], 9);
  EXPECT_EQ(LoadLe32(record.data() + 8), 0x000DBBA0u);
  EXPECT_EQ(LoadLe16(record.data() + 16), 0x0304);
  EXPECT_EQ(LoadLe16(record.data() + 18), 0x0506);
  EXPECT_EQ(0, std::memcmp(record.data() + 24, request_.data, 256));
  EXPECT_EQ(LoadLe32(record.data() + 280), 0x0A0B0C0Du);
  EXPECT_EQ(record[284], 0x42);
  for (std::size_t i : {3, 4, 5, 6, 12, 13, 14, 15, 20, 21, 22, 23, 285, 286, 287}) {
    EXPECT_EQ(record[i], 0) << i;
  }
  EXPECT_EQ(0, std::memcmp(state.Nonce, nonce_.data(), 12));
  for (std::size_t i = 316; i < block_.size(); ++i) ASSERT_EQ(block_[i], 0) << i;
}

TEST_F(EnvelopeCodec, ClientOpensTheDaemonsReply) {
  EnvelopeState state{};
  SealAndOpen(&state);
  const Record out = OutRecord(14);
  const Block reply = DaemonReply(state, out);
  std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output{};
  ASSERT_EQ(ReadEnvelopeReply(key_.data(), block_.data(), 14, reply.data(), output.data()),
            KORVELIN_OK);
  EXPECT_EQ(0, std::memcmp(output.data(), out.data() + 19, output.size()));
}

TEST_F(EnvelopeCodec, RepliesThatDoNotAnswerTheRequestAreRefused) {
  EnvelopeState state{};
  SealAndOpen(&state);
  const Block good = DaemonReply(state, OutRecord(14));
  std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output{};

  // Any changed byte of the echoed request or of the sealed reply.
  for (std::size_t offset : {0, 11, 12, 200, 303, 304, 450, 578, 579, 590}) {
    Block reply = good;
    reply[offset] ^= 0x04;
    EXPECT_EQ(ReadEnvelopeReply(key_.data(), block_.data(), 14, reply.data(), output.data()),
              KORVELIN_E_BAD_REPLY)
        << offset;
  }
  // Another operation code than asked for.
  EXPECT_EQ(ReadEnvelopeReply(key_.data(), block_.data(), 13, good.data(), output.data()),
            KORVELIN_E_BAD_REPLY);
  // Sealed properly but not a success record.
  Record bad_magic = OutRecord(14);
  bad_magic[1] = 0x49;
  Block reply = DaemonReply(state, bad_magic);
  EXPECT_EQ(ReadEnvelopeReply(key_.data(), block_.data(), 14, reply.data(), output.data()),
            KORVELIN_E_BAD_REPLY);
  Record failed = OutRecord(14);
  failed[11] = 1;
  reply = DaemonReply(state, failed);
  EXPECT_EQ(ReadEnvelopeReply(key_.data(), block_.data(), 14, reply.data(), output.data()),
            KORVELIN_E_BAD_REPLY);
  // A reply sealed under another key.
  EnvelopeState other = state;
  other.Key[0] ^= 1;
  reply = DaemonReply(other, OutRecord(14));
  EXPECT_EQ(ReadEnvelopeReply(key_.data(), block_.data(), 14, reply.data(), output.data()),
            KORVELIN_E_BAD_REPLY);
  EXPECT_EQ(output, (std::array<uint8_t, KORVELIN_OUTPUT_SIZE>{}));
}

TEST_F(EnvelopeCodec, NonceWithTheReplyBitIsRefused) {
  Record record{};
  nonce_[0] |= 0x80;
  EXPECT_EQ(SealRequest(key_.data(), nonce_.data(), record.data(), block_.data()),
            KORVELIN_E_ARGUMENT);
}

// The parsing itself is the daemon's (key/request/envelope_test.cpp); here, that the
// client reports its outcome in the library's own codes and keeps the key
// of a text it refuses.
TEST(EnvelopeKeyText, ResultsInTheLibrarysCodes) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff", true},
      {"00112233445566778899AABBCCDDEEFF\n", true},
      {"00112233445566778899aabbccddeeff\r\n", true},
      {"00112233445566778899aabbccddeeff\r", false},
      {"00112233445566778899aabbccddeeff\n\n", false},
      {"00112233445566778899aabbccddeef", false},
      {"00112233445566778899aabbccddeeff0", false},
      {"00112233445566778899zabbccddeeff", false},
      {" 00112233445566778899aabbccddeeff", false},
      {"", false},
  };
  const std::array<uint8_t, 16> parsed = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<uint8_t, 16> key;
    key.fill(0x5A);
    const auto before = key;
    const int result = ParseKeyText(c.text.data(), c.text.size(), key.data());
    if (c.valid) {
      EXPECT_EQ(result, KORVELIN_OK);
      EXPECT_EQ(key, parsed);
    } else {
      EXPECT_EQ(result, KORVELIN_E_KEY_FILE);
      EXPECT_EQ(key, before) << "a refused text changed the key";
    }
  }
  std::array<uint8_t, 16> key{};
  EXPECT_EQ(LoadKeyFile(nullptr, key.data()), KORVELIN_E_KEY_FILE);
  EXPECT_EQ(LoadKeyFile("/nonexistent/envelope.key", key.data()), KORVELIN_E_KEY_FILE);
}

}  // namespace
}  // namespace korvelin::client
