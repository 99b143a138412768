// The cause of a thread's last 20022: looked up on the daemon's status
// socket right after the reply, kept per thread (as errno is) and handed out
// by korvelin_last_cause().
//
// A cause belongs to one client, named by the number that the client got
// when it was opened, so that a thread that switches clients never sees
// another client's cause.
//
// Threading: each thread has its own record; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/status_query.h"

namespace korvelin::client {

// Forgets the calling thread's cause; called when a request starts.
void ClearLastCause();

// After a 20022 on the client numbered `client_id`, opened on the request
// socket `socket_path`: reads the status socket beside it within
// `timeout_ms` and keeps the failure that matches `request` as the calling
// thread's cause. Keeps nothing when there is no status socket, it does not
// answer in time, or nothing matches.
void LookUpLastCause(uint64_t client_id, const char* socket_path, const FailedRequest& request,
                     int timeout_ms);

// Copies the calling thread's cause into `id` and `text` (NUL-terminated,
// cut at a UTF-8 character boundary) when it belongs to the client numbered
// `client_id`; empty strings otherwise.
void CopyLastCause(uint64_t client_id, char* id, std::size_t id_size, char* text,
                   std::size_t text_size);

}  // namespace korvelin::client
