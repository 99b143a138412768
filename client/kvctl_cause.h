// What kvctl says after a 20022 when the daemon told the cause: the cause in
// terms of the request, with the next step, and the exit status of the
// cause (kvctl.1 lists them).
//
// Threading: pure functions.
#pragma once

#include <string>
#include <vector>

#include "client/korvelin.h"
#include "client/status_query.h"

namespace korvelin::kvctl {

// Exit statuses of the causes; 1 (kExitNoKey) stays for a 20022 whose cause
// is unknown.
inline constexpr int kExitCauseNoKey = 10;
inline constexpr int kExitCauseOpenFailed = 11;
inline constexpr int kExitCauseRefused = 12;
inline constexpr int kExitCauseLinkFailed = 13;
inline constexpr int kExitCauseEnvelopeFailed = 14;
inline constexpr int kExitCauseKeyFileRefused = 15;
inline constexpr int kExitCauseUsbUnavailable = 16;
inline constexpr int kExitCauseChecksRefused = 17;
inline constexpr int kExitCauseDenied = 18;

// The exit status for a cause identifier; kExitNoKey for one kvctl does not
// know.
int ExitStatusForCause(const std::string& cause);

struct CauseContext {
  korvelin_request request{};  // what was sent
  std::string key_file;        // the envelope key file used (enciphered requests)
  // The keys that the daemon sees, for "no-key"; null when unknown.
  const std::vector<client::StatusKey>* attached = nullptr;
  // Who sent the request, for "denied": "user NAME" or "uid N".
  std::string requester;
};

// The rule that the daemon's text of a "denied" cause names (FILE:LINE),
// "" when no rule matched or the text names none.
std::string DeniedRule(const std::string& text);

// One line: the cause, the key named as the request named it, and the next
// step, e.g. "key 900000 (model 3) is attached but refused the operation:
// wrong password?". `text` is the daemon's sentence, used where it carries
// detail (the stage of a link failure) and for causes kvctl does not know.
std::string DescribeCause(const std::string& cause, const std::string& text,
                          const CauseContext& context);

}  // namespace korvelin::kvctl
