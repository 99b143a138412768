// The C API of libkorvelin: the client object, its settings and the
// operations. Request building and reply checking live in the codecs, the
// socket work in the transport.

#include <limits.h>
#include <openssl/crypto.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "client/envelope_codec.h"
#include "client/korvelin.h"
#include "client/last_cause.h"
#include "client/plain_codec.h"
#include "client/transport.h"
#include "key/protocol/envelope.h"
#include "key/protocol/wire_format.h"
#include "key/sync/mutex.h"
#include "key/wire.h"
#include "korvelin_config.h"

namespace {

enum class Kind { kPlain, kEnvelopeKey, kEnvelopeKeyFile };

// One byte of sun_path is kept for the terminating NUL, so the public maximum is one less than the
// capacity; CopyPath enforces this by refusing any length equal to or above the capacity.
constexpr std::size_t kSocketPathCapacity = sizeof(sockaddr_un::sun_path);
static_assert(KORVELIN_SOCKET_PATH_MAX == kSocketPathCapacity - 1);
// korvelin_set_timeout accepts every positive int, so the advertised maximum has to be INT_MAX
// itself.
static_assert(KORVELIN_MAX_TIMEOUT_MS == INT_MAX);
// The public header states the protocol's numbers again for C programs;
// they are the core's.
static_assert(KORVELIN_DATA_SIZE == korvelin::kDataSize);
static_assert(KORVELIN_OUTPUT_SIZE == korvelin::kOutputSize);
static_assert(KORVELIN_ENVELOPE_KEY_SIZE == korvelin::kEnvelopeKeySize);
static_assert(KORVELIN_OK == korvelin::kResultOk);
static_assert(KORVELIN_NO_KEY == korvelin::kResultNoKey);
static_assert(KORVELIN_REFUSED == korvelin::kResultUnknownKind);
// The public header names the daemon's sockets for applications; they are
// those of the wire format.
static_assert(std::string_view(KORVELIN_DEFAULT_SOCKET) == korvelin::kSocketPath);
static_assert(std::string_view(KORVELIN_STREAM_SOCKET) == korvelin::kStreamSocketPath);
// The status socket that the library asks is the one beside the request
// socket; the public name must be that one for the default socket.
constexpr bool IsStatusSocketOf(std::string_view status, std::string_view dir) {
  // True only when status is dir followed by exactly "/status", whose length is the 7: for dir
  // "/a/b" only "/a/b/status" (4 + 7 = 11 characters) passes.
  return status.size() == dir.size() + 7 && status.substr(0, dir.size()) == dir &&
         status.substr(dir.size()) == "/status";
}
static_assert(IsStatusSocketOf(KORVELIN_STATUS_SOCKET, korvelin::kRuntimeDir));

// What one request needs from the client, copied under its mutex so that
// settings may change while requests run.
struct Settings {
  // Non-empty and NUL-terminated once korvelin_open succeeds, because CopyPath is the only writer.
  char socket_path[kSocketPathCapacity] = {};
  // Milliseconds; -1 is also accepted by korvelin_set_timeout, and a negative value makes
  // LookUpCause wait its own full kCauseWaitMs.
  int timeout_ms = KORVELIN_DEFAULT_TIMEOUT_MS;
  Kind kind = Kind::kPlain;
  // Used directly for kEnvelopeKey; for kEnvelopeKeyFile korvelin_run fills its snapshot's copy
  // from the file before each request. korvelin_set_plain and korvelin_set_envelope_key_file wipe
  // it when they change the kind.
  uint8_t key[korvelin::kEnvelopeKeySize] = {};
  // Written only by korvelin_set_envelope_key_file, after the file has been loaded once to prove
  // it is readable and well formed.
  char key_file[PATH_MAX] = {};

