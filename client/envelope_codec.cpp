#include "client/envelope_codec.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstring>

#include "key/protocol/envelope.h"
#include "key/wiped.h"
#include "key/wire.h"

namespace korvelin::client {
namespace {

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
  // The record is written by the protocol's own writer, from a KeyParam that
  // holds the request's password and data only for this call.
  Wiped<KeyParam> param;
  param.value.Head[0] = request.head[0];
  param.value.Head[1] = request.head[1];
  param.value.OpCode = request.op_code;
  param.value.Model = request.model;
  param.value.Serial = request.serial;
  param.value.VokAddr = request.addr;
  param.value.VokBytes = request.bytes;
  std::memcpy(param.value.Data, request.data, KORVELIN_DATA_SIZE);
  param.value.Password = request.password;
  param.value.HostID = request.host_id;
  WriteInRecord(param.value, record);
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
  Wiped<std::array<uint8_t, kRecordSize>> record;
  // The request nonce stands in block bytes 0..11.
  const int opened = ClientResult(
      OpenReplyBlock(key, request_block, reply + kEnvelopeReplyOffset, record.value.data()));
  if (opened != KORVELIN_OK) return opened;
  const uint8_t* r = record.value.data();
  if (r[0] != kOutRecordMagic0 || r[1] != kOutRecordMagic1 || r[kOutRecordOpCode] != op_code ||
      LoadLe32(r + kOutRecordResult) != 0) {
    return KORVELIN_E_BAD_REPLY;
  }
  std::memcpy(output, r + kOutRecordOutputOffset, KORVELIN_OUTPUT_SIZE);
  return KORVELIN_OK;
}

}  // namespace korvelin::client
