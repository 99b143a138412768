// kvctl status and kvctl keys through the daemon's status socket (beside the
// request socket named by --socket). Both print their result (text or JSON,
// as the command asks) and return kvctl's exit status.
//
// Threading: called once from kvctl's main thread.
#pragma once

#include <string>

#include "client/kvctl_args.h"
#include "client/status_query.h"

namespace korvelin::kvctl {

// Reads and parses the status document beside `socket_path`. KORVELIN_OK,
// the status socket's failure (KORVELIN_E_NO_DAEMON when there is none), or
// KORVELIN_E_BAD_REPLY for a document that is not a JSON object. `json`
// receives the text as read.
int ReadDaemonStatus(const std::string& socket_path, int timeout_ms, std::string* json,
                     client::StatusDocument* document);

// The status document as a table, or as it is with --json. Without a status
// socket (an older daemon) it falls back to ShowStatus's ping.
int ShowDaemonStatus(const Command& command);

// The keys that the daemon found at its last probe.
int ListDaemonKeys(const Command& command);

}  // namespace korvelin::kvctl
