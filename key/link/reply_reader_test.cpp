#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "key/link/coded_byte.h"
#include "key/link/link.h"
#include "testing/testing_link.h"

namespace korvelin {
namespace {

using testing::Block;
using testing::TestLink;

constexpr uint8_t kUntouched = 0xEE;

// A reader with a scripted key: the fixture codes answers the way a key
// does and serves them block by block.
class ReplyReader : public ::testing::Test {
 protected:
  void SetUp() override {
    out_.fill(kUntouched);
    ctx_ = testing::MakeTestContext(&link_, &param_, out_.data(), 0);
    Configure(0x28, 0);
  }

  void Configure(uint8_t rot_key, uint8_t fill_sum) {
    ctx_.RotKey = rot_key;
    ctx_.FillSum = fill_sum;
  }

  uint8_t Coded(uint8_t kind, uint8_t payload, uint8_t bit = 0) const {
    return WireCodedByte(ComposeCodedByte(payload, kind, bit), RotationCount(ctx_.RotKey));
  }

  // The three coded bytes (kinds 0, 1, 2) of `answer` with index nibble `r`.
  std::array<uint8_t, 3> Answer(uint8_t answer, uint8_t r) const {
    const uint8_t masked = Rotl8(answer ^ ctx_.FillSum, r & 7);
    const uint8_t k = (r ^ (ctx_.FillSum >> 4) ^ 8) & 0x0F;
    return {Coded(0, masked & 0x0F, 1), Coded(1, k), Coded(2, masked >> 4, 1)};
  }

  // Queues `bytes` in blocks of 8, padding the last with ignored kind-7 bytes.
  void Queue(const std::vector<uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += kBlockSize) {
      Block block;
      for (std::size_t j = 0; j < kBlockSize; ++j) {
        block[j] = i + j < bytes.size() ? bytes[i + j] : Coded(7, 0);
      }
      link_.replies.push_back(block);
    }
  }

  static void Append(std::vector<uint8_t>* bytes, const std::array<uint8_t, 3>& coded) {
    bytes->insert(bytes->end(), coded.begin(), coded.end());
  }

  TestLink link_;
  KeyParam param_{};
  std::array<uint8_t, kOutputSize> out_{};
  KeyContext ctx_{};
};

TEST_F(ReplyReader, WorkedExampleBlock) {
  link_.replies.push_back(Block{0xEE, 0xCC, 0x1A, 0, 0, 0, 0, 0});
  EXPECT_EQ(RXOneByteD(&ctx_, 1, 3), 0);
  EXPECT_EQ(out_[0], 0x5A);
  EXPECT_EQ(out_[1], kUntouched);
  EXPECT_EQ(link_.reads, 1u);
}

TEST_F(ReplyReader, AnswersDecodeUnderAnyRotationAndMask) {
  for (int rot = 0; rot < 256; rot += 8) {
    for (int fill : {0x00, 0x7F, 0x80, 0xC3, 0xFF}) {
      Configure(static_cast<uint8_t>(rot), static_cast<uint8_t>(fill));
      std::vector<uint8_t> bytes;
      for (uint8_t index = 0; index < 8; ++index) {
        Append(&bytes, Answer(static_cast<uint8_t>(rot + fill + index * 31), index));
      }
      Queue(bytes);
      ASSERT_EQ(RXOneByteD(&ctx_, 8, 7), 0);
      for (uint8_t index = 0; index < 8; ++index) {
        EXPECT_EQ(out_[index], static_cast<uint8_t>(rot + fill + index * 31))
            << "rot " << rot << " fill " << fill << " index " << int(index);
      }
      link_.replies.clear();
    }
  }
}

TEST_F(ReplyReader, AnswerSplitAcrossBlocksWithRepeatsAndIgnoredKinds) {
  Configure(0x00, 0x35);
  const std::array<uint8_t, 3> a = Answer(0x9C, 0);
  const std::array<uint8_t, 3> decoy = Answer(0x11, 0);
  // Block 1: the high nibble, then kinds 3..7 that carry nothing.
  // Block 2: the low nibble, a second kind 0 and kind 2 that must be
  // ignored, then the index.
  link_.replies.push_back(Block{a[2], Coded(3, 1), Coded(4, 2), Coded(5, 3), Coded(6, 4),
                                Coded(7, 5), Coded(3, 15), Coded(6, 15)});
  link_.replies.push_back(
      Block{a[0], decoy[0], decoy[2], a[1], Coded(7, 0), Coded(7, 0), Coded(7, 0), Coded(7, 0)});
  EXPECT_EQ(RXOneByteD(&ctx_, 1, 1), 0);
  EXPECT_EQ(out_[0], 0x9C);
  EXPECT_EQ(link_.reads, 2u);
}

TEST_F(ReplyReader, IndexedReplyEndsAsSoonAsAllIndicesArrived) {
  Configure(0x51, 0x44);
  std::vector<uint8_t> bytes;
  Append(&bytes, Answer(0x01, 1));
  Append(&bytes, Answer(0x02, 2));  // beyond AnswerCount 2: dropped
  Append(&bytes, Answer(0x03, 3));  // dropped
  Append(&bytes, Answer(0x04, 1));  // overwrites index 1
  Append(&bytes, Answer(0x05, 4));  // 4 AND mask 3 = index 0
  Append(&bytes, Answer(0x06, 0));  // after completion: never read
  Queue(bytes);
  EXPECT_EQ(RXOneByteD(&ctx_, 2, 3), 0);
  EXPECT_EQ(out_[0], 0x05);
  EXPECT_EQ(out_[1], 0x04);
  EXPECT_EQ(out_[2], kUntouched);
  EXPECT_EQ(out_[3], kUntouched);
  EXPECT_EQ(link_.reads, 2u);  // 15 coded bytes: completion inside block 2
}

TEST_F(ReplyReader, IndexedReplyIgnoresTheRestOfTheCompletingBlock) {
  std::vector<uint8_t> bytes;
  Append(&bytes, Answer(0xAB, 0));
  Append(&bytes, Answer(0xCD, 0));  // same block, after completion
  Queue(bytes);
  EXPECT_EQ(RXOneByteD(&ctx_, 1, 1), 0);
  EXPECT_EQ(out_[0], 0xAB);
}

TEST_F(ReplyReader, SequentialReplyStoresIndexZeroAnswersInOrder) {
  Configure(0x13, 0xA7);
  param_.VokBytes = 16;
  std::vector<uint8_t> bytes;
  for (uint8_t i = 0; i < 20; ++i) {
    Append(&bytes, Answer(static_cast<uint8_t>(0x40 + i), 0));
    Append(&bytes, Answer(0xFF, static_cast<uint8_t>(1 + i % 3)));  // other index: dropped
  }
  Queue(bytes);
  EXPECT_EQ(RXOneByteD(&ctx_, 0, 3), 0);
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(out_[i], 0x40 + i) << int(i);
  EXPECT_EQ(out_[16], kUntouched);
  EXPECT_EQ(param_.VokBytes, 16);
  // 16 answers need 31 coded answers, 93 bytes: 12 blocks.
  EXPECT_EQ(link_.reads, 12u);
}

TEST_F(ReplyReader, SequentialReplyOf255AnswersFits) {
  param_.VokBytes = 255;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 256; ++i) Append(&bytes, Answer(static_cast<uint8_t>(i ^ 0x5A), 0));
  Queue(bytes);
  EXPECT_EQ(RXOneByteD(&ctx_, 0, 3), 0);
  EXPECT_EQ(out_[0], 0x5A);
  EXPECT_EQ(out_[254], 254 ^ 0x5A);
  EXPECT_EQ(out_[255], kUntouched);
}

