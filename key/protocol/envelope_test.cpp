#include "key/protocol/envelope.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace korvelin {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Cases 1 to 4 of the published GCM test cases (McGrew and Viega): 128-bit
// key, 96-bit IV.
struct GcmVector {
  const char* name;
  const char* key;
  const char* iv;
  const char* aad;
  const char* plain;
  const char* cipher;
  const char* tag;
};

const GcmVector kGcmVectors[] = {
    {"case1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"case2", "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

TEST(Gcm, PublishedVectorsWithFullAndTruncatedTags) {
  for (const GcmVector& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    const auto key = FromHex(v.key), iv = FromHex(v.iv), aad = FromHex(v.aad);
    const auto plain = FromHex(v.plain), cipher = FromHex(v.cipher), tag = FromHex(v.tag);
    for (std::size_t tag_length : {std::size_t{16}, kEnvelopeReplyTagSize}) {
      SCOPED_TRACE(tag_length);
      std::vector<uint8_t> out(plain.size() + 1, 0xEE);
      std::array<uint8_t, 16> got_tag{};
      ASSERT_EQ(GcmSeal(key.data(), iv.data(), aad.data(), aad.size(), plain.data(), plain.size(),
                        out.data(), got_tag.data(), tag_length),
                0);
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), cipher);
      EXPECT_EQ(out.back(), 0xEE) << "wrote past the cipher text";
      EXPECT_EQ(std::vector<uint8_t>(got_tag.begin(), got_tag.begin() + tag_length),
                std::vector<uint8_t>(tag.begin(), tag.begin() + tag_length));

      std::vector<uint8_t> back(cipher.size() + 1, 0);
      EXPECT_EQ(GcmOpen(key.data(), iv.data(), aad.data(), aad.size(), cipher.data(), cipher.size(),
                        tag.data(), tag_length, back.data()),
                0);
      back.pop_back();
      EXPECT_EQ(back, plain);

      auto bad_tag = tag;
      bad_tag[tag_length - 1] ^= 0x01;
      back.assign(cipher.size() + 1, 0);
      EXPECT_EQ(GcmOpen(key.data(), iv.data(), aad.data(), aad.size(), cipher.data(), cipher.size(),
                        bad_tag.data(), tag_length, back.data()),
                kEnvelopeBadTag);
    }
  }
}

TEST(Gcm, RejectsTagLengthsOutsideOneToSixteen) {
  uint8_t key[16]{}, iv[12]{}, data[4]{}, tag[17]{};
  EXPECT_NE(GcmSeal(key, iv, nullptr, 0, data, sizeof data, data, tag, 0), 0);
  EXPECT_NE(GcmSeal(key, iv, nullptr, 0, data, sizeof data, data, tag, 17), 0);
  EXPECT_NE(GcmOpen(key, iv, nullptr, 0, data, sizeof data, tag, 0, data), 0);
}

// A request record, filled as a client fills it, and the fixture's key pair.
class EnvelopeTest : public ::testing::Test {
 protected:
  EnvelopeTest() {
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(0x10 + i);
    other_key_ = key_;
    other_key_[15] ^= 0x40;
    for (std::size_t i = 0; i < nonce_.size(); ++i) nonce_[i] = static_cast<uint8_t>(0x31 * i + 7);
    nonce_[0] &= 0x7F;
    record_[0] = 0xA1;
    record_[1] = 0xB2;
    record_[2] = 2;     // opcode
    record_[7] = 3;     // model
    record_[8] = 0xA0;  // serial 900000 = 0x000DBBA0
    record_[9] = 0xBB;
    record_[10] = 0x0D;
    record_[16] = 10;  // address
    record_[18] = 16;  // byte count
    for (int i = 0; i < 256; ++i) record_[24 + i] = static_cast<uint8_t>(255 - i);
    record_[280] = 0x78;
    record_[284] = 0x5A;
    block_.fill(0xC7);
  }

  void Seal() {
    ASSERT_EQ(SealRequestBlock(key_.data(), nonce_.data(), record_.data(), block_.data()), 0);
  }

