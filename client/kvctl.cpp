// kvctl: runs one operation on a hardware key through the key service
// daemon, from the command line or a script. Output and exit statuses are
// described in kvctl.1 and in the usage text.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/korvelin.h"
#include "client/kvctl_args.h"
#include "client/kvctl_cause.h"
#include "client/kvctl_diagnosis.h"
#include "client/kvctl_keyfile.h"
#include "client/kvctl_keyless.h"
#include "client/kvctl_metrics.h"
#include "client/kvctl_policy.h"
#include "client/kvctl_status.h"
#include "client/transport.h"
#include "korvelin_config.h"

namespace korvelin::kvctl {
namespace {

// Owns the library client for the rest of Main. Its destructor passes the pointer to
// korvelin_close on every return after it, whether or not korvelin_open succeeded.
struct ClientHandle {
  korvelin_client* client = nullptr;
  ~ClientHandle() { korvelin_close(client); }
};

// What an operation produced, for printing.
struct Outcome {
  // Stays KORVELIN_OK unless Run's call fails, or Main stores the failure from opening and
  // configuring the client.
  int result = KORVELIN_OK;
  uint8_t output[KORVELIN_OUTPUT_SIZE] = {};
  // How many bytes of output Print shows as hex. It comes from the command's out_bytes and is set
  // to 0 when the result is a failure.
  std::size_t output_bytes = 0;
  bool has_value = false;  // compute: the 32-bit answer
  uint32_t value = 0;
  bool has_number = false;  // query serial or model: the number answered
  uint32_t number = 0;
  std::string cause;     // 20022: why, when the daemon told
  std::string error;     // the failure in words
  int error_number = 0;  // errno after the failed call (key file failures)
};

// Calls the one library function that matches the action and collects the result, the answer bytes
// and errno. Only kQuery and kOp pass the whole request; every other call gets the key built from
// its fields plus the request parts it needs.
Outcome Run(korvelin_client* client, const Command& c) {
  Outcome o;
  const korvelin_request& r = c.request;
  const korvelin_key key = {r.serial, r.model, r.password, r.host_id};
  o.output_bytes = c.out_bytes;
  switch (c.action) {
    case Action::kCheck:
      o.result = korvelin_check(client, &key);
      break;
    case Action::kRead:
      o.result = c.upper ? korvelin_read_upper(client, &key, r.addr, o.output, r.bytes)
                         : korvelin_read(client, &key, r.addr, o.output, r.bytes);
      break;
    case Action::kWrite:
      o.result = c.upper ? korvelin_write_upper(client, &key, r.addr, r.data, r.bytes)
                         : korvelin_write(client, &key, r.addr, r.data, r.bytes);
      break;
    case Action::kCompute:
      o.result = korvelin_compute(client, &key, r.data, r.bytes, &o.value);
      o.has_value = o.result == KORVELIN_OK;
      // Also stores the 32-bit answer little-endian in output, so the JSON hex shows it as bytes.
      // For example, 0x12345678 becomes 78 56 34 12.
      for (int i = 0; i < 4; ++i) o.output[i] = static_cast<uint8_t>(o.value >> (8 * i));
      break;
    case Action::kQuery:
      o.result = korvelin_run(client, &r, o.output);
      o.has_number =
          o.result == KORVELIN_OK && QueryNumber(r.op_code, o.output, c.out_bytes, &o.number);
      break;
    case Action::kOp:
      o.result = korvelin_run(client, &r, o.output);
      break;
    case Action::kHostQuery:
      o.result = korvelin_host_query(client, &key, o.output);
      break;
    case Action::kHostCheck:
      o.result = korvelin_host_check(client, &key, r.data);
      break;
    case Action::kHostCall:
      // The data length passed is the size of the parsed --data, which Complete bounded by
      // kMaxHostLength; the answer is read into output up to out_bytes.
      o.result =
          korvelin_host_call(client, &key, c.subcode, r.data, c.data.size(), o.output, c.out_bytes);
      break;
    case Action::kHostCompute:
      o.result = korvelin_host_compute(client, &key, r.data, o.output);
      break;
    // Main returns for each of these before opening a client, so here they leave the result at
    // KORVELIN_OK.
    case Action::kHelp:
    case Action::kVersion:
    case Action::kKeys:
    case Action::kStatus:
    case Action::kKeyFileNew:
    case Action::kPolicyCheck:
    case Action::kPolicyExplain:
    case Action::kMetrics:
      break;
  }
  // errno is read straight after the library call, before anything else can change it. FailureText
  // uses it to explain key file failures.
  o.error_number = errno;
  // Leaves Print no stale bytes to show after a failed call.
  if (o.result != KORVELIN_OK) o.output_bytes = 0;
  return o;
}

// Starts from the library's text for the result, replaces or extends it for the cases below, and
// appends the result code in brackets. For example, NO_KEY with serial 7, model 2 and operation 1
// gives "no key with serial 7 and model 2 carried out operation 1 (...) [" followed by the result
// and "]".
std::string FailureText(const Command& c, int result, int error_number) {
  const korvelin_request& r = c.request;
  std::string text = korvelin_strerror(result);
  if (result == KORVELIN_NO_KEY) {
    text = "no key with serial " + std::to_string(r.serial) + " and model " +
           std::to_string(r.model) + " carried out operation " + std::to_string(r.op_code) +
           " (key absent, operation refused or failed)";
  } else if (result == KORVELIN_E_NO_DAEMON) {
    text = NotRunningText(c.socket_path, c.socket_from_environment);
  } else if (result == KORVELIN_E_PERMISSION) {
    text += " (" + c.socket_path + ")";
  } else if (result == KORVELIN_E_KEY_FILE) {
    // Without --key-file the message names the library's default envelope key file.
    text = KeyFileText(c.key_file.empty() ? KORVELIN_ENVELOPE_KEY_FILE : c.key_file, error_number);
  } else if (result == KORVELIN_E_TIMEOUT) {
    text = TimeoutText(c.timeout_ms);
  }
  return text + " [" + std::to_string(result) + "]";
}

// The failure in words: after a 20022 the cause that the daemon told, with
// the next step; otherwise the result's text.
std::string ErrorText(const Command& c, korvelin_client* client, Outcome* o) {
  // The daemon's cause is used only for a NO_KEY result, with an open client, a successful
  // korvelin_last_cause and a non-empty cause; any other case falls back to FailureText.
  korvelin_cause cause{};
  if (o->result != KORVELIN_NO_KEY || client == nullptr ||
      korvelin_last_cause(client, &cause) != KORVELIN_OK || cause.cause[0] == '\0') {
    return FailureText(c, o->result, o->error_number);
  }
  o->cause = cause.cause;
  CauseContext context;
  context.request = c.request;
  context.key_file = c.key_file;
  context.requester = UserName(geteuid());
  std::string json;
  client::StatusDocument status;
  // A key that is not there is best answered with the ones that are.
  if (o->cause == "no-key" && ReadDaemonStatus(c.socket_path, std::min(c.timeout_ms, 1000), &json,
                                               &status) == KORVELIN_OK) {
    // status is a local that lives until DescribeCause returns, so the pointer stays valid. The
    // status read waits at most 1000 ms, and if it fails, attached stays unset.
    context.attached = &status.keys;
  }
  return DescribeCause(o->cause, cause.text, context) + " [" + std::to_string(o->result) + "]";
}

// JSON mode prints one object for success and failure alike. Text mode prints to stdout only on
// success, and Main writes any error to stderr.
void Print(const Command& c, const Outcome& o) {
  const std::string hex = ToHex(o.output, o.output_bytes);
  if (c.json) {
    std::string line = "{\"result\":" + std::to_string(o.result) +
                       ",\"op\":" + std::to_string(c.request.op_code) +
                       ",\"serial\":" + std::to_string(c.request.serial) +
                       ",\"model\":" + std::to_string(c.request.model) +
                       ",\"kind\":" + (c.enciphered ? "17" : "16");
    if (o.result == KORVELIN_OK) {
      line += ",\"output\":" + JsonString(hex);
      if (o.has_value) line += ",\"value\":" + std::to_string(o.value);
      if (o.has_number) line += ",\"number\":" + std::to_string(o.number);
    } else {
      if (!o.cause.empty()) line += ",\"cause\":" + JsonString(o.cause);
      line += ",\"error\":" + JsonString(o.error);
    }
    std::printf("%s}\n", line.c_str());
    return;
  }
  if (o.result != KORVELIN_OK) return;
  // Chooses in this order: the compute value as 8 hex digits, the hex answer followed by the
  // decoded query number, the hex answer alone, and "ok" when no output is expected.
  if (o.has_value) {
    std::printf("0x%08x\n", static_cast<unsigned>(o.value));
  } else if (o.has_number) {
    std::printf("%s %u\n", hex.c_str(), static_cast<unsigned>(o.number));
  } else if (o.output_bytes > 0) {
    std::printf("%s\n", hex.c_str());
  } else {
    std::printf("ok\n");
  }
}

// Whether the command line asks for JSON, even when it cannot be parsed.
bool WantsJson(int argc, const char* const* argv) {
  // Scans the raw arguments for an exact "--json", since a failed parse gives no Command to ask;
  // "--json=1" does not count.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// The order matters: help, version and policy need no socket, and the default socket is resolved
// only for actions that ask the daemon. The daemon-listing, metrics and key file actions then
// return before a client is opened for a key operation.
int Main(int argc, const char* const* argv) {
  Command c;
  std::string error;
  if (ParseCommandLine(argc, argv, &c, &error) != 0) {
    if (WantsJson(argc, argv)) {
      // The JSON error object goes to stdout and the message to stderr, so a script reading stdout
      // still gets one object.
      std::printf("{\"result\":%d,\"error\":%s}\n", KORVELIN_E_ARGUMENT, JsonString(error).c_str());
    }
    std::fprintf(stderr, "kvctl: %s\nTry 'kvctl --help'.\n", error.c_str());
    return kExitUsage;
  }
  if (c.action == Action::kHelp) {
    std::fputs(UsageText().data(), stdout);
    return kExitOk;
  }
  if (c.action == Action::kVersion) {
    std::printf("kvctl %s\n", korvelin_version());
    return kExitOk;
  }
  // The policy's files are read as they are, without the daemon.
  if (c.action == Action::kPolicyCheck) return CheckPolicy(c);
  if (c.action == Action::kPolicyExplain) return ExplainPolicy(c);
  // The USB listing and the key file ask no daemon.
  const bool asks_daemon = c.action != Action::kKeyFileNew && !c.usb;
  if (asks_daemon &&
      UseDefaultSocket(&c, client::DefaultSocket(), getenv(KORVELIN_DAEMON_ENV), &error) != 0) {
    if (c.json) {
      std::printf("{\"result\":%d,\"error\":%s}\n", KORVELIN_E_ARGUMENT, JsonString(error).c_str());
    }
    std::fprintf(stderr, "kvctl: %s\n", error.c_str());
    return kExitUsage;
  }
  if (c.action == Action::kKeys) return ListDaemonKeys(c);
  if (c.action == Action::kStatus) return ShowDaemonStatus(c);
  if (c.action == Action::kMetrics) return ShowMetrics(c);
  if (c.action == Action::kKeyFileNew) return NewKeyFile(c);

  ClientHandle handle;
  int result = korvelin_open(&handle.client, c.socket_path.c_str());
  // Each configuration step runs only when the one before it succeeded, and the first failure is
  // kept as the result.
  if (result == KORVELIN_OK) result = korvelin_set_timeout(handle.client, c.timeout_ms);
  if (result == KORVELIN_OK && c.enciphered) {
    result = korvelin_set_envelope_key_file(handle.client,
                                            c.key_file.empty() ? nullptr : c.key_file.c_str());
  }
  Outcome outcome;
  if (result == KORVELIN_OK) {
    outcome = Run(handle.client, c);
  } else {
    // errno after the failed open or setup call, kept for the key file message as in Run.
    outcome.error_number = errno;
    outcome.result = result;
  }
  // ErrorText may fill outcome.cause, which then picks the exit status. It is given a client that
  // may be unset when opening failed, a case it checks for.
  if (outcome.result != KORVELIN_OK) outcome.error = ErrorText(c, handle.client, &outcome);
  Print(c, outcome);
  if (outcome.result != KORVELIN_OK) std::fprintf(stderr, "kvctl: %s\n", outcome.error.c_str());
  // A cause told by the daemon picks a finer exit status than the result alone.
  return outcome.cause.empty() ? ExitStatusFor(outcome.result) : ExitStatusForCause(outcome.cause);
}

}  // namespace
}  // namespace korvelin::kvctl

int main(int argc, char** argv) {
  return korvelin::kvctl::Main(argc, argv);
}
