// The daemon's side of the enciphered request kind (17): the envelope of
// key/protocol/envelope.h under the key of the daemon's key file.
//
// Threading: reentrant. No key stays in the daemon between requests: the key
// file is read for every request, and the copy in EnvelopeState is the
// caller's to wipe once the reply is sealed.
#pragma once

#include <cstdint>

#include "key/protocol/envelope.h"

namespace korvelin {

// Deciphers a 592-byte block into the 288-byte NewDriverInData record under
// the key in the key file (KORVELIN_ENVELOPE_KEY_FILE, read for every
// request). Non-zero when no valid key is configured, the nonce is a reply
// nonce or the tag does not verify.
int DecryptNewDriverInData(const uint8_t* block, uint8_t* record, EnvelopeState* state);

// Enciphers bytes 0..274 of the 288-byte NewDriverOutData record into block
// bytes 304..591 (`out` points at block byte 304). 0 on success.
int EncryptNewDriverOutData(const EnvelopeState* state, const uint8_t* record, uint8_t* out);

}  // namespace korvelin