  std::array<uint8_t, 16> key_{};
  std::array<uint8_t, 16> other_key_{};
  std::array<uint8_t, kEnvelopeNonceSize> nonce_{};
  std::array<uint8_t, kRecordSize> record_{};
  std::array<uint8_t, kEnvelopeBlockSize> block_{};
};

TEST_F(EnvelopeTest, RequestRoundTripCarriesKeyAndNonceToTheReply) {
  Seal();
  EXPECT_EQ(0, std::memcmp(block_.data(), nonce_.data(), nonce_.size()));
  EXPECT_NE(0, std::memcmp(block_.data() + 12, record_.data(), record_.size()))
      << "record travels in the clear";

  std::array<uint8_t, kRecordSize> clear{};
  EnvelopeState state{};
  ASSERT_EQ(OpenRequestBlock(key_.data(), block_.data(), clear.data(), &state), 0);
  EXPECT_EQ(clear, record_);
  EXPECT_EQ(0, std::memcmp(state.Key, key_.data(), 16));
  EXPECT_EQ(0, std::memcmp(state.Nonce, nonce_.data(), 12));

  // Reply: bytes 0..303 stay the request's, 304..591 carry the sealed record.
  std::array<uint8_t, kRecordSize> reply{};
  reply[0] = 0x4D;
  reply[1] = 0x48;
  reply[6] = 2;
  for (int i = 0; i < 256; ++i) reply[19 + i] = static_cast<uint8_t>(i ^ 0x3C);
  const auto request_block = block_;
  ASSERT_EQ(
      SealReplyBlock(state.Key, state.Nonce, reply.data(), block_.data() + kEnvelopeReplyOffset),
      0);
  EXPECT_TRUE(std::equal(block_.begin(), block_.begin() + 304, request_block.begin()));
  EXPECT_EQ(block_[591], 0);

  std::array<uint8_t, kRecordSize> opened{};
  opened.fill(0xFF);
  ASSERT_EQ(OpenReplyBlock(key_.data(), nonce_.data(), block_.data() + 304, opened.data()), 0);
  EXPECT_EQ(opened, reply);

  // The reply is bound to its request's nonce and key.
  auto other_nonce = nonce_;
  other_nonce[11] ^= 1;
  EXPECT_NE(OpenReplyBlock(key_.data(), other_nonce.data(), block_.data() + 304, opened.data()), 0);
  EXPECT_NE(OpenReplyBlock(other_key_.data(), nonce_.data(), block_.data() + 304, opened.data()),
            0);
}

TEST_F(EnvelopeTest, ReplyUsesTheMarkedNonceNotTheRequestNonce) {
  // Sealing the reply under the request nonce itself would reuse a GCM nonce;
  // check the reply keystream differs from the request's for equal clear text.
  Seal();
  EnvelopeState state{};
  std::memcpy(state.Key, key_.data(), 16);
  std::memcpy(state.Nonce, nonce_.data(), 12);
  std::array<uint8_t, kEnvelopeBlockSize - kEnvelopeReplyOffset> out{};
  ASSERT_EQ(SealReplyBlock(state.Key, state.Nonce, record_.data(), out.data()), 0);
  EXPECT_NE(0, std::memcmp(out.data(), block_.data() + 12, kEnvelopeReplySealedSize));

  auto marked = nonce_;
  marked[0] |= 0x80;
  std::array<uint8_t, kRecordSize> expected{};
  std::array<uint8_t, 16> tag{};
  ASSERT_EQ(GcmSeal(key_.data(), marked.data(), nullptr, 0, record_.data(), 275, expected.data(),
                    tag.data(), 16),
            0);
  EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), 275));
  EXPECT_EQ(0, std::memcmp(out.data() + 275, tag.data(), 12));
}

