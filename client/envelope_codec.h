// The enciphered request kind (17) on the client side: the clear request
// record, sealed and opened with the daemon's own envelope functions
// (key/protocol/envelope.h) under the key shared with the daemon, and the checks of
// the reply, all with the library's result codes. README.md gives the
// format; in short, the request record is sealed under a random nonce N
// whose bit 7 of byte 0 is clear, and the reply under N with that bit set.
//
// Threading: pure functions on caller-owned buffers. Key material stays the
// caller's; temporary copies are wiped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/korvelin.h"

namespace korvelin::client {

// Parses key file text: exactly 32 hex digits (either case) and optionally
// one LF or one CR LF. KORVELIN_OK or KORVELIN_E_KEY_FILE; `key` is changed
// only on success.
int ParseKeyText(const char* text, std::size_t length, uint8_t* key);

// Reads and parses the key file at `path`. KORVELIN_OK, or
// KORVELIN_E_KEY_FILE with errno set: open's or read's error (ENOENT,
// EACCES, EISDIR, ...), or EINVAL when the text is not a key.
int LoadKeyFile(const char* path, uint8_t* key);

// Fills the 288-byte NewDriverInData record of `request`; every byte not
// named by a field is zero.
void BuildInRecord(const korvelin_request& request, uint8_t* record);

// Writes the 592-byte request block: `nonce` (bit 7 of byte 0 clear), the
// sealed record and its 16-byte tag; bytes 316..591 zero.
// KORVELIN_OK, KORVELIN_E_ARGUMENT (nonce with bit 7 set) or
// KORVELIN_E_CRYPTO.
int SealRequest(const uint8_t* key, const uint8_t* nonce, const uint8_t* record, uint8_t* block);

// Reads a successful reply: `reply` is the 592-byte block that came back for
// `request_block`, a request for operation `op_code`. Bytes 0..303 must be the request's, the
// sealed reply must verify under `key` and the marked nonce, and the record must carry 0x4D 0x48,
// the request's operation code and result 0. The 256 output bytes then go to `output`. KORVELIN_OK,
// KORVELIN_E_BAD_REPLY or KORVELIN_E_CRYPTO.
int ReadEnvelopeReply(const uint8_t* key, const uint8_t* request_block, uint8_t op_code,
                      const uint8_t* reply, uint8_t* output);

}  // namespace korvelin::client
