// The request protocol between clients and the daemon: the socket, the
// 1024-byte datagram and its request kinds, the blocks of the plain (16) and
// enciphered (17) kinds, and the KeyParam record with its 280-byte image.
//
// Part of the protocol core (key/protocol/), which the daemon, the client
// library, kvctl, the simulated key and the test support share: with the
// envelope (key/protocol/envelope.h) and the little-endian helpers
// (key/wire.h) it is all of key/ that the client library includes and links.
// It needs neither libusb nor KEY_VENDOR_ID. Its functions live in
// key/protocol/key_param.cpp and plain_codec.cpp.
//
// Threading: every function here is reentrant. Every wire format is read and
// written field by field, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvelin {

// ---------------------------------------------------------------------------
// The socket: a Unix datagram socket in the daemon's runtime directory.

inline constexpr char kRuntimeDir[] = "/var/run/korvelin";
inline constexpr char kSocketPath[] = "/var/run/korvelin/u.daemon";
inline constexpr char kStreamSocketPath[] = "/var/run/korvelin/u.stream";
// The status socket: a Unix stream socket beside the request socket; one
// JSON document per connection (daemon/README.md).
inline constexpr char kStatusSocketPath[] = "/var/run/korvelin/status";

namespace wire_format_detail {
constexpr bool StartsWith(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return *text == '/';
}
}  // namespace wire_format_detail
static_assert(wire_format_detail::StartsWith(kSocketPath, kRuntimeDir),
              "the socket lies in the runtime directory");
static_assert(wire_format_detail::StartsWith(kStreamSocketPath, kRuntimeDir),
              "the stream socket lies in the runtime directory");
static_assert(wire_format_detail::StartsWith(kStatusSocketPath, kRuntimeDir),
              "the status socket lies in the runtime directory");

// ---------------------------------------------------------------------------
// The datagram. Body: the request kind in bytes 0..3 of a request (the
// dispatch result in those of a reply), the request block from byte 4.

inline constexpr std::size_t kDatagramSize = 1024;
inline constexpr int32_t kPlainRequestKind = 16;
inline constexpr int32_t kEnvelopeRequestKind = 17;
inline constexpr std::size_t kRequestBlockOffset = 4;

// Dispatch results, in bytes 0..3 of a reply.
inline constexpr int kResultOk = 0;
inline constexpr int kResultNoKey = 20022;
inline constexpr int kResultUnknownKind = -1;

// ---------------------------------------------------------------------------
// KeyParam: what a client asked for. Its 280-byte wire image (the request
// image of the plain request kind) is, offset by offset:
//   0 Head[2], 2 OpCode, 3 Model, 4 Serial u32, 8 Seed u32, 12 VokAddr u16,
//   14 VokBytes u16, 16 Data[256], 272 Password u32, 276 HostID, 277 pad[3].
// The struct is never copied to or from the wire as a whole; use
// ReadKeyParamImage / WriteKeyParamImage.

inline constexpr std::size_t kDataSize = 256;           // KeyParam::Data
inline constexpr std::size_t kOutputSize = 256;         // output area of an operation
inline constexpr std::size_t kKeyParamImageSize = 280;  // KeyParam wire image

struct KeyParam {
  uint8_t Head[2];
  uint8_t OpCode;
  uint8_t Model;
  uint32_t Serial;
  uint32_t Seed;
  uint16_t VokAddr;
  uint16_t VokBytes;
  uint8_t Data[kDataSize];
  uint32_t Password;
  uint8_t HostID;
  uint8_t Padding[3];
};

// Fills `param` from a 280-byte image, field by field (no unscrambling).
void ReadKeyParamImage(const uint8_t* image, KeyParam* param);
// Writes the 280-byte image of `param`, field by field.
void WriteKeyParamImage(const KeyParam& param, uint8_t* image);

// ---------------------------------------------------------------------------
// What the daemon's operation checks allow. A request outside these bounds
// is answered 20022, like one for an absent key, so the client library, kvctl
// and the Python package check the same bounds before anything is sent, with
// a message of their own. The daemon's checks (key/operations/) use these
// constants; the clients must not type the numbers again.

inline constexpr uint8_t kMaxModel = 15;  // Model: 0..15
// Operations 2 and 13 read 1..255 bytes: the reply reader counts in 8 bits.
inline constexpr uint16_t kMaxSequentialAnswers = 255;
// Operations 3 and 14 write 1..kDataSize bytes.
// Operation 4 computes on 1..64 bytes: its item list holds at most 128 items.
inline constexpr uint16_t kMaxComputeBytes = 64;
// Operation 64 digests exactly this many bytes (operation 61 sends as many).
inline constexpr uint16_t kHostComputeBytes = 16;
// Operation 62: at most this many input and answer bytes (InLen, OutLen;
// larger lengths mean "none" to the key).
inline constexpr uint8_t kMaxHostLength = 252;
// Operations 2 and 3: addr + bytes within the freely writable cells.
inline constexpr unsigned kLowCellLimit = 200;
// Operation 3 also writes the upper cells, kUpperCellsStart..kCellLimit - 1,
// except on restricted keys (serial up to kLastRestrictedSerial).
inline constexpr unsigned kUpperCellsStart = 248;
inline constexpr unsigned kCellLimit = 256;
// Operations 13 and 14: addr + bytes within the window; refused on
// restricted keys.
inline constexpr unsigned kWindowLimit = 0x7C00;
inline constexpr uint32_t kLastRestrictedSerial = 871438;

// ---------------------------------------------------------------------------
// Plain request kind (16): 544-byte block, 280-byte request image and a
// 264-byte reply part.

inline constexpr std::size_t kPlainBlockSize = 544;
inline constexpr std::size_t kPlainReplyOffset = 280;
inline constexpr std::size_t kPlainResultOffset = 284;
inline constexpr std::size_t kPlainOutputOffset = 288;
inline constexpr uint32_t kMaskConstant = 0x74666557;

// Reads the request image and unscrambles it into `param`.
void DecodeInParam(const uint8_t* block, KeyParam* param);
// Copies block bytes 0..2 to reply bytes 0..2 and scrambles the 256 output
// bytes in place with the block's mask.
void EncodeOutParam(const uint8_t* block, uint8_t* reply, uint8_t* output);

// The scrambling steps by themselves, shared with the client library. The
// mask is Seed + kMaskConstant; a 16- or 8-bit field takes its low bytes, and
// byte i of a byte run takes mask byte (i mod 4), least significant first.
// XOR undoes itself, so each step scrambles and unscrambles alike.

// XORs VokAddr, VokBytes, Data, Password and HostID with the mask of
// param->Seed.
void ScrambleKeyParam(KeyParam* param);
// XORs the 256 output bytes with the mask of the seed in `block`'s request
// image.
void ScramblePlainOutput(const uint8_t* block, uint8_t* output);

// ---------------------------------------------------------------------------
// Enciphered request kind (17): 592-byte block. The records and the cipher
// are in key/protocol/envelope.h.

inline constexpr std::size_t kEnvelopeBlockSize = 592;
inline constexpr std::size_t kRecordSize = 288;  // NewDriverInData / NewDriverOutData
inline constexpr std::size_t kEnvelopeReplyOffset = 304;
inline constexpr std::size_t kOutRecordOutputOffset = 19;
inline constexpr std::size_t kEnvelopeNonceSize = 12;

}  // namespace korvelin
