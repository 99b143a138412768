/*
 * Loads a hex key from a file, converts a KeyParam to and from a fixed-layout little-endian
 * record, and seals or opens such records in AES-128-GCM blocks through OpenSSL. A request block
 * holds its nonce, the encrypted record and a truncated tag. Opening one stores the key and nonce
 * in EnvelopeState, so the reply can be sealed under the same key. The reply's nonce is the
 * request nonce with kEnvelopeReplyNonceBit set, and request nonces with that bit set are refused,
 * so a request and its reply never use the same nonce. Key text and parsed bytes are cleansed from
 * the stack before each return.
 */
#include "key/protocol/envelope.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "key/unique_fd.h"
#include "key/wire.h"

namespace korvelin {
namespace {

// Ties the OpenSSL context to a unique_ptr, so each early return in GcmSeal and GcmOpen frees it.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Accepts either case; -1 marks a non-hex character, which ParseEnvelopeKey turns into
// kEnvelopeNoKey.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The OpenSSL update calls take int lengths, so longer buffers are refused up front rather than
// cut short by the cast.
bool FitsInt(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

// Differs from the request nonce only in one bit of byte 0.
void MakeReplyNonce(const uint8_t* request_nonce, uint8_t* reply_nonce) {
  std::memcpy(reply_nonce, request_nonce, kEnvelopeNonceSize);
  reply_nonce[0] |= kEnvelopeReplyNonceBit;
}

}  // namespace

// Reads each field from its fixed offset, with multi-byte fields little-endian; bytes of the
// record at no field offset are ignored.
void ReadInRecord(const uint8_t* record, KeyParam* param) {
  param->Head[0] = record[kInRecordHead0];
  param->Head[1] = record[kInRecordHead1];
  param->OpCode = record[kInRecordOpCode];
  param->Model = record[kInRecordModel];
  param->Serial = LoadLe32(record + kInRecordSerial);
  param->VokAddr = LoadLe16(record + kInRecordVokAddr);
  param->VokBytes = LoadLe16(record + kInRecordVokBytes);
  std::memcpy(param->Data, record + kInRecordData, kDataSize);
  param->Password = LoadLe32(record + kInRecordPassword);
  param->HostID = record[kInRecordHostId];
}

void WriteInRecord(const KeyParam& param, uint8_t* record) {
  // Zeroing the whole record first means bytes between and after the fields are always 0, so the
  // sealed record depends only on param.
  std::memset(record, 0, kRecordSize);
  record[kInRecordHead0] = param.Head[0];
  record[kInRecordHead1] = param.Head[1];
  record[kInRecordOpCode] = param.OpCode;
  record[kInRecordModel] = param.Model;
  StoreLe32(record + kInRecordSerial, param.Serial);
  StoreLe16(record + kInRecordVokAddr, param.VokAddr);
  StoreLe16(record + kInRecordVokBytes, param.VokBytes);
  std::memcpy(record + kInRecordData, param.Data, kDataSize);
  StoreLe32(record + kInRecordPassword, param.Password);
  record[kInRecordHostId] = param.HostID;
}

// Writes only the two magic bytes, the op code and a zero result; every other byte of record keeps
// what the caller put there.
void WriteOutRecordSuccess(uint8_t op_code, uint8_t* record) {
  record[0] = kOutRecordMagic0;
  record[1] = kOutRecordMagic1;
  record[kOutRecordOpCode] = op_code;
  StoreLe32(record + kOutRecordResult, 0);
}

int ParseEnvelopeKey(const char* text, std::size_t length, uint8_t key[kEnvelopeKeySize]) {
  constexpr std::size_t kDigits = 2 * kEnvelopeKeySize;
  // Only exactly 2*kEnvelopeKeySize hex digits are accepted, followed by nothing, "\n" or "\r\n";
  // with a 16-byte key that means a length of 32, 33 or 34, and anything else is refused.
  if (length < kDigits) return kEnvelopeNoKey;
  const std::size_t tail = length - kDigits;
  const bool tail_ok = tail == 0 || (tail == 1 && text[kDigits] == '\n') ||
                       (tail == 2 && text[kDigits] == '\r' && text[kDigits + 1] == '\n');
  if (!tail_ok) return kEnvelopeNoKey;
  uint8_t parsed[kEnvelopeKeySize];
  for (std::size_t i = 0; i < kEnvelopeKeySize; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    // key is written only once every digit has parsed, so a bad file leaves the caller's buffer
    // untouched.
    if (high < 0 || low < 0) {
      OPENSSL_cleanse(parsed, sizeof parsed);
      return kEnvelopeNoKey;
    }
    parsed[i] = static_cast<uint8_t>(high << 4 | low);
  }
  std::memcpy(key, parsed, kEnvelopeKeySize);
  OPENSSL_cleanse(parsed, sizeof parsed);
  return kEnvelopeOk;
}

// Reads until end of file or until the buffer is full, retrying on EINTR; any other read error
// wipes what was read.
int ReadEnvelopeKey(int fd, uint8_t key[kEnvelopeKeySize]) {
  // One byte more than the longest valid file, so that anything longer is
  // seen as too long rather than cut.
  char text[2 * kEnvelopeKeySize + 3];
  std::size_t length = 0;
  while (length < sizeof text) {
    const ssize_t n = read(fd, text + length, sizeof text - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(text, sizeof text);
      return kEnvelopeNoKey;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  // A file of sizeof text bytes or more arrives with length = sizeof text, a tail of 3, which the
  // parser refuses.
  const int result = ParseEnvelopeKey(text, length, key);
  OPENSSL_cleanse(text, sizeof text);
  return result;
}

int LoadEnvelopeKey(const char* path, uint8_t key[kEnvelopeKeySize]) {
  if (path == nullptr) return kEnvelopeNoKey;
  // UniqueFd closes the file on every return; O_CLOEXEC keeps it out of child processes.
  UniqueFd file{open(path, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return kEnvelopeNoKey;
  return ReadEnvelopeKey(file.fd, key);
}

int GcmSeal(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, std::size_t aad_length,
            const uint8_t* plain, std::size_t length, uint8_t* cipher, uint8_t* tag,
            std::size_t tag_length) {
  // The tag must be 1 to 16 bytes, since it is copied out of a 16-byte GCM tag.
  if (tag_length == 0 || tag_length > 16 || !FitsInt(length) || !FitsInt(aad_length)) {
    return kEnvelopeCipherFail;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return kEnvelopeCipherFail;
  int n = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kEnvelopeNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1) {
    return kEnvelopeCipherFail;
  }
  if (aad_length > 0 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aad_length)) != 1) {
    return kEnvelopeCipherFail;
  }
  if (length > 0 &&
      EVP_EncryptUpdate(ctx.get(), cipher, &n, plain, static_cast<int>(length)) != 1) {
    return kEnvelopeCipherFail;
  }
  // For GCM the final call writes no bytes, so cipher + length stays within the ciphertext's
  // bounds.
  uint8_t full_tag[16];
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + length, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof full_tag, full_tag) != 1) {
    return kEnvelopeCipherFail;
  }
  // A truncated tag is the leading bytes of the full one.
  std::memcpy(tag, full_tag, tag_length);
  return kEnvelopeOk;
}

int GcmOpen(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, std::size_t aad_length,
            const uint8_t* cipher, std::size_t length, const uint8_t* tag, std::size_t tag_length,
            uint8_t* plain) {
  if (tag_length == 0 || tag_length > 16 || !FitsInt(length) || !FitsInt(aad_length)) {
    return kEnvelopeCipherFail;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return kEnvelopeCipherFail;
  int n = 0;
  // The tag is copied into a local buffer because the SET_TAG control takes a non-const pointer.
  uint8_t expected[16];
  std::memcpy(expected, tag, tag_length);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kEnvelopeNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_length),
                          expected) != 1) {
    return kEnvelopeCipherFail;
  }
  if (aad_length > 0 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aad_length)) != 1) {
    return kEnvelopeCipherFail;
  }
  if (length > 0 &&
      EVP_DecryptUpdate(ctx.get(), plain, &n, cipher, static_cast<int>(length)) != 1) {
    // Wipes whatever was decrypted before the failure, so a failed open never leaves partial
    // plaintext.
    OPENSSL_cleanse(plain, length);
    return kEnvelopeCipherFail;
  }
  // A tag mismatch shows up only here, after the whole record is decrypted; wiping plain keeps
  // unverified bytes from the caller, and kEnvelopeBadTag separates this case from setup failures.
  if (EVP_DecryptFinal_ex(ctx.get(), plain + length, &n) != 1) {
    OPENSSL_cleanse(plain, length);
    return kEnvelopeBadTag;
  }
  return kEnvelopeOk;
}

