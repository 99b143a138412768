// The status socket's document: one JSON object built from a StatusView and
// the daemon's identity (format in daemon/README.md).
//
// Threading: pure functions, callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/service_status.h"

namespace korvelin {

// The daemon's side of the document, fixed at start-up.
struct DaemonIdentity {
  std::string version;
  pid_t pid = 0;
  uid_t uid = 0;
  std::string user;  // the name of `uid`, or its number when it has none
  int64_t started_unix = 0;
};

// `text` as a JSON string, quotes included: control characters, quotes and
// backslashes escaped, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string JsonString(std::string_view text);

// The text of a refusal of the access policy by `rule` (FILE:LINE, or ""
// when no rule matched).
std::string DeniedText(const std::string& rule);

// The document for a reader who sees every user's failures (`all`) or only
// its own. UTF-8, without a line end at its close.
std::string StatusDocument(const DaemonIdentity& daemon, const StatusView& view, bool all);

}  // namespace korvelin
