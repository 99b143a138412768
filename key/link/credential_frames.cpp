/*
 * Builds the credential frames. Each one starts as a base-filled frame, takes host, password and
 * other bytes as tagged pairs at random-stepped positions, is XOR-chained through the context's
 * key and is sent in blocks. In the address frame, newer keys by serial get a host pair and four
 * password bytes, and older keys get two password bytes. ExtendAfterClosing may grow a frame after
 * its closing pair.
 */
#include <cstring>

#include "key/link/link.h"
#include "key/link/tagged_frame.h"

namespace korvelin {
namespace {

constexpr uint8_t kPasswordTags[4] = {0x1B, 0x2B, 0x3B, 0x4B};
constexpr uint8_t kAddressTag = 0x3B;
constexpr uint8_t kAddressHighTag = 0x6B;
constexpr uint8_t kClosingTag = 0x4B;

uint8_t PasswordByte(const KeyParam& param, std::size_t k) {
  // Password bytes go low byte first: 0x44332211 gives 0x11 for k = 0 and 0x44 for k = 3.
  return static_cast<uint8_t>(param.Password >> (8 * k));
}

struct Frame {
  uint8_t bytes[kMaxTaggedFrame];
  std::size_t length;
};

int ChainAndSend(KeyContext* ctx, Frame* frame) {
  // Chaining covers the whole frame before any block is sent, so XorKey moves on for the whole
  // frame even when a block fails.
  XorChainFrame(ctx, frame->bytes, 0, frame->length);
  return SendFrameBlocks(ctx, frame->bytes, frame->length);
}

void StartFrame(KeyContext* ctx, Frame* frame, std::size_t length) {
  std::memset(frame->bytes, 0, sizeof frame->bytes);
  frame->length = length;
  BaseFill(ctx, frame->bytes, length);
}

// Host pair at 0..2 and the four password bytes after it; the last position.
std::size_t PutHostAndPassword(KeyContext* ctx, Frame* frame) {
  const KeyParam& param = *ctx->Param;
  // The host pair starts at position 0, 1 or 2.
  std::size_t p = VUZARandom(ctx, 3);
  PutPair(frame->bytes, p, HostTag(ctx), param.HostID);
  for (std::size_t k = 0; k < 4; ++k) {
    p = RandomStep(ctx, p);
    PutPair(frame->bytes, p, CredentialTag(ctx, kPasswordTags[k]), PasswordByte(param, k));
  }
  return p;
}

}  // namespace

int Send_HostID(KeyContext* ctx) {
  Frame frame;
  StartFrame(ctx, &frame, kBlockSize);
  const std::size_t p = VUZARandom(ctx, 3);
  PutPair(frame.bytes, p, HostTag(ctx), ctx->Param->HostID);
  return ChainAndSend(ctx, &frame);
}

int Send_HostID_Password(KeyContext* ctx) {
  Frame frame;
  StartFrame(ctx, &frame, LongCredentialLength(ctx));
  PutHostAndPassword(ctx, &frame);
  return ChainAndSend(ctx, &frame);
}

int Send_HostID_Password_VokAddr_VokBytes(KeyContext* ctx, const AddressLayout& layout) {
  const KeyParam& param = *ctx->Param;
  const bool newer = IsNewerKey(param.Serial);

  Frame frame;
  StartFrame(ctx, &frame, layout.length != 0 ? layout.length : LongCredentialLength(ctx));
  std::size_t p = 0;
  std::size_t passwords = 2;
  if (newer) {
    // A host-only layout puts the host pair near the end, at length - 6 to length - 2; an older
    // key with that layout sends base fill only.
    p = layout.host_only ? frame.length - VUZARandom(ctx, 5) - 2 : VUZARandom(ctx, 3);
    PutPair(frame.bytes, p, HostTag(ctx), param.HostID);
    passwords = 4;
  }
  if (layout.host_only) return ChainAndSend(ctx, &frame);

  for (std::size_t k = 0; k < passwords; ++k) {
    p = RandomStep(ctx, p);
    PutPair(frame.bytes, p, CredentialTag(ctx, kPasswordTags[k]), PasswordByte(param, k));
  }
  const uint8_t address_low = static_cast<uint8_t>(param.VokAddr);
  const uint8_t address_high = static_cast<uint8_t>(param.VokAddr >> 8);
  p = RandomStep(ctx, p);
  // With high_first the address pair carries the high byte and the closing pair the low byte;
  // otherwise the closing pair carries VokBytes' low byte.
  PutPair(frame.bytes, p, CredentialTag(ctx, kAddressTag),
          layout.high_first ? address_high : address_low);
  if (layout.high_pair) {
    p = NextStep(p);
    PutPair(frame.bytes, p, CredentialTag(ctx, kAddressHighTag), address_high);
  }
  p = ClosingStep(ctx, p, frame.length);
  PutPair(frame.bytes, p, CredentialTag(ctx, kClosingTag),
          layout.high_first ? address_low : static_cast<uint8_t>(param.VokBytes));
  ExtendAfterClosing(ctx, frame.bytes, p, &frame.length);
  return ChainAndSend(ctx, &frame);
}

int Send_HostID_Password_SubCode_InLen_OutLen(KeyContext* ctx) {
  const KeyParam& param = *ctx->Param;
  Frame frame;
  StartFrame(ctx, &frame, LongCredentialLength(ctx));
  std::size_t p = PutHostAndPassword(ctx, &frame);
  p = NextStep(p);
  // These tags repeat the first three password tags, after the four password pairs.
  PutPair(frame.bytes, p, CredentialTag(ctx, 0x1B), param.Data[2]);  // InLen
  p = NextStep(p);
  PutPair(frame.bytes, p, CredentialTag(ctx, 0x2B), param.Data[3]);  // OutLen
  p = NextStep(p);
  PutPair(frame.bytes, p, CredentialTag(ctx, 0x3B), param.Data[0]);  // SubCode, first byte
  p = ClosingStep(ctx, p, frame.length);
  // The closing pair carries the second SubCode byte.
  PutPair(frame.bytes, p, CredentialTag(ctx, kClosingTag), param.Data[1]);
  ExtendAfterClosing(ctx, frame.bytes, p, &frame.length);
  return ChainAndSend(ctx, &frame);
}

}  // namespace korvelin
