#include "client/envelope_codec.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstring>

#include "key/request/envelope.h"
#include "key/wire.h"

namespace korvelin::client {
namespace {

// Wipes a buffer of key material when the scope ends.
template <std::size_t N>
struct Secret {
  std::array<uint8_t, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The one place where the results of the daemon's envelope functions become
// the library's documented codes. Only a reply can fail authentication, so a
// bad tag always means a reply that does not belong to the request.
int ClientResult(int envelope_result) {
  switch (envelope_result) {
    case kEnvelopeOk:
      return KORVELIN_OK;
    case kEnvelopeNoKey:
      return KORVELIN_E_KEY_FILE;
    case kEnvelopeBadNonce:
      return KORVELIN_E_ARGUMENT;
    case kEnvelopeBadTag:
      return KORVELIN_E_BAD_REPLY;
    default:
      return KORVELIN_E_CRYPTO;
  }
}

}  // namespace

int ParseKeyText(const char* text, std::size_t length, uint8_t* key) {
  return ClientResult(ParseEnvelopeKey(text, length, key));
}

int LoadKeyFile(const char* path, uint8_t* key) {
  if (path == nullptr) {
    errno = EINVAL;
    return KORVELIN_E_KEY_FILE;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return KORVELIN_E_KEY_FILE;  // errno: open's
  errno = 0;
  const int result = ClientResult(ReadEnvelopeKey(fd, key));
  // A read error leaves its errno; text that is no key leaves none.
  const int error = errno != 0 ? errno : EINVAL;
  close(fd);
  if (result != KORVELIN_OK) errno = error;
  return result;
}

void BuildInRecord(const korvelin_request& request, uint8_t* record) {
  std::memset(record, 0, kRecordSize);
  record[kInRecordHead0] = request.head[0];
  record[kInRecordHead1] = request.head[1];
  record[kInRecordOpCode] = request.op_code;
  record[kInRecordModel] = request.model;
  StoreLe32(record + kInRecordSerial, request.serial);
  StoreLe16(record + kInRecordVokAddr, request.addr);
  StoreLe16(record + kInRecordVokBytes, request.bytes);
  std::memcpy(record + kInRecordData, request.data, KORVELIN_DATA_SIZE);
  StoreLe32(record + kInRecordPassword, request.password);
  record[kInRecordHostId] = request.host_id;
}

int SealRequest(const uint8_t* key, const uint8_t* nonce, const uint8_t* record, uint8_t* block) {
  const int sealed = ClientResult(SealRequestBlock(key, nonce, record, block));
  if (sealed != KORVELIN_OK) return sealed;
  // The daemon does not read the rest; zeros keep it from carrying anything.
  constexpr std::size_t kSealedEnd = kEnvelopeRequestTagOffset + kEnvelopeRequestTagSize;
  std::memset(block + kSealedEnd, 0, kEnvelopeBlockSize - kSealedEnd);
  return KORVELIN_OK;
}

int ReadEnvelopeReply(const uint8_t* key, const uint8_t* request_block, uint8_t op_code,
                      const uint8_t* reply, uint8_t* output) {
  if (std::memcmp(reply, request_block, kEnvelopeReplyOffset) != 0) return KORVELIN_E_BAD_REPLY;
  Secret<kRecordSize> record;
  // The request nonce stands in block bytes 0..11.
  const int opened = ClientResult(
      OpenReplyBlock(key, request_block, reply + kEnvelopeReplyOffset, record.bytes.data()));
  if (opened != KORVELIN_OK) return opened;
  const uint8_t* r = record.bytes.data();
  if (r[0] != kOutRecordMagic0 || r[1] != kOutRecordMagic1 || r[kOutRecordOpCode] != op_code ||
      LoadLe32(r + kOutRecordResult) != 0) {
    return KORVELIN_E_BAD_REPLY;
  }
  std::memcpy(output, r + kOutRecordOutputOffset, KORVELIN_OUTPUT_SIZE);
  return KORVELIN_OK;
}

}  // namespace korvelin::client