  // The snapshot that korvelin_run copies also runs this destructor, so the key bytes copied onto
  // the stack for one request are wiped when that request returns.
  ~Settings() { OPENSSL_cleanse(key, sizeof key); }
};

// A request datagram or reply body whose contents are wiped afterwards, since
// it may hold clear records on their way in or out.
struct Body {
  // One buffer type serves both the request datagram and the reply, both sized to the largest
  // datagram the protocol sends.
  std::array<uint8_t, korvelin::kDatagramSize> bytes{};
  ~Body() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Copies the path including its NUL. Rejects an empty path, and any path whose NUL would not fit:
// with capacity 4, "abc" is taken and "abcd" is refused.
bool CopyPath(const char* path, char* out, std::size_t capacity) {
  const std::size_t length = std::strlen(path);
  if (length == 0 || length >= capacity) return false;
  std::memcpy(out, path, length + 1);
  return true;
}

// Whether the daemon's checks would take operation `op_code` of `length`
// bytes at `addr` for `key`: what korvelin_request_problem() answers.
bool Accepted(const korvelin_key& key, uint8_t op_code, uint16_t addr, size_t length) {
  // The problem text is not wanted here, so a null buffer of size 0 is passed and only the verdict
  // is compared.
  return korvelin_request_problem(op_code, key.serial, key.model, addr, length, nullptr, 0) ==
         KORVELIN_OK;
}

// Copies only the key's identity fields; addr, bytes, head and data stay zero from the
// value-initialisation, and callers fill the ones their operation needs.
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
  // For plain requests the whole parameter image must come back unchanged; for enveloped ones only
  // the bytes before kEnvelopeReplyOffset are compared.
  const std::size_t echoed =
      kind == Kind::kPlain ? korvelin::kKeyParamImageSize : korvelin::kEnvelopeReplyOffset;
  return std::memcmp(request_block, reply_block, echoed) == 0;
}

// Writes the request-kind word little-endian at the start of body and the block at
// kRequestBlockOffset. Returns the random source's or sealing's error code unchanged, so
// korvelin_run can pass it straight to the caller.
int BuildRequest(const Settings& settings, const korvelin_request& request, uint8_t* body) {
  using korvelin::StoreLe32;
  uint8_t* block = body + korvelin::kRequestBlockOffset;
  if (settings.kind == Kind::kPlain) {
    // A fresh 4-byte seed per request, read as a little-endian word; the tests check that four
    // checks send four different seeds.
    uint8_t seed[4];
    const int random = korvelin::client::FillRandom(seed, sizeof seed);
    if (random != KORVELIN_OK) return random;
    StoreLe32(body, static_cast<uint32_t>(korvelin::kPlainRequestKind));
    korvelin::client::BuildPlainBlock(request, korvelin::LoadLe32(seed), block);
    return KORVELIN_OK;
  }
  // Every enveloped request draws a new nonce from the random source; a failure there aborts the
  // request before anything is sealed.
  uint8_t nonce[korvelin::kEnvelopeNonceSize];
  const int random = korvelin::client::FillRandom(nonce, sizeof nonce);
  if (random != KORVELIN_OK) return random;
  // Clears kEnvelopeReplyNonceBit in the first nonce byte, so every request nonce has that bit
  // off, whatever the random source gave.
  nonce[0] &= static_cast<uint8_t>(~korvelin::kEnvelopeReplyNonceBit);
  // The record holds the request in clear until it is sealed into block.
  std::array<uint8_t, korvelin::kRecordSize> record;
  korvelin::client::BuildInRecord(request, record.data());
  StoreLe32(body, static_cast<uint32_t>(korvelin::kEnvelopeRequestKind));
  const int sealed = korvelin::client::SealRequest(settings.key, nonce, record.data(), block);
  // The wipe runs before the return whatever SealRequest reported, so the clear record is wiped on
  // failure too.
  OPENSSL_cleanse(record.data(), record.size());
  return sealed;
}

}  // namespace

namespace {

// Numbers the clients, so that a thread's cause is never taken for that of a
// later client at the same address.
std::atomic<uint64_t> opened_clients{0};

}  // namespace

// Applications share one client between threads: a setter may run while
// requests of other threads are under way.
struct korvelin_client {
  // Guards only settings. id is const and set at construction, so korvelin_last_cause reads it
  // without taking the lock.
  korvelin::Mutex mutex;
  Settings settings GUARDED_BY(mutex);
  // Pre-increment, so the first client opened gets 1 and no client gets 0.
  const uint64_t id = ++opened_clients;
};

