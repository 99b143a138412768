// The C API of libkorvelin: the client object, its settings and the
// operations. Request building and reply checking live in the codecs, the
// socket work in the transport.

#include <limits.h>
#include <openssl/crypto.h>
#include <pthread.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "client/envelope_codec.h"
#include "client/korvelin.h"
#include "client/plain_codec.h"
#include "client/transport.h"
#include "key/request/envelope.h"
#include "key/wire.h"
#include "key/wire_format.h"
#include "korvelin_config.h"

namespace {

enum class Kind { kPlain, kEnvelopeKey, kEnvelopeKeyFile };

constexpr std::size_t kSocketPathCapacity = 108;  // sun_path
// The public header names the daemon's socket for applications; it is the
// one of the wire format.
static_assert(std::string_view(KORVELIN_DEFAULT_SOCKET) == korvelin::kSocketPath);

// What one request needs from the client, copied under its mutex so that
// settings may change while requests run.
struct Settings {
  char socket_path[kSocketPathCapacity] = {};
  int timeout_ms = KORVELIN_DEFAULT_TIMEOUT_MS;
  Kind kind = Kind::kPlain;
  uint8_t key[korvelin::kEnvelopeKeySize] = {};
  char key_file[PATH_MAX] = {};

  ~Settings() { OPENSSL_cleanse(key, sizeof key); }
};

class Lock {
 public:
  explicit Lock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~Lock() { pthread_mutex_unlock(mutex_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// A request datagram or reply body whose contents are wiped afterwards, since
// it may hold clear records on their way in or out.
struct Body {
  std::array<uint8_t, korvelin::kDatagramSize> bytes{};
  ~Body() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool CopyPath(const char* path, char* out, std::size_t capacity) {
  const std::size_t length = std::strlen(path);
  if (length == 0 || length >= capacity) return false;
  std::memcpy(out, path, length + 1);
  return true;
}

korvelin_request RequestFor(const korvelin_key& key, uint8_t op_code) {
  korvelin_request request{};
  request.op_code = op_code;
  request.serial = key.serial;
  request.model = key.model;
  request.password = key.password;
  request.host_id = key.host_id;
  return request;
}

// Checks the block of a reply that reports a failure: the daemon sends the
// request block back unchanged then.
bool EchoesRequest(const uint8_t* request_block, const uint8_t* reply_block, Kind kind) {
  const std::size_t echoed =
      kind == Kind::kPlain ? korvelin::kKeyParamImageSize : korvelin::kEnvelopeReplyOffset;
  return std::memcmp(request_block, reply_block, echoed) == 0;
}

int BuildRequest(const Settings& settings, const korvelin_request& request, uint8_t* body) {
  using korvelin::StoreLe32;
  uint8_t* block = body + korvelin::kRequestBlockOffset;
  if (settings.kind == Kind::kPlain) {
    uint8_t seed[4];
    const int random = korvelin::client::FillRandom(seed, sizeof seed);
    if (random != KORVELIN_OK) return random;
    StoreLe32(body, static_cast<uint32_t>(korvelin::kPlainRequestKind));
    korvelin::client::BuildPlainBlock(request, korvelin::LoadLe32(seed), block);
    return KORVELIN_OK;
  }
  uint8_t nonce[korvelin::kEnvelopeNonceSize];
  const int random = korvelin::client::FillRandom(nonce, sizeof nonce);
  if (random != KORVELIN_OK) return random;
  nonce[0] &= static_cast<uint8_t>(~korvelin::kEnvelopeReplyNonceBit);
  std::array<uint8_t, korvelin::kRecordSize> record;
  korvelin::client::BuildInRecord(request, record.data());
  StoreLe32(body, static_cast<uint32_t>(korvelin::kEnvelopeRequestKind));
  const int sealed = korvelin::client::SealRequest(settings.key, nonce, record.data(), block);
  OPENSSL_cleanse(record.data(), record.size());
  return sealed;
}

}  // namespace

struct korvelin_client {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  Settings settings;

  ~korvelin_client() { pthread_mutex_destroy(&mutex); }
};

extern "C" {

const char* korvelin_strerror(int result) {
  switch (result) {
    case KORVELIN_OK:
      return "success";
    case KORVELIN_NO_KEY:
      return "no attached key with this serial number and model carried out the operation";
    case KORVELIN_REFUSED:
      return "the daemon does not serve this request kind";
    case KORVELIN_E_ARGUMENT:
      return "invalid argument";
    case KORVELIN_E_NO_DAEMON:
      return "the key service daemon is not running";
    case KORVELIN_E_TIMEOUT:
      return "no reply from the daemon within the timeout";
    case KORVELIN_E_PERMISSION:
      return "permission denied on the daemon's socket";
    case KORVELIN_E_SYSTEM:
      return "a system call failed";
    case KORVELIN_E_NO_MEMORY:
      return "out of memory";
    case KORVELIN_E_KEY_FILE:
      return "envelope key file missing, unreadable or not 32 hex digits";
    case KORVELIN_E_BAD_REPLY:
      return "the reply does not belong to the request or failed authentication";
    case KORVELIN_E_RANDOM:
      return "the system's random source failed";
    case KORVELIN_E_CRYPTO:
      return "the cipher library failed";
    default:
      return "unknown result";
  }
}

int korvelin_open(korvelin_client** client, const char* socket_path) {
  if (client == nullptr) return KORVELIN_E_ARGUMENT;
  *client = nullptr;
  std::unique_ptr<korvelin_client> created(new (std::nothrow) korvelin_client);
  if (!created) return KORVELIN_E_NO_MEMORY;
  const char* path = socket_path != nullptr ? socket_path : korvelin::kSocketPath;
  if (!CopyPath(path, created->settings.socket_path, sizeof created->settings.socket_path)) {
    return KORVELIN_E_ARGUMENT;
  }
  *client = created.release();
  return KORVELIN_OK;
}

void korvelin_close(korvelin_client* client) {
  // Takes back the ownership that korvelin_open handed out.
  std::unique_ptr<korvelin_client> owned(client);
}

int korvelin_set_timeout(korvelin_client* client, int timeout_ms) {
  if (client == nullptr || (timeout_ms < 1 && timeout_ms != -1)) return KORVELIN_E_ARGUMENT;
  Lock lock(&client->mutex);
  client->settings.timeout_ms = timeout_ms;
  return KORVELIN_OK;
}

int korvelin_set_envelope_key(korvelin_client* client,
                              const uint8_t key[KORVELIN_ENVELOPE_KEY_SIZE]) {
  if (client == nullptr || key == nullptr) return KORVELIN_E_ARGUMENT;
  Lock lock(&client->mutex);
  std::memcpy(client->settings.key, key, sizeof client->settings.key);
  client->settings.kind = Kind::kEnvelopeKey;
  return KORVELIN_OK;
}

int korvelin_set_envelope_key_file(korvelin_client* client, const char* path) {
  if (client == nullptr) return KORVELIN_E_ARGUMENT;
  const char* file = path != nullptr ? path : KORVELIN_ENVELOPE_KEY_FILE;
  char copy[PATH_MAX];
  if (!CopyPath(file, copy, sizeof copy)) return KORVELIN_E_ARGUMENT;
  uint8_t key[korvelin::kEnvelopeKeySize];
  const int loaded = korvelin::client::LoadKeyFile(copy, key);
  OPENSSL_cleanse(key, sizeof key);
  if (loaded != KORVELIN_OK) return loaded;
  Lock lock(&client->mutex);
  std::memcpy(client->settings.key_file, copy, sizeof copy);
  OPENSSL_cleanse(client->settings.key, sizeof client->settings.key);
  client->settings.kind = Kind::kEnvelopeKeyFile;
  return KORVELIN_OK;
}

int korvelin_set_plain(korvelin_client* client) {
  if (client == nullptr) return KORVELIN_E_ARGUMENT;
  Lock lock(&client->mutex);
  OPENSSL_cleanse(client->settings.key, sizeof client->settings.key);
  client->settings.kind = Kind::kPlain;
  return KORVELIN_OK;
}

int korvelin_run(korvelin_client* client, const korvelin_request* request,
                 uint8_t output[KORVELIN_OUTPUT_SIZE]) {
  if (output != nullptr) std::memset(output, 0, KORVELIN_OUTPUT_SIZE);
  if (client == nullptr || request == nullptr || output == nullptr) return KORVELIN_E_ARGUMENT;

  Settings settings;
  {
    Lock lock(&client->mutex);
    settings = client->settings;
  }
  if (settings.kind == Kind::kEnvelopeKeyFile) {
    const int loaded = korvelin::client::LoadKeyFile(settings.key_file, settings.key);
    if (loaded != KORVELIN_OK) return loaded;
  }

  Body body;
  const int built = BuildRequest(settings, *request, body.bytes.data());
  if (built != KORVELIN_OK) return built;

  Body reply;
  const int exchanged =
      korvelin::client::ExchangeDatagram(settings.socket_path, body.bytes.data(), body.bytes.size(),
                                         reply.bytes.data(), settings.timeout_ms);
  if (exchanged != KORVELIN_OK) return exchanged;

  const uint8_t* request_block = body.bytes.data() + korvelin::kRequestBlockOffset;
  const uint8_t* reply_block = reply.bytes.data() + korvelin::kRequestBlockOffset;
  const auto result = static_cast<int32_t>(korvelin::LoadLe32(reply.bytes.data()));
  if (result == KORVELIN_NO_KEY || result == KORVELIN_REFUSED) {
    return EchoesRequest(request_block, reply_block, settings.kind) ? result : KORVELIN_E_BAD_REPLY;
  }
  if (result != KORVELIN_OK) return KORVELIN_E_BAD_REPLY;

  const int read = settings.kind == Kind::kPlain
                       ? korvelin::client::ReadPlainReply(request_block, reply_block, output)
                       : korvelin::client::ReadEnvelopeReply(settings.key, request_block,
                                                             request->op_code, reply_block, output);
  if (read != KORVELIN_OK) std::memset(output, 0, KORVELIN_OUTPUT_SIZE);
  return read;
}

int korvelin_check(korvelin_client* client, const korvelin_key* key) {
  if (key == nullptr) return KORVELIN_E_ARGUMENT;
  korvelin_request request{};
  request.op_code = KORVELIN_OP_CHECK;
  request.serial = key->serial;
  request.model = key->model;
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  return korvelin_run(client, &request, output);
}

namespace {

int Read(korvelin_client* client, const korvelin_key* key, uint8_t op_code, uint16_t addr,
         uint8_t* out, size_t length) {
  // A reply read delivers at most 255 bytes.
  if (key == nullptr || out == nullptr || length == 0 || length > 255) {
    return KORVELIN_E_ARGUMENT;
  }
  korvelin_request request = RequestFor(*key, op_code);
  request.addr = addr;
  request.bytes = static_cast<uint16_t>(length);
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  const int result = korvelin_run(client, &request, output);
  if (result == KORVELIN_OK) std::memcpy(out, output, length);
  return result;
}

int Write(korvelin_client* client, const korvelin_key* key, uint8_t op_code, uint16_t addr,
          const uint8_t* data, size_t length) {
  if (key == nullptr || data == nullptr || length == 0 || length > KORVELIN_DATA_SIZE) {
    return KORVELIN_E_ARGUMENT;
  }
  korvelin_request request = RequestFor(*key, op_code);
  request.addr = addr;
  request.bytes = static_cast<uint16_t>(length);
  std::memcpy(request.data, data, length);
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  return korvelin_run(client, &request, output);
}

}  // namespace

int korvelin_read(korvelin_client* client, const korvelin_key* key, uint16_t addr, uint8_t* out,
                  size_t length) {
  return Read(client, key, KORVELIN_OP_READ, addr, out, length);
}

int korvelin_read_upper(korvelin_client* client, const korvelin_key* key, uint16_t addr,
                        uint8_t* out, size_t length) {
  return Read(client, key, KORVELIN_OP_READ_UPPER, addr, out, length);
}

int korvelin_write(korvelin_client* client, const korvelin_key* key, uint16_t addr,
                   const uint8_t* data, size_t length) {
  return Write(client, key, KORVELIN_OP_WRITE, addr, data, length);
}

int korvelin_write_upper(korvelin_client* client, const korvelin_key* key, uint16_t addr,
                         const uint8_t* data, size_t length) {
  return Write(client, key, KORVELIN_OP_WRITE_UPPER, addr, data, length);
}

int korvelin_compute(korvelin_client* client, const korvelin_key* key, const uint8_t* input,
                     size_t length, uint32_t* answer) {
  if (key == nullptr || input == nullptr || answer == nullptr || length == 0 || length > 64) {
    return KORVELIN_E_ARGUMENT;
  }
  korvelin_request request = RequestFor(*key, KORVELIN_OP_COMPUTE);
  request.bytes = static_cast<uint16_t>(length);
  std::memcpy(request.data, input, length);
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  const int result = korvelin_run(client, &request, output);
  *answer = result == KORVELIN_OK ? korvelin::LoadLe32(output) : 0;
  return result;
}

int korvelin_host_query(korvelin_client* client, const korvelin_key* key, uint8_t out[16]) {
  if (key == nullptr || out == nullptr) return KORVELIN_E_ARGUMENT;
  korvelin_request request = RequestFor(*key, KORVELIN_OP_HOST_QUERY);
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  const int result = korvelin_run(client, &request, output);
  if (result == KORVELIN_OK) std::memcpy(out, output, 16);
  return result;
}

int korvelin_host_check(korvelin_client* client, const korvelin_key* key, const uint8_t data[16]) {
  if (key == nullptr || data == nullptr) return KORVELIN_E_ARGUMENT;
  korvelin_request request = RequestFor(*key, KORVELIN_OP_HOST_CHECK);
  std::memcpy(request.data, data, 16);
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  return korvelin_run(client, &request, output);
}

int korvelin_host_call(korvelin_client* client, const korvelin_key* key, const uint8_t subcode[2],
                       const uint8_t* input, size_t in_length, uint8_t* out, size_t out_length) {
  // Lengths above 252 mean "none" to the key; refuse them rather than send
  // something other than what the caller asked for.
  if (key == nullptr || subcode == nullptr || in_length > 252 || out_length > 252 ||
      (in_length > 0 && input == nullptr) || (out_length > 0 && out == nullptr)) {
    return KORVELIN_E_ARGUMENT;
  }
  korvelin_request request = RequestFor(*key, KORVELIN_OP_HOST_CALL);
  request.data[0] = subcode[0];
  request.data[1] = subcode[1];
  request.data[2] = static_cast<uint8_t>(in_length);
  request.data[3] = static_cast<uint8_t>(out_length);
  if (in_length > 0) std::memcpy(request.data + 4, input, in_length);
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  const int result = korvelin_run(client, &request, output);
  if (result == KORVELIN_OK && out_length > 0) std::memcpy(out, output, out_length);
  return result;
}

int korvelin_host_compute(korvelin_client* client, const korvelin_key* key, const uint8_t data[16],
                          uint8_t out[4]) {
  if (key == nullptr || data == nullptr || out == nullptr) return KORVELIN_E_ARGUMENT;
  korvelin_request request = RequestFor(*key, KORVELIN_OP_HOST_COMPUTE);
  request.bytes = 16;
  std::memcpy(request.data, data, 16);
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  const int result = korvelin_run(client, &request, output);
  if (result == KORVELIN_OK) std::memcpy(out, output, 4);
  return result;
}

}  // extern "C"
