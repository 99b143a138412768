#include "client/envelope_codec.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace korvelin::client {
namespace {

using namespace envelope;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Wipes a buffer of key material when the scope ends.
template <std::size_t N>
struct Secret {
  std::array<uint8_t, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// AES-128-GCM with a 96-bit nonce and no additional data.
int Seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* plain, int length,
         uint8_t* cipher, uint8_t* tag, int tag_length) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return KORVELIN_E_CRYPTO;
  int n = 0;
  uint8_t full_tag[16];
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &n, plain, length) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof full_tag, full_tag) != 1) {
    return KORVELIN_E_CRYPTO;
  }
  std::memcpy(tag, full_tag, static_cast<std::size_t>(tag_length));
  return KORVELIN_OK;
}

// Verifies the first `tag_length` tag bytes; the clear text is wiped unless
// it verified.
int Open(const uint8_t* key, const uint8_t* nonce, const uint8_t* cipher, int length,
         const uint8_t* tag, int tag_length, uint8_t* plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return KORVELIN_E_CRYPTO;
  int n = 0;
  uint8_t expected[16];
  std::memcpy(expected, tag, static_cast<std::size_t>(tag_length));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_length, expected) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain, &n, cipher, length) != 1) {
    OPENSSL_cleanse(plain, static_cast<std::size_t>(length));
    return KORVELIN_E_CRYPTO;
  }
  if (EVP_DecryptFinal_ex(ctx.get(), plain + n, &n) != 1) {
    OPENSSL_cleanse(plain, static_cast<std::size_t>(length));
    return KORVELIN_E_BAD_REPLY;
  }
  return KORVELIN_OK;
}

}  // namespace

int ParseKeyText(const char* text, std::size_t length, uint8_t* key) {
  constexpr std::size_t kDigits = 2 * kKeySize;
  if (length < kDigits) return KORVELIN_E_KEY_FILE;
  const std::size_t tail = length - kDigits;
  const bool tail_ok = tail == 0 || (tail == 1 && text[kDigits] == '\n') ||
                       (tail == 2 && text[kDigits] == '\r' && text[kDigits + 1] == '\n');
  if (!tail_ok) return KORVELIN_E_KEY_FILE;
  Secret<kKeySize> parsed;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return KORVELIN_E_KEY_FILE;
    parsed.bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  std::memcpy(key, parsed.bytes.data(), kKeySize);
  return KORVELIN_OK;
}

int LoadKeyFile(const char* path, uint8_t* key) {
  if (path == nullptr) return KORVELIN_E_KEY_FILE;
  Fd file{open(path, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return KORVELIN_E_KEY_FILE;
  // One byte more than the longest valid file, so a longer file is refused
  // rather than cut to a valid key.
  Secret<2 * kKeySize + 3> text;
  std::size_t length = 0;
  while (length < text.bytes.size()) {
    const ssize_t n = read(file.fd, text.bytes.data() + length, text.bytes.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return KORVELIN_E_KEY_FILE;
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  return ParseKeyText(reinterpret_cast<const char*>(text.bytes.data()), length, key);
}

void BuildInRecord(const korvelin_request& request, uint8_t* record) {
  std::memset(record, 0, kRecordSize);
  record[kInHead0] = request.head[0];
  record[kInHead1] = request.head[1];
  record[kInOpCode] = request.op_code;
  record[kInModel] = request.model;
  StoreLe32(record + kInSerial, request.serial);
  StoreLe16(record + kInAddr, request.addr);
  StoreLe16(record + kInBytes, request.bytes);
  std::memcpy(record + kInData, request.data, KORVELIN_DATA_SIZE);
  StoreLe32(record + kInPassword, request.password);
  record[kInHostId] = request.host_id;
}

int SealRequest(const uint8_t* key, const uint8_t* nonce, const uint8_t* record, uint8_t* block) {
  if ((nonce[0] & kReplyNonceBit) != 0) return KORVELIN_E_ARGUMENT;
  std::memset(block, 0, kBlockSize);
  std::memcpy(block, nonce, kNonceSize);
  return Seal(key, block, record, static_cast<int>(kRecordSize), block + kSealedRecord,
              block + kRequestTag, static_cast<int>(kRequestTagSize));
}

int ReadEnvelopeReply(const uint8_t* key, const uint8_t* request_block, uint8_t op_code,
                      const uint8_t* reply, uint8_t* output) {
  if (std::memcmp(reply, request_block, kReplyOffset) != 0) return KORVELIN_E_BAD_REPLY;
  uint8_t nonce[kNonceSize];
  std::memcpy(nonce, request_block, kNonceSize);
  nonce[0] |= kReplyNonceBit;
  Secret<kRecordSize> record;
  const uint8_t* sealed = reply + kReplyOffset;
  const int opened =
      Open(key, nonce, sealed, static_cast<int>(kReplySealedSize), sealed + kReplySealedSize,
           static_cast<int>(kReplyTagSize), record.bytes.data());
  if (opened != KORVELIN_OK) return opened;
  const uint8_t* r = record.bytes.data();
  if (r[0] != kOutMagic0 || r[1] != kOutMagic1 || r[kOutOpCode] != op_code ||
      LoadLe32(r + kOutResult) != 0) {
    return KORVELIN_E_BAD_REPLY;
  }
  std::memcpy(output, r + kOutOutput, KORVELIN_OUTPUT_SIZE);
  return KORVELIN_OK;
}

}  // namespace korvelin::client
