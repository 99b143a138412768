/*
 * Turns a failure cause reported for a request into an exit status and a one-line explanation for
 * the user. DescribeCause picks a message from the cause word, filling in the key's serial and
 * model from the request. For "no-key" it can list the attached keys and suggest a wrong --model.
 * For "denied" it pulls the deciding policy rule out of the text. Any unknown cause falls back to
 * the text followed by the cause in parentheses.
 */
#include "client/kvctl_cause.h"
#include "korvelin_config.h"

#include <map>

#include "key/operations/operation_table.h"
#include "key/protocol/request_rules.h"

namespace korvelin::kvctl {
namespace {

std::string KeyName(uint32_t serial, int model) {
  return std::to_string(serial) + " (model " + std::to_string(model) + ")";
}

// With no list of attached keys, only the absent key is named. When an attached key has the
// requested serial, only the model can differ, so the text ends by asking about --model.
std::string NoKey(const CauseContext& c) {
  const korvelin_request& r = c.request;
  std::string text = "no key " + KeyName(r.serial, r.model) + " attached";
  if (c.attached == nullptr) return text;
  if (c.attached->empty()) return text + "; no keys attached";
  text += "; attached: ";
  bool other_model = false;
  for (std::size_t i = 0; i < c.attached->size(); ++i) {
    const client::StatusKey& k = (*c.attached)[i];
    text += (i == 0 ? "" : ", ") + KeyName(k.serial, k.model);
    other_model = other_model || k.serial == r.serial;
  }
  return other_model ? text + ": wrong --model?" : text;
}

}  // namespace

// The map is built once, on first call. A cause not in it, including an empty one, gives exit
// status 1.
int ExitStatusForCause(const std::string& cause) {
  static const std::map<std::string, int> kStatuses = {
      {"no-key", kExitCauseNoKey},
      {"open-failed", kExitCauseOpenFailed},
      {"refused", kExitCauseRefused},
      {"link-failed", kExitCauseLinkFailed},
      {"envelope-failed", kExitCauseEnvelopeFailed},
      {"key-file-refused", kExitCauseKeyFileRefused},
      {"usb-unavailable", kExitCauseUsbUnavailable},
      {"checks-refused", kExitCauseChecksRefused},
      {"denied", kExitCauseDenied},
  };
  const auto found = kStatuses.find(cause);
  return found == kStatuses.end() ? 1 : found->second;
}

// This returns what lies between the last ": rule " and a trailing " decides". For example,
// "denied: rule /etc/p.conf:4 decides" gives "/etc/p.conf:4"; anything else gives "".
std::string DeniedRule(const std::string& text) {
  // The daemon's words: "...: rule FILE:LINE decides".
  constexpr std::string_view kBefore = ": rule ";
  constexpr std::string_view kAfter = " decides";
  const std::size_t start = text.rfind(kBefore);
  if (start == std::string::npos || !text.ends_with(kAfter)) return "";
  const std::size_t from = start + kBefore.size();
  // This guards overlapping markers. In ": rule decides", from is 7 but the text has 14 bytes,
  // less than 7 + 8, so the result is empty and no substr length underflows.
  if (text.size() < from + kAfter.size()) return "";
  return text.substr(from, text.size() - kAfter.size() - from);
}

std::string DescribeCause(const std::string& cause, const std::string& text,
                          const CauseContext& c) {
  const korvelin_request& r = c.request;
  const std::string key = "key " + KeyName(r.serial, r.model);
  if (cause == "no-key") return NoKey(c);
  if (cause == "open-failed") {
    return "the daemon could not open " + key +
           ": permissions of its USB device node; is the udev rule in place?";
  }
  if (cause == "refused") {
    return key + " is attached but refused the operation: " +
           // An operation that sends the password is most likely refused for a
           // wrong one.
           (SendsPassword(r.op_code)
                ? std::string("wrong password?")
                : "does this key allow operation " + std::to_string(r.op_code) + "?");
  }
  if (cause == "link-failed") {
    return key + " is attached but the link failed (" + text + "): try again, or replug the key";
  }
  if (cause == "envelope-failed") {
    // An empty key_file means kvctl used the default path, so the message names the configured
    // default.
    const std::string file = c.key_file.empty() ? KORVELIN_ENVELOPE_KEY_FILE : c.key_file;
    return "the daemon could not decipher the request: the key file " + file +
           " differs from the daemon's";
  }
  if (cause == "key-file-refused") {
    return "the daemon refuses its own envelope key file: it must exist as a regular file of mode "
           "0600 or 0640, owned by root or the daemon's user; the daemon's output says more";
  }
  if (cause == "denied") {
    const std::string rule = DeniedRule(text);
    // The operation is named by its class when it has one, and by its number otherwise. Without a
    // rule, the message says that no rule allows it.
    const OperationClass klass = ClassOf(r.op_code);
    const std::string what = klass == OperationClass::kNone
                                 ? "operation " + std::to_string(r.op_code)
                                 : std::string(OperationClassName(klass));
    const std::string who = c.requester.empty() ? "this user" : c.requester;
    return "access policy " + (rule.empty() ? "" : rule + " ") + "refuses " + who + " " + what +
           " on " + key + (rule.empty() ? ": no rule allows it" : "");
  }
  if (cause == "usb-unavailable") return "the daemon cannot list USB; its output says why";
  if (cause == "checks-refused") {
    return "the daemon's checks refused operation " + std::to_string(r.op_code) + " on " + key +
           " before any key ran it: address or byte count out of range";
  }
  return text + " (" + cause + ")";
}

}  // namespace korvelin::kvctl
