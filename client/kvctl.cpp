// kvctl: runs one operation on a hardware key through the key service
// daemon, from the command line or a script. Output and exit statuses are
// described in kvctl.1 and in the usage text.

#include <cstdio>
#include <cstring>
#include <string>

#include "client/korvelin.h"
#include "client/kvctl_args.h"
#include "client/kvctl_keyless.h"
#include "korvelin_config.h"

namespace korvelin::kvctl {
namespace {

struct ClientHandle {
  korvelin_client* client = nullptr;
  ~ClientHandle() { korvelin_close(client); }
};

// What an operation produced, for printing.
struct Outcome {
  int result = KORVELIN_OK;
  uint8_t output[KORVELIN_OUTPUT_SIZE] = {};
  std::size_t output_bytes = 0;
  bool has_value = false;  // compute: the 32-bit answer
  uint32_t value = 0;
  bool has_number = false;  // query serial or model: the number answered
  uint32_t number = 0;
};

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
      o.result =
          korvelin_host_call(client, &key, c.subcode, r.data, c.data.size(), o.output, c.out_bytes);
      break;
    case Action::kHostCompute:
      o.result = korvelin_host_compute(client, &key, r.data, o.output);
      break;
    case Action::kHelp:
    case Action::kVersion:
    case Action::kKeys:
    case Action::kStatus:
      break;
  }
  if (o.result != KORVELIN_OK) o.output_bytes = 0;
  return o;
}

std::string FailureText(const Command& c, int result) {
  const korvelin_request& r = c.request;
  std::string text = korvelin_strerror(result);
  if (result == KORVELIN_NO_KEY) {
    text = "no key with serial " + std::to_string(r.serial) + " and model " +
           std::to_string(r.model) + " carried out operation " + std::to_string(r.op_code) +
           " (key absent, operation refused or failed)";
  } else if (result == KORVELIN_E_NO_DAEMON || result == KORVELIN_E_PERMISSION) {
    text += " (" + c.socket_path + ")";
  } else if (result == KORVELIN_E_KEY_FILE) {
    text +=
        " (" + (c.key_file.empty() ? std::string(KORVELIN_ENVELOPE_KEY_FILE) : c.key_file) + ")";
  }
  return text + " [" + std::to_string(result) + "]";
}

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
      line += ",\"error\":" + JsonString(FailureText(c, o.result));
    }
    std::printf("%s}\n", line.c_str());
    return;
  }
  if (o.result != KORVELIN_OK) return;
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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

int Main(int argc, const char* const* argv) {
  Command c;
  std::string error;
  if (ParseCommandLine(argc, argv, &c, &error) != 0) {
    if (WantsJson(argc, argv)) {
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
    std::printf("kvctl %s\n", KORVELIN_VERSION);
    return kExitOk;
  }
  if (c.action == Action::kKeys) return ListKeys(c);
  if (c.action == Action::kStatus) return ShowStatus(c);

  ClientHandle handle;
  int result = korvelin_open(&handle.client, c.socket_path.c_str());
  if (result == KORVELIN_OK) result = korvelin_set_timeout(handle.client, c.timeout_ms);
  if (result == KORVELIN_OK && c.enciphered) {
    result = korvelin_set_envelope_key_file(handle.client,
                                            c.key_file.empty() ? nullptr : c.key_file.c_str());
  }
  Outcome outcome;
  if (result == KORVELIN_OK) {
    outcome = Run(handle.client, c);
  } else {
    outcome.result = result;
  }
  Print(c, outcome);
  if (outcome.result != KORVELIN_OK) {
    std::fprintf(stderr, "kvctl: %s\n", FailureText(c, outcome.result).c_str());
  }
  return ExitStatusFor(outcome.result);
}

}  // namespace
}  // namespace korvelin::kvctl

int main(int argc, char** argv) {
  return korvelin::kvctl::Main(argc, argv);
}