TEST_F(EnvelopeTest, BytesAfterTheTagAreNotRead) {
  Seal();
  for (std::size_t i = 316; i < block_.size(); ++i) block_[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, kRecordSize> clear{};
  EnvelopeState state{};
  EXPECT_EQ(OpenRequestBlock(key_.data(), block_.data(), clear.data(), &state), 0);
}

TEST_F(EnvelopeTest, RequestUnderAnotherKeyFails) {
  Seal();
  std::array<uint8_t, kRecordSize> clear{};
  EnvelopeState state{};
  EXPECT_EQ(OpenRequestBlock(other_key_.data(), block_.data(), clear.data(), &state),
            kEnvelopeBadTag);
  EXPECT_EQ(clear, (std::array<uint8_t, kRecordSize>{})) << "unverified clear text left behind";
}

TEST_F(EnvelopeTest, EveryFlippedBitOfNonceCipherTextOrTagFails) {
  Seal();
  std::array<uint8_t, kRecordSize> clear{};
  EnvelopeState state{};
  int accepted = 0;
  for (std::size_t byte = 0; byte < 316; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto block = block_;
      block[byte] ^= static_cast<uint8_t>(1 << bit);
      if (OpenRequestBlock(key_.data(), block.data(), clear.data(), &state) == 0) {
        ++accepted;
        ADD_FAILURE() << "accepted with byte " << byte << " bit " << bit << " flipped";
      }
    }
  }
  EXPECT_EQ(accepted, 0);
}

TEST_F(EnvelopeTest, NonceWithBitSevenSetFails) {
  // Sealed honestly under the marked nonce, so only the nonce rule refuses it.
  auto marked = nonce_;
  marked[0] |= 0x80;
  block_ = {};
  std::memcpy(block_.data(), marked.data(), 12);
  ASSERT_EQ(GcmSeal(key_.data(), marked.data(), nullptr, 0, record_.data(), kRecordSize,
                    block_.data() + 12, block_.data() + 300, 16),
            0);
  std::array<uint8_t, kRecordSize> clear{};
  EnvelopeState state{};
  EXPECT_EQ(OpenRequestBlock(key_.data(), block_.data(), clear.data(), &state), kEnvelopeBadNonce);
  EXPECT_EQ(SealRequestBlock(key_.data(), marked.data(), record_.data(), block_.data()),
            kEnvelopeBadNonce);
}

TEST_F(EnvelopeTest, ReplyWithFlippedBitFails) {
  Seal();
  EnvelopeState state{};
  std::memcpy(state.Key, key_.data(), 16);
  std::memcpy(state.Nonce, nonce_.data(), 12);
  std::array<uint8_t, 288> out{};
  ASSERT_EQ(SealReplyBlock(state.Key, state.Nonce, record_.data(), out.data()), 0);
  std::array<uint8_t, kRecordSize> clear{};
  for (std::size_t byte = 0; byte < 287; byte += 7) {
    auto bad = out;
    bad[byte] ^= 0x10;
    EXPECT_NE(OpenReplyBlock(key_.data(), nonce_.data(), bad.data(), clear.data()), 0) << byte;
  }
}

TEST_F(EnvelopeTest, InRecordFieldsReachTheKeyParam) {
  record_[17] = 0x01;   // address 0x010A
  record_[283] = 0x12;  // password 0x12000078
  KeyParam param{};
  param.Seed = 0x5EED5EED;
  ReadInRecord(record_.data(), &param);
  EXPECT_EQ(param.Head[0], 0xA1);
  EXPECT_EQ(param.Head[1], 0xB2);
  EXPECT_EQ(param.OpCode, 2);
  EXPECT_EQ(param.Model, 3);
  EXPECT_EQ(param.Serial, 900000u);
  EXPECT_EQ(param.VokAddr, 0x010A);
  EXPECT_EQ(param.VokBytes, 16);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(param.Data[i], 255 - i) << i;
  EXPECT_EQ(param.Password, 0x12000078u);
  EXPECT_EQ(param.HostID, 0x5A);
  EXPECT_EQ(param.Seed, 0x5EED5EEDu) << "the record has no seed";
}