TEST_F(ReplyReader, SequentialReplyThatCouldNeverCompleteIsRefusedUnread) {
  // An 8-bit answer count never reaches 0 or anything above 255: such a
  // reply would wrap over the output area until the link failed.
  for (uint16_t count : {0, 256, 300, 65535}) {
    param_.VokBytes = count;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 300; ++i) Append(&bytes, Answer(0x77, 0));
    Queue(bytes);
    EXPECT_EQ(RXOneByteD(&ctx_, 0, 3), 2) << count;
    EXPECT_EQ(link_.reads, 0u) << count;
    EXPECT_EQ(out_[0], kUntouched);
    link_.replies.clear();
  }
}

TEST_F(ReplyReader, FailedReadKeepsTheAnswersAlreadyStored) {
  std::vector<uint8_t> bytes;
  Append(&bytes, Answer(0x10, 0));
  Append(&bytes, Answer(0x12, 2));
  Queue(bytes);  // one block; index 1 and 3 never come
  EXPECT_EQ(RXOneByteD(&ctx_, 4, 7), 2);
  EXPECT_EQ(out_[0], 0x10);
  EXPECT_EQ(out_[1], kUntouched);
  EXPECT_EQ(out_[2], 0x12);
  EXPECT_EQ(link_.reads, 2u);

  param_.VokBytes = 5;
  out_.fill(kUntouched);
  link_.reads = 0;
  bytes.clear();
  Append(&bytes, Answer(0x21, 0));
  Append(&bytes, Answer(0x22, 0));
  Queue(bytes);
  EXPECT_EQ(RXOneByteD(&ctx_, 0, 3), 2);
  EXPECT_EQ(out_[0], 0x21);
  EXPECT_EQ(out_[1], 0x22);
  EXPECT_EQ(out_[2], kUntouched);
}

TEST_F(ReplyReader, PartialAnswerIsNotCarriedIntoTheNextCall) {
  // A call that fails with half an answer collected must not hand that half
  // to the next call.
  const std::array<uint8_t, 3> stale = Answer(0x99, 0);
  link_.replies.push_back(Block{stale[0], Coded(7, 0), Coded(7, 0), Coded(7, 0), Coded(7, 0),
                                Coded(7, 0), Coded(7, 0), Coded(7, 0)});
  EXPECT_EQ(RXOneByteD(&ctx_, 1, 1), 2);

  const std::array<uint8_t, 3> fresh = Answer(0x42, 0);
  link_.replies.push_back(Block{fresh[1], fresh[2], fresh[0], Coded(7, 0), Coded(7, 0), Coded(7, 0),
                                Coded(7, 0), Coded(7, 0)});
  EXPECT_EQ(RXOneByteD(&ctx_, 1, 1), 0);
  EXPECT_EQ(out_[0], 0x42);
}

}  // namespace
}  // namespace korvelin