namespace {

// Called by korvelin_run only for a KORVELIN_NO_KEY reply that echoed the request. Describes the
// failed request by uid, request kind, serial, model, operation and send time, and asks the status
// socket beside settings.socket_path for the cause. The cause is filed under the client's id.
void LookUpCause(const korvelin_client& client, const Settings& settings,
                 const korvelin_request& request, const timespec& sent) {
  korvelin::client::FailedRequest failed;
  failed.uid = getuid();
  failed.kind =
      settings.kind == Kind::kPlain ? korvelin::kPlainRequestKind : korvelin::kEnvelopeRequestKind;
  failed.serial = request.serial;
  failed.model = request.model;
  failed.op = request.op_code;
  // The send time as fractional seconds: tv_sec 10 and tv_nsec 500000000 give 10.5.
  failed.sent_unix = static_cast<double>(sent.tv_sec) + static_cast<double>(sent.tv_nsec) / 1e9;
  // The lookup never waits longer than the client's own timeout: a timeout of 150 gives min(150,
  // kCauseWaitMs), while -1 gives kCauseWaitMs.
  const int wait = settings.timeout_ms < 0
                       ? korvelin::client::kCauseWaitMs
                       : std::min(settings.timeout_ms, korvelin::client::kCauseWaitMs);
  korvelin::client::LookUpLastCause(client.id, settings.socket_path, failed, wait);
}

}  // namespace