int OpenRequestBlock(const uint8_t* key, const uint8_t* block, uint8_t* record,
                     EnvelopeState* state) {
  const uint8_t* nonce = block;
  // A nonce with the reply bit already set could match a reply nonce, so it is refused before any
  // decryption.
  if ((nonce[0] & kEnvelopeReplyNonceBit) != 0) return kEnvelopeBadNonce;
  const int result =
      GcmOpen(key, nonce, nullptr, 0, block + kEnvelopeRequestRecordOffset, kRecordSize,
              block + kEnvelopeRequestTagOffset, kEnvelopeRequestTagSize, record);
  if (result != kEnvelopeOk) return result;
  // state is written only after the tag has been verified, so a rejected block leaves the previous
  // key and nonce in place.
  std::memcpy(state->Key, key, kEnvelopeKeySize);
  std::memcpy(state->Nonce, nonce, kEnvelopeNonceSize);
  return kEnvelopeOk;
}

int SealRequestBlock(const uint8_t* key, const uint8_t* nonce, const uint8_t* record,
                     uint8_t* block) {
  if ((nonce[0] & kEnvelopeReplyNonceBit) != 0) return kEnvelopeBadNonce;
  // memmove rather than memcpy, so nonce may already point at, or overlap, the start of block.
  std::memmove(block, nonce, kEnvelopeNonceSize);
  return GcmSeal(key, block, nullptr, 0, record, kRecordSize, block + kEnvelopeRequestRecordOffset,
                 block + kEnvelopeRequestTagOffset, kEnvelopeRequestTagSize);
}