TEST(EnvelopeOutRecord, SuccessHeaderLeavesTheRestAlone) {
  std::array<uint8_t, kRecordSize> record;
  record.fill(0xEE);
  WriteOutRecordSuccess(14, record.data());
  for (std::size_t i = 0; i < record.size(); ++i) {
    uint8_t expected = 0xEE;
    if (i == 0) expected = 0x4D;
    if (i == 1) expected = 0x48;
    if (i == 6) expected = 14;
    if (i >= 11 && i < 15) expected = 0;  // result 0, little-endian u32
    ASSERT_EQ(record[i], expected) << i;
  }
}

struct KeyText {
  const char* name;
  std::string text;
  bool valid;
};

const std::array<uint8_t, 16> kParsedKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

const KeyText kKeyTexts[] = {
    {"lower", "00112233445566778899aabbccddeeff", true},
    {"upper", "00112233445566778899AABBCCDDEEFF", true},
    {"mixed", "00112233445566778899aAbBcCdDeEfF", true},
    {"lf", "00112233445566778899aabbccddeeff\n", true},
    {"crlf", "00112233445566778899aabbccddeeff\r\n", true},
    {"cr only", "00112233445566778899aabbccddeeff\r", false},
    {"two lf", "00112233445566778899aabbccddeeff\n\n", false},
    {"short", "00112233445566778899aabbccddeef", false},
    {"short lf", "00112233445566778899aabbccddeef\n", false},
    {"long", "00112233445566778899aabbccddeeff0", false},
    {"long lf", "00112233445566778899aabbccddeeff00\n", false},
    {"junk digit", "00112233445566778899aabbccddeefg", false},
    {"space", "00112233445566778899aabbccddeeff ", false},
    {"leading space", " 00112233445566778899aabbccddeeff", false},
    {"0x prefix", "0x00112233445566778899aabbccddee", false},
    {"trailing text", "00112233445566778899aabbccddeeff\nxx", false},
    {"nul", std::string("00112233445566778899aabbccddeeff\0", 33), false},
    {"empty", "", false},
};

TEST(EnvelopeKey, ParsesOnlyThirtyTwoHexDigitsAndOneLineEnd) {
  for (const KeyText& c : kKeyTexts) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 16> key{};
    key.fill(0x5A);
    const int result = ParseEnvelopeKey(c.text.data(), c.text.size(), key.data());
    if (c.valid) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(key, kParsedKey);
    } else {
      EXPECT_EQ(result, kEnvelopeNoKey);
      EXPECT_EQ(key[0], 0x5A) << "failed parse changed the key";
    }
  }
}

class EnvelopeKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "envelope_key_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/envelope.key";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string dir_, path_;
};

TEST_F(EnvelopeKeyFile, LoadsTheSameTextsAsTheParser) {
  for (const KeyText& c : kKeyTexts) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    std::array<uint8_t, 16> key{};
    EXPECT_EQ(LoadEnvelopeKey(path_.c_str(), key.data()) == 0, c.valid);
    if (c.valid) {
      EXPECT_EQ(key, kParsedKey);
    }
  }
}

TEST_F(EnvelopeKeyFile, LongFileIsNotCutToAValidKey) {
  Write("00112233445566778899aabbccddeeff\n" + std::string(4096, 'a'));
  std::array<uint8_t, 16> key{};
  EXPECT_EQ(LoadEnvelopeKey(path_.c_str(), key.data()), kEnvelopeNoKey);
}

TEST_F(EnvelopeKeyFile, MissingFileOrDirectoryFails) {
  std::array<uint8_t, 16> key{};
  EXPECT_EQ(LoadEnvelopeKey(path_.c_str(), key.data()), kEnvelopeNoKey);
  EXPECT_EQ(LoadEnvelopeKey(dir_.c_str(), key.data()), kEnvelopeNoKey);
  EXPECT_EQ(LoadEnvelopeKey(nullptr, key.data()), kEnvelopeNoKey);
}

}  // namespace
}  // namespace korvelin