extern "C" {

// Returns static strings that the caller must not free. Every code of the API has its own text,
// and any other number gets "unknown result".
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

const char* korvelin_version(void) {
  return KORVELIN_VERSION;
}

const char* korvelin_default_key_file(void) {
  return KORVELIN_ENVELOPE_KEY_FILE;
}

// *client is set to null before anything can fail, so a failed open always leaves the caller with
// null. The unique_ptr frees the half-built client on the early return.
int korvelin_open(korvelin_client** client, const char* socket_path) {
  if (client == nullptr) return KORVELIN_E_ARGUMENT;
  *client = nullptr;
  std::unique_ptr<korvelin_client> created(new (std::nothrow) korvelin_client);
  if (!created) return KORVELIN_E_NO_MEMORY;
  // A null socket_path selects the library's default socket.
  const char* path = socket_path != nullptr ? socket_path : korvelin::client::DefaultSocket();
  {
    // No other thread sees the client yet; the mutex is taken all the same,
    // so that every access to the settings follows one rule.
    korvelin::MutexLock lock(&created->mutex);
    if (!CopyPath(path, created->settings.socket_path, sizeof created->settings.socket_path)) {
      return KORVELIN_E_ARGUMENT;
    }
  }
  *client = created.release();
  return KORVELIN_OK;
}

// A null client is allowed, since deleting an empty unique_ptr does nothing. Destroying the
// settings wipes any key they held.
void korvelin_close(korvelin_client* client) {
  // Takes back the ownership that korvelin_open handed out.
  std::unique_ptr<korvelin_client> owned(client);
}

int korvelin_set_timeout(korvelin_client* client, int timeout_ms) {
  // Any int from 1 up is honoured (KORVELIN_MAX_TIMEOUT_MS is INT_MAX).
  if (client == nullptr || (timeout_ms < 1 && timeout_ms != -1)) return KORVELIN_E_ARGUMENT;
  korvelin::MutexLock lock(&client->mutex);
  client->settings.timeout_ms = timeout_ms;
  return KORVELIN_OK;
}

// Leaves key_file untouched; with the kind set to kEnvelopeKey, korvelin_run no longer reads it.
int korvelin_set_envelope_key(korvelin_client* client,
                              const uint8_t key[KORVELIN_ENVELOPE_KEY_SIZE]) {
  if (client == nullptr || key == nullptr) return KORVELIN_E_ARGUMENT;
  korvelin::MutexLock lock(&client->mutex);
  std::memcpy(client->settings.key, key, sizeof client->settings.key);
  client->settings.kind = Kind::kEnvelopeKey;
  return KORVELIN_OK;
}

// The path and the file are both checked before the client is touched, so on any failure the
// client keeps its previous kind and key. The key read here only proves the file loads and is
// wiped at once; korvelin_run reads the file again for each request, so later edits to the file
// take effect on the next request.
int korvelin_set_envelope_key_file(korvelin_client* client, const char* path) {
  if (client == nullptr) return KORVELIN_E_ARGUMENT;
  const char* file = path != nullptr ? path : KORVELIN_ENVELOPE_KEY_FILE;
  char copy[PATH_MAX];
  if (!CopyPath(file, copy, sizeof copy)) return KORVELIN_E_ARGUMENT;
  uint8_t key[korvelin::kEnvelopeKeySize];
  const int loaded = korvelin::client::LoadKeyFile(copy, key);
  OPENSSL_cleanse(key, sizeof key);
  if (loaded != KORVELIN_OK) return loaded;
  korvelin::MutexLock lock(&client->mutex);
  // Copies the whole buffer, bytes past the NUL included; CopyPath has already terminated the path
  // within it.
  std::memcpy(client->settings.key_file, copy, sizeof copy);
  // Drops any key stored by korvelin_set_envelope_key, so only the file supplies the key from now
  // on.
  OPENSSL_cleanse(client->settings.key, sizeof client->settings.key);
  client->settings.kind = Kind::kEnvelopeKeyFile;
  return KORVELIN_OK;
}

int korvelin_set_plain(korvelin_client* client) {
  if (client == nullptr) return KORVELIN_E_ARGUMENT;
  korvelin::MutexLock lock(&client->mutex);
  // The key is wiped on leaving envelope mode, so no key stays in the client while it sends plain
  // requests.
  OPENSSL_cleanse(client->settings.key, sizeof client->settings.key);
  client->settings.kind = Kind::kPlain;
  return KORVELIN_OK;
}

int korvelin_run(korvelin_client* client, const korvelin_request* request,
                 uint8_t output[KORVELIN_OUTPUT_SIZE]) {
  // Cleared first, so after any return from this call korvelin_last_cause cannot report the cause
  // of an earlier request.
  korvelin::client::ClearLastCause();
  // Zeroed before the other arguments are checked, so a non-null output holds zeros after every
  // error return, argument errors included.
  if (output != nullptr) std::memset(output, 0, KORVELIN_OUTPUT_SIZE);
  if (client == nullptr || request == nullptr || output == nullptr) return KORVELIN_E_ARGUMENT;

  // A snapshot copied under the lock, which is then released. The exchange runs without the lock,
  // so setters and other threads' requests do not wait on the socket, and this request uses one
  // consistent set of settings.
  Settings settings;
  {
    korvelin::MutexLock lock(&client->mutex);
    settings = client->settings;
  }
  // The file is read into the snapshot's key for every request. A deleted file makes this request
  // fail before anything is sent, and a changed file takes effect here.
  if (settings.kind == Kind::kEnvelopeKeyFile) {
    const int loaded = korvelin::client::LoadKeyFile(settings.key_file, settings.key);
    if (loaded != KORVELIN_OK) return loaded;
  }

  Body body;
  const int built = BuildRequest(settings, *request, body.bytes.data());
  if (built != KORVELIN_OK) return built;

  Body reply;
  // Wall-clock time taken just before the send, passed to LookUpCause to date the failed request.
  timespec sent{};
  clock_gettime(CLOCK_REALTIME, &sent);
  // Transport failures, such as no daemon or a timeout, are returned unchanged.
  const int exchanged =
      korvelin::client::Exchange(settings.socket_path, body.bytes.data(), body.bytes.size(),
                                 reply.bytes.data(), settings.timeout_ms);
  if (exchanged != KORVELIN_OK) return exchanged;

  const uint8_t* request_block = body.bytes.data() + korvelin::kRequestBlockOffset;
  const uint8_t* reply_block = reply.bytes.data() + korvelin::kRequestBlockOffset;
  // The result is the reply's first 4 bytes, little-endian, read as signed, so 0xFFFFFFFF reads as
  // -1.
  const auto result = static_cast<int32_t>(korvelin::LoadLe32(reply.bytes.data()));
  // These replies carry no answer. They count as replies to this request only if they echo its
  // block; otherwise the result is KORVELIN_E_BAD_REPLY. Only KORVELIN_NO_KEY triggers the cause
  // lookup.
  if (result == KORVELIN_NO_KEY || result == KORVELIN_REFUSED) {
    if (!EchoesRequest(request_block, reply_block, settings.kind)) return KORVELIN_E_BAD_REPLY;
    if (result == KORVELIN_NO_KEY) LookUpCause(*client, settings, *request, sent);
    return result;
  }
  // Any other result value, for example 7, is treated as a reply that does not belong to this
  // request.
  if (result != KORVELIN_OK) return KORVELIN_E_BAD_REPLY;

  // The decoding follows the snapshot's kind, not the client's current one, so a setter running
  // meanwhile cannot change how this reply is read.
  const int read = settings.kind == Kind::kPlain
                       ? korvelin::client::ReadPlainReply(request_block, reply_block, output)
                       : korvelin::client::ReadEnvelopeReply(settings.key, request_block,
                                                             request->op_code, reply_block, output);
  // Clears any partial answer that a failed check may have written, so output is all zeros unless
  // the reply passed.
  if (read != KORVELIN_OK) std::memset(output, 0, KORVELIN_OUTPUT_SIZE);
  return read;
}

// Returns KORVELIN_OK even when no cause is recorded; CopyLastCause looks the cause up by the
// client's id, so a cause filed for another client is not returned.
int korvelin_last_cause(const korvelin_client* client, korvelin_cause* cause) {
  if (client == nullptr || cause == nullptr) return KORVELIN_E_ARGUMENT;
  korvelin::client::CopyLastCause(client->id, cause->cause, sizeof cause->cause, cause->text,
                                  sizeof cause->text);
  return KORVELIN_OK;
}

// Only serial and model go into the request; password and host_id stay zero. The answer bytes are
// discarded, and only the result code is returned.
int korvelin_check(korvelin_client* client, const korvelin_key* key) {
  if (key == nullptr || !Accepted(*key, KORVELIN_OP_CHECK, 0, 0)) return KORVELIN_E_ARGUMENT;
  korvelin_request request{};
  request.op_code = KORVELIN_OP_CHECK;
  request.serial = key->serial;
  request.model = key->model;
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  return korvelin_run(client, &request, output);
}

namespace {

// What a read and a write both ask for: a key, at most max_length bytes (the
// caller's buffer) and a request the daemon's checks take. Builds the request
// when they hold.
static bool MemoryRequest(const korvelin_key* key, uint8_t op_code, uint16_t addr, size_t length,
                          size_t max_length, korvelin_request* request) {
  // max_length is checked first, then the daemon's own rules through Accepted, which also refuse a
  // length of 0.
  if (key == nullptr || length > max_length || !Accepted(*key, op_code, addr, length)) {
    return false;
  }
  *request = RequestFor(*key, op_code);
  request->addr = addr;
  // length is already bounded by max_length, so the narrowing to uint16_t keeps its value.
  request->bytes = static_cast<uint16_t>(length);
  return true;
}

static int Read(korvelin_client* client, const korvelin_key* key, uint8_t op_code, uint16_t addr,
                uint8_t* out, size_t length) {
  korvelin_request request;
  // A reply read delivers at most 255 bytes.
  if (out == nullptr ||
      !MemoryRequest(key, op_code, addr, length, korvelin::kMaxSequentialAnswers, &request)) {
    return KORVELIN_E_ARGUMENT;
  }
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  const int result = korvelin_run(client, &request, output);
  // Only the requested length of the answer is copied, so out needs room for length bytes only.
  if (result == KORVELIN_OK) std::memcpy(out, output, length);
  return result;
}

static int Write(korvelin_client* client, const korvelin_key* key, uint8_t op_code, uint16_t addr,
                 const uint8_t* data, size_t length) {
  korvelin_request request;
  if (data == nullptr || !MemoryRequest(key, op_code, addr, length, KORVELIN_DATA_SIZE, &request)) {
    return KORVELIN_E_ARGUMENT;
  }
  // Bytes of request.data past length stay zero from RequestFor.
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

// The answer is the first 4 output bytes, little-endian: 01 02 03 84 give 0x84030201. On any
// failure *answer is set to 0. Lengths of 0 and 65 are refused by Accepted.
int korvelin_compute(korvelin_client* client, const korvelin_key* key, const uint8_t* input,
                     size_t length, uint32_t* answer) {
  if (key == nullptr || input == nullptr || answer == nullptr ||
      !Accepted(*key, KORVELIN_OP_COMPUTE, 0, length)) {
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

// On success the first 16 output bytes are copied to out.
int korvelin_host_query(korvelin_client* client, const korvelin_key* key, uint8_t out[16]) {
  if (key == nullptr || !Accepted(*key, KORVELIN_OP_HOST_QUERY, 0, 0) || out == nullptr) {
    return KORVELIN_E_ARGUMENT;
  }
  korvelin_request request = RequestFor(*key, KORVELIN_OP_HOST_QUERY);
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  const int result = korvelin_run(client, &request, output);
  if (result == KORVELIN_OK) std::memcpy(out, output, 16);
  return result;
}

// Sends the 16 data bytes with request.bytes left at 0.
int korvelin_host_check(korvelin_client* client, const korvelin_key* key, const uint8_t data[16]) {
  if (key == nullptr || !Accepted(*key, KORVELIN_OP_HOST_CHECK, 0, 0) || data == nullptr) {
    return KORVELIN_E_ARGUMENT;
  }
  korvelin_request request = RequestFor(*key, KORVELIN_OP_HOST_CHECK);
  std::memcpy(request.data, data, korvelin::kHostComputeBytes);
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  return korvelin_run(client, &request, output);
}

// The data field is laid out as subcode in bytes 0 and 1, in_length in byte 2, out_length in byte
// 3, and then the input. For subcode 12 34, 5 bytes F0..F4 in and 3 out, it begins 12 34 05 03 F0
// F1 F2 F3 F4 00.
int korvelin_host_call(korvelin_client* client, const korvelin_key* key, const uint8_t subcode[2],
                       const uint8_t* input, size_t in_length, uint8_t* out, size_t out_length) {
  // Lengths above 252 mean "none" to the key; refuse them rather than send
  // something other than what the caller asked for.
  if (key == nullptr || subcode == nullptr || !Accepted(*key, KORVELIN_OP_HOST_CALL, 0, 0) ||
      in_length > korvelin::kMaxHostLength || out_length > korvelin::kMaxHostLength ||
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
  // The answer comes from the start of output, out_length bytes of it.
  if (result == KORVELIN_OK && out_length > 0) std::memcpy(out, output, out_length);
  return result;
}

// Sends 16 bytes with request.bytes set to match, and on success copies the first 4 output bytes
// to out.
int korvelin_host_compute(korvelin_client* client, const korvelin_key* key, const uint8_t data[16],
                          uint8_t out[4]) {
  if (key == nullptr || data == nullptr || out == nullptr ||
      !Accepted(*key, KORVELIN_OP_HOST_COMPUTE, 0, korvelin::kHostComputeBytes)) {
    return KORVELIN_E_ARGUMENT;
  }
  korvelin_request request = RequestFor(*key, KORVELIN_OP_HOST_COMPUTE);
  request.bytes = korvelin::kHostComputeBytes;
  std::memcpy(request.data, data, korvelin::kHostComputeBytes);
  uint8_t output[KORVELIN_OUTPUT_SIZE];
  const int result = korvelin_run(client, &request, output);
  if (result == KORVELIN_OK) std::memcpy(out, output, 4);
  return result;
}

}  // extern "C"
