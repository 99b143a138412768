#include "key/request/envelope.h"

#include <openssl/crypto.h>

#include "key/request/envelope_key_file.h"
#include "korvelin_config.h"

namespace korvelin {

int DecryptNewDriverInData(const uint8_t* block, uint8_t* record, EnvelopeState* state) {
  // The key file is read for every request, so that a new key takes effect
  // at once.
  uint8_t key[kEnvelopeKeySize];
  if (LoadDaemonEnvelopeKey(KORVELIN_ENVELOPE_KEY_FILE, key) != kEnvelopeOk) return kEnvelopeNoKey;
  const int result = OpenRequestBlock(key, block, record, state);
  OPENSSL_cleanse(key, sizeof key);
  return result;
}

int EncryptNewDriverOutData(const EnvelopeState* state, const uint8_t* record, uint8_t* out) {
  return SealReplyBlock(state->Key, state->Nonce, record, out);
}

}  // namespace korvelin
