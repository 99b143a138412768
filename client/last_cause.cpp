#include "client/last_cause.h"

#include <limits.h>

#include <cstring>
#include <new>
#include <string>

namespace korvelin::client {
namespace {

struct Record {
  uint64_t client_id = 0;  // 0: none
  std::string id;
  std::string text;
};

thread_local Record last;

}  // namespace

void ClearLastCause() {
  last.client_id = 0;
  last.id.clear();
  last.text.clear();
}

void LookUpLastCause(uint64_t client_id, const char* socket_path, const FailedRequest& request,
                     int timeout_ms) {
  ClearLastCause();
  char status_path[PATH_MAX];
  if (!StatusSocketBeside(socket_path, status_path, sizeof status_path)) return;
  // The cause only adds to a result that the caller already has: running
  // out of memory while reading the document must not turn into a failure.
  try {
    std::string json;
    if (ReadStatusSocket(status_path, timeout_ms, &json) != 0) return;
    StatusDocument document;
    if (ParseStatusDocument(json, &document) != 0) return;
    const StatusFailure* failure = FindFailure(document, request);
    if (failure == nullptr) return;
    last.id = failure->cause;
    last.text = failure->text;
    last.client_id = client_id;
  } catch (const std::bad_alloc&) {
    ClearLastCause();
  }
}

void CopyLastCause(uint64_t client_id, char* id, std::size_t id_size, char* text,
                   std::size_t text_size) {
  id[0] = '\0';
  text[0] = '\0';
  // An identifier that does not fit is not cut: a shortened one could name
  // another cause.
  if (last.client_id != client_id || last.id.size() >= id_size) return;
  std::memcpy(id, last.id.c_str(), last.id.size() + 1);
  std::size_t length = last.text.size();
  if (length >= text_size) {
    length = text_size - 1;
    while (length > 0 && (static_cast<unsigned char>(last.text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(text, last.text.data(), length);
  text[length] = '\0';
}

}  // namespace korvelin::client