int OpenReplyBlock(const uint8_t* key, const uint8_t* nonce, const uint8_t* out, uint8_t* record) {
  uint8_t reply_nonce[kEnvelopeNonceSize];
  MakeReplyNonce(nonce, reply_nonce);
  // Only the first kEnvelopeReplySealedSize bytes come from the reply; the rest of the record is
  // zeroed so all of it is defined.
  std::memset(record + kEnvelopeReplySealedSize, 0, kRecordSize - kEnvelopeReplySealedSize);
  return GcmOpen(key, reply_nonce, nullptr, 0, out, kEnvelopeReplySealedSize,
                 out + kEnvelopeReplySealedSize, kEnvelopeReplyTagSize, record);
}

int SealReplyBlock(const uint8_t* key, const uint8_t* nonce, const uint8_t* record, uint8_t* out) {
  uint8_t reply_nonce[kEnvelopeNonceSize];
  MakeReplyNonce(nonce, reply_nonce);
  const int result = GcmSeal(key, reply_nonce, nullptr, 0, record, kEnvelopeReplySealedSize, out,
                             out + kEnvelopeReplySealedSize, kEnvelopeReplyTagSize);
  // This byte of out is cleared whether or not sealing succeeded; with out starting
  // kEnvelopeReplyOffset bytes into a block, it is the block's last byte.
  out[kEnvelopeBlockSize - kEnvelopeReplyOffset - 1] = 0;
  return result;
}

}  // namespace korvelin
