/*
 * Turns the command line into a Command and holds the small parsers and formatters that kvctl
 * shares. ParseCommandLine works in two passes. The first sorts each argument into a flag, a value
 * option (given as --name=value or as --name value) or a positional word, and refuses unknown or
 * repeated value options. The second takes the first positional word as the subcommand and checks
 * each option given against what that subcommand allows. For the subcommands that name a key,
 * Complete then checks the required options and fills in the operation code, the byte count, the
 * output size and the request's data. ParseNumber and ParseHex read every number and hex string;
 * ExitStatusFor and UsageText give the exit status and the help text.
 */
#include "client/kvctl_args.h"

#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "key/hex.h"
#include "key/protocol/wire_format.h"

namespace korvelin::kvctl {
namespace {

// Options that take a value, and flags.
const std::set<std::string_view> kValueOptions = {
    "serial",  "model",  "password", "host-id",  "addr",  "bytes", "data", "head", "out",
    "subcode", "socket", "timeout",  "key-file", "group", "user",  "uid",  "op",   "textfile",
};
// Flags take no value; "--upper=1" is refused. A repeated flag is accepted, unlike a repeated
// value option.
const std::set<std::string_view> kFlags = {"upper", "json", "enciphered", "help", "version", "usb"};

// The only options of the subcommands that name no key.
const std::set<std::string_view> kKeysOptions = {"json", "timeout", "socket", "usb"};
// status takes no --usb, while keys does, so "status --usb" is refused as an option that does not
// apply.
const std::set<std::string_view> kStatusOptions = {"json", "timeout", "socket"};
// keyfile new takes neither --serial nor --model; ParseCommandLine checks against this set alone,
// not against kCommonOptions.
const std::set<std::string_view> kKeyFileOptions = {"group", "key-file"};
const std::set<std::string_view> kMetricsOptions = {"timeout", "socket", "textfile"};
// These apply only to "policy explain"; "policy check" takes no option at all.
const std::set<std::string_view> kExplainOptions = {"user", "uid", "serial", "model", "op"};

// Options every subcommand that names a key takes.
const std::set<std::string_view> kCommonOptions = {"serial", "model",      "socket",  "timeout",
                                                   "json",   "enciphered", "key-file"};

// One entry of the subcommand table: the Action it selects and the options it accepts on top of
// kCommonOptions. For keys, status, keyfile, policy and metrics, ParseCommandLine checks against
// their own sets, so their empty sets here are not consulted.
struct Subcommand {
  Action action;
  std::set<std::string_view> options;  // beyond the common ones
};

// Built on first use. "policy" maps to kPolicyCheck; ParseCommandLine turns it into kPolicyExplain
// when the next word is "explain". The keys are string literals, so found->first.data() later
// yields a null-terminated name.
const std::map<std::string_view, Subcommand>& Subcommands() {
  static const std::map<std::string_view, Subcommand> kSubcommands = {
      {"check", {Action::kCheck, {}}},
      {"read", {Action::kRead, {"addr", "bytes", "upper", "password", "host-id"}}},
      {"write", {Action::kWrite, {"addr", "data", "upper", "password", "host-id"}}},
      {"compute", {Action::kCompute, {"data", "host-id"}}},
      {"query", {Action::kQuery, {}}},
      {"op", {Action::kOp, {"addr", "bytes", "data", "password", "host-id", "head", "out"}}},
      {"host-query", {Action::kHostQuery, {"host-id"}}},
      {"host-check", {Action::kHostCheck, {"data", "password", "host-id"}}},
      {"host-call", {Action::kHostCall, {"data", "password", "host-id", "subcode", "out"}}},
      {"host-compute", {Action::kHostCompute, {"data", "host-id"}}},
      {"keys", {Action::kKeys, {}}},
      {"status", {Action::kStatus, {}}},
      {"keyfile", {Action::kKeyFileNew, {}}},
      {"policy", {Action::kPolicyCheck, {}}},
      {"metrics", {Action::kMetrics, {}}},
  };
  return kSubcommands;
}

// A text that reads as a number from 0 to 255 (decimal or 0x) is matched against codes only; any
// other text is matched against names. For example, "11", "0xb" and "serial" all find the serial
// query. A numeric text that names no code gives nullptr.
const QueryOp* FindQuery(std::string_view text) {
  uint64_t code = 0;
  const bool numeric = ParseNumber(text, 255, &code);
  for (const QueryOp& op : QueryOps()) {
    if (numeric ? op.code == code : text == op.name) return &op;
  }
  return nullptr;
}

// Fail returns false for the bool helpers and Error returns 1 for ParseCommandLine's int status;
// both store the message in *error.
bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

int Error(std::string* error, std::string text) {
  *error = std::move(text);
  return 1;
}

// `where` names the path's origin in the reason.
bool SocketPathFits(std::string_view where, std::string_view path, std::string* error) {
  // The error names where the path came from. For example: "--socket: the path has 120 bytes; a
  // socket address holds at most " followed by the limit.
  if (path.size() <= KORVELIN_SOCKET_PATH_MAX) return true;
  return Fail(error, std::string(where) + ": the path has " + std::to_string(path.size()) +
                         " bytes; a socket address holds at most " +
                         std::to_string(KORVELIN_SOCKET_PATH_MAX));
}

// Reads --name's value into the command. False with a reason on a bad value.
bool ApplyValue(std::string_view name, std::string_view value, Command* c, std::string* error) {
  // The number lambda parses value within 0..max into n and, on failure, writes the range into the
  // message. For example, "--host-id 300" gives "--host-id: not a number in 0..255: '300'".
  uint64_t n = 0;
  const auto number = [&](uint64_t max) {
    if (ParseNumber(value, max, &n)) return true;
    *error = "--" + std::string(name) + ": not a number in 0.." + std::to_string(max) + ": '" +
             std::string(value) + "'";
    return false;
  };
  if (name == "serial") {
    if (!number(0xFFFFFFFF)) return false;
    c->request.serial = static_cast<uint32_t>(n);
  } else if (name == "model") {
    if (!number(kMaxModel)) return false;
    c->request.model = static_cast<uint8_t>(n);
  } else if (name == "password") {
    if (!number(0xFFFFFFFF)) return false;
    c->request.password = static_cast<uint32_t>(n);
  } else if (name == "host-id") {
    if (!number(255)) return false;
    c->request.host_id = static_cast<uint8_t>(n);
  } else if (name == "addr") {
    if (!number(0xFFFF)) return false;
    c->request.addr = static_cast<uint16_t>(n);
  } else if (name == "bytes") {
    if (!number(0xFFFF)) return false;
    c->request.bytes = static_cast<uint16_t>(n);
  } else if (name == "out") {
    // The limit is the size of the output buffer in kvctl's Outcome, which Run fills and Print
    // shows out_bytes of.
    if (!number(KORVELIN_OUTPUT_SIZE)) return false;
    c->out_bytes = n;
  } else if (name == "timeout") {
    // Zero is refused along with out-of-range and non-numeric values; the stored int is at least
    // 1.
    if (!ParseNumber(value, KORVELIN_MAX_TIMEOUT_MS, &n) || n == 0) {
      return Fail(error, "--timeout: milliseconds from 1 to " +
                             std::to_string(KORVELIN_MAX_TIMEOUT_MS) + ", not '" +
                             std::string(value) + "'");
    }
    c->timeout_ms = static_cast<int>(n);
  } else if (name == "data") {
    // Its size is checked per subcommand.
    if (!ParseHex(value, &c->data)) return Fail(error, "--data: " + HexProblem(value));
  } else if (name == "head" || name == "subcode") {
    std::vector<uint8_t> bytes;
    if (!ParseHex(value, &bytes)) {
      return Fail(error, "--" + std::string(name) + ": " + HexProblem(value));
    }
    if (bytes.size() != 2) {
      return Fail(error, "--" + std::string(name) + ": exactly 2 bytes as 4 hex digits");
    }
    // --head and --subcode share one parser: exactly two bytes, copied into the request's head or
    // into the command's subcode.
    uint8_t* target = name == "head" ? c->request.head : c->subcode;
    target[0] = bytes[0];
    target[1] = bytes[1];
  } else if (name == "socket") {
    if (value.empty()) return Fail(error, "--socket: empty path");
    if (!SocketPathFits("--socket", value, error)) return false;
    c->socket_path = std::string(value);
  } else if (name == "key-file") {
    if (value.empty()) return Fail(error, "--key-file: empty path");
    c->key_file = std::string(value);
    // Naming a key file also selects the enciphered request kind, so --enciphered is not needed
    // with it.
    c->enciphered = true;
  } else if (name == "group") {
    if (value.empty()) return Fail(error, "--group: empty name");
    c->group = std::string(value);
  } else if (name == "user") {
    if (value.empty()) return Fail(error, "--user: empty name");
    c->user = std::string(value);
  } else if (name == "uid") {
    if (!number(0xFFFFFFFE)) return false;
    c->has_uid = true;
    c->uid = static_cast<uint32_t>(n);
  } else if (name == "op") {
    if (value.empty()) return Fail(error, "--op: an operation code or class");
    c->op = std::string(value);
  } else if (name == "textfile") {
    if (value.empty()) return Fail(error, "--textfile: empty directory");
    c->textfile_dir = std::string(value);
  }
  return true;
}

// The daemon's bounds on a memory operation's range, as the library judges
// them, as a command-line error.
bool CheckRange(const korvelin_request& r, std::string* error) {
  // The library writes its reason into problem only when it judges the range bad. The message then
  // begins with the address and count, for example "--addr 190 with 20 bytes: " followed by that
  // reason.
  char problem[128];
  if (korvelin_request_problem(r.op_code, r.serial, r.model, r.addr, r.bytes, problem,
                               sizeof problem) == KORVELIN_OK) {
    return true;
  }
  return Fail(error, "--addr " + std::to_string(r.addr) + " with " + std::to_string(r.bytes) +
                         " bytes: " + problem);
}

bool DataSize(std::size_t n, std::size_t low, std::size_t high, const char* what,
              std::string* error) {
  if (n >= low && n <= high) return true;
  return Fail(error, "--data: " + std::string(what) + " takes " + std::to_string(low) + ".." +
                         std::to_string(high) + " bytes, not " + std::to_string(n));
}

// Checks what each subcommand needs and fills the derived fields.
bool Complete(Command* c, const std::set<std::string_view>& seen,
              const std::vector<std::string_view>& args, const char* positional_name,
              std::string* error) {
  // need() reports the first missing option only, in the order asked. Every key subcommand needs
  // --serial and --model before anything else is checked.
  const auto need = [&](std::string_view option) {
    if (seen.count(option)) return true;
    *error = "missing --" + std::string(option);
    return false;
  };
  if (!need("serial") || !need("model")) return false;
  korvelin_request& r = c->request;
  // n is 0 for every subcommand whose option set lacks --data (check, read, query, host-query),
  // since ParseCommandLine refuses --data there.
  const std::size_t n = c->data.size();
  switch (c->action) {
    case Action::kCheck:
      r.op_code = KORVELIN_OP_CHECK;
      break;
    case Action::kRead:
      if (!need("addr") || !need("bytes")) return false;
      // The byte count sets out_bytes below, which sizes the hex that Print shows.
      if (r.bytes < 1 || r.bytes > kMaxSequentialAnswers) {
        return Fail(error, "--bytes: 1.." + std::to_string(kMaxSequentialAnswers) + " for read");
      }
      r.op_code = c->upper ? KORVELIN_OP_READ_UPPER : KORVELIN_OP_READ;
      if (!CheckRange(r, error)) return false;
      c->out_bytes = r.bytes;
      break;
    case Action::kWrite:
      if (!need("addr") || !need("data")) return false;
      // The byte count sent is the length of the data; write has no --bytes option.
      if (!DataSize(n, 1, kDataSize, "write", error)) return false;
      r.op_code = c->upper ? KORVELIN_OP_WRITE_UPPER : KORVELIN_OP_WRITE;
      r.bytes = static_cast<uint16_t>(n);
      if (!CheckRange(r, error)) return false;
      break;
    case Action::kCompute:
      if (!need("data")) return false;
      if (!DataSize(n, 1, kMaxComputeBytes, "compute", error)) return false;
      r.op_code = KORVELIN_OP_COMPUTE;
      r.bytes = static_cast<uint16_t>(n);
      c->out_bytes = 4;
      break;
    // The single positional word picks the operation, and the answer size comes from the QueryOps
    // table. For example, "query serial" sends code 11 and expects 4 bytes back.
    case Action::kQuery: {
      if (args.size() != 1) return Fail(error, "query: name one query operation");
      const QueryOp* op = FindQuery(args[0]);
      if (op == nullptr) {
        // The error lists every known query as "name (code)" separated by commas, for example
        // "device (5), model (9), ...".
        std::string known;
        for (const QueryOp& q : QueryOps()) {
          known += (known.empty() ? "" : ", ") + std::string(q.name) + " (" +
                   std::to_string(q.code) + ")";
        }
        return Fail(error, "query: unknown query '" + std::string(args[0]) + "'; known: " + known);
      }
      r.op_code = op->code;
      c->out_bytes = op->answer_bytes;
      break;
    }
    case Action::kOp: {
      uint64_t code = 0;
      if (args.size() != 1 || !ParseNumber(args[0], 255, &code)) {
        return Fail(error, "op: give one operation code 0..255");
      }
      if (!DataSize(n, 0, kDataSize, "op", error)) return false;
      r.op_code = static_cast<uint8_t>(code);
      // Without --bytes the byte count is the length of --data.
      if (!seen.count("bytes")) r.bytes = static_cast<uint16_t>(n);
      if (!seen.count("out")) c->out_bytes = KORVELIN_OUTPUT_SIZE;
      break;
    }
    case Action::kHostQuery:
      r.op_code = KORVELIN_OP_HOST_QUERY;
      c->out_bytes = 16;
      break;
    case Action::kHostCheck:
    case Action::kHostCompute:
      if (!need("data")) return false;
      // host-check and host-compute take exactly kHostComputeBytes of data. positional_name is the
      // subcommand as typed, so the message names "host-check" or "host-compute".
      if (!DataSize(n, kHostComputeBytes, kHostComputeBytes, positional_name, error)) return false;
      r.op_code =
          c->action == Action::kHostCheck ? KORVELIN_OP_HOST_CHECK : KORVELIN_OP_HOST_COMPUTE;
      // Only host-compute sets a byte count and a 4-byte answer; host-check leaves out_bytes as it
      // was and prints only success or failure.
      if (c->action == Action::kHostCompute) {
        r.bytes = 16;
        c->out_bytes = 4;
      }
      break;
    case Action::kHostCall:
      if (!DataSize(n, 0, kMaxHostLength, "host-call", error)) return false;
      // --out itself allows up to the output buffer's size; host-call narrows it to
      // kMaxHostLength.
      if (c->out_bytes > kMaxHostLength) {
        return Fail(error, "--out: host-call reads 0.." + std::to_string(kMaxHostLength) +
                               " bytes, not " + std::to_string(c->out_bytes));
      }
      r.op_code = KORVELIN_OP_HOST_CALL;
      break;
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
  // query and op have already used their single positional word; every other key subcommand takes
  // none.
  if (c->action != Action::kQuery && c->action != Action::kOp && !args.empty()) {
    return Fail(error, "unexpected argument '" + std::string(args[0]) + "'");
  }
  // Copies the parsed bytes into the request's fixed data field. n is within the bounds that the
  // subcommand's DataSize check allowed, or 0 where --data is not accepted.
  if (n > 0) std::memcpy(r.data, c->data.data(), n);
  return true;
}

}  // namespace

// Turns a library result into the process exit status. BAD_REPLY and REFUSED share one status, and
// any result not listed becomes kExitSystem.
int ExitStatusFor(int result) {
  switch (result) {
    case KORVELIN_OK:
      return kExitOk;
    case KORVELIN_NO_KEY:
      return kExitNoKey;
    case KORVELIN_E_ARGUMENT:
      return kExitUsage;
    case KORVELIN_E_NO_DAEMON:
      return kExitNoDaemon;
    case KORVELIN_E_TIMEOUT:
      return kExitTimeout;
    case KORVELIN_E_KEY_FILE:
      return kExitKeyFile;
    case KORVELIN_E_BAD_REPLY:
    case KORVELIN_REFUSED:
      return kExitBadReply;
    default:
      return kExitSystem;
  }
}

// Each entry is the operation code, the name accepted on the command line, and the number of
// answer bytes that Complete sets as out_bytes.
const std::vector<QueryOp>& QueryOps() {
  // Named after what the emulated keys answer; the daemon passes the bytes on
  // unread, so a key may give them another meaning.
  static const std::vector<QueryOp> kOps = {
      {5, "device", 2}, {9, "model", 1}, {11, "serial", 4}, {20, "label", 8},
      {22, "byte", 1},  {30, "pair", 2}, {45, "label2", 8},
  };
  return kOps;
}

// Accepts decimal, or hex after "0x" or "0X" followed by at least one digit. A sign, spaces, an
// empty text or more than 20 digits fail. A bare "0x" stays decimal and fails at the 'x'.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 20) return false;
  uint64_t n = 0;
  for (char ch : text) {
    int digit = -1;
    if (ch >= '0' && ch <= '9') digit = ch - '0';
    if (base == 16 && ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
    if (base == 16 && ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
    if (digit < 0) return false;
    // A digit above max alone would wrap the bound below.
    if (static_cast<uint64_t>(digit) > max ||
        n > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return false;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  *value = n;
  return true;
}

// Two hex digits per byte, with no separators or prefix. An empty text gives an empty vector and
// succeeds. *bytes is replaced only when the whole text parses.
bool ParseHex(std::string_view text, std::vector<uint8_t>* bytes) {
  if (text.size() % 2 != 0) return false;
  std::vector<uint8_t> parsed;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    uint64_t byte = 0;
    const std::string pair = "0x" + std::string(text.substr(i, 2));
    // Each pair is read by ParseNumber with a 0x prefix, so a pair such as "g1" fails.
    if (!ParseNumber(pair, 255, &byte) || pair.size() != 4) return false;
    parsed.push_back(static_cast<uint8_t>(byte));
  }
  *bytes = std::move(parsed);
  return true;
}

// Gives the first reason a text is not valid hex, counting positions from 1. For example, "12z4"
// gives "'z' at position 3 is not a hex digit", and "123" gives the odd-count reason. It returns
// empty for valid text, so callers use it only after ParseHex fails.
std::string HexProblem(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const bool digit =
        (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!digit) {
      const bool printable = ch > ' ' && ch < 0x7F;
      std::string shown = printable ? "'" + std::string(1, ch) + "'" : "a blank or control byte";
      return shown + " at position " + std::to_string(i + 1) + " is not a hex digit";
    }
  }
  if (text.size() % 2 != 0) {
    return "an odd number of hex digits (" + std::to_string(text.size()) + "); two per byte";
  }
  return "";
}

// Reads a number only for the model and serial queries, and only when the answer holds enough
// bytes. The serial is little-endian: the answer bytes 01 02 00 00 give 513.
bool QueryNumber(uint8_t op_code, const uint8_t* answer, std::size_t length, uint32_t* number) {
  constexpr uint8_t kModelQuery = 9;
  constexpr uint8_t kSerialQuery = 11;
  if (op_code == kModelQuery && length >= 1) {
    *number = answer[0];
    return true;
  }
  if (op_code == kSerialQuery && length >= 4) {
    *number = static_cast<uint32_t>(answer[0]) | static_cast<uint32_t>(answer[1]) << 8 |
              static_cast<uint32_t>(answer[2]) << 16 | static_cast<uint32_t>(answer[3]) << 24;
    return true;
  }
  return false;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x",
                    static_cast<unsigned>(static_cast<unsigned char>(ch)));
      out += escaped;
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string ToHex(const uint8_t* bytes, std::size_t length) {
  return Hex(bytes, length);
}

// Builds the command in a local Command and moves it into *command only on success, so the
// caller's Command is left untouched whenever 1 is returned with a message.
int ParseCommandLine(int argc, const char* const* argv, Command* command, std::string* error) {
  Command c;
  std::set<std::string_view> seen;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h") arg = "--help";
    // Anything not starting with "--", and a bare "--", is a positional word; "-h" was turned into
    // "--help" just above.
    if (arg.substr(0, 2) != "--" || arg.size() == 2) {
      positional.push_back(arg);
      continue;
    }
    std::string_view name = arg.substr(2);
    std::string_view value;
    bool has_value = false;
    // The split is at the first '=', so "--data=ab=cd" gives the value "ab=cd", which then fails
    // as hex.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (kFlags.count(name)) {
      if (has_value) return Error(error, "--" + std::string(name) + " takes no value");
      seen.insert(name);
      if (name == "upper") c.upper = true;
      if (name == "json") c.json = true;
      if (name == "enciphered") c.enciphered = true;
      if (name == "usb") c.usb = true;
      continue;
    }
    if (!kValueOptions.count(name)) {
      return Error(error, "unknown option --" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= argc) return Error(error, "--" + std::string(name) + " needs a value");
      // The next argument is taken as the value whatever it looks like, even when it starts with
      // "--".
      value = argv[++i];
    }
    if (seen.count(name)) return Error(error, "--" + std::string(name) + " given twice");
    seen.insert(name);
    if (!ApplyValue(name, value, &c, error)) return 1;
  }

  // --help and --version win over any subcommand and are checked before it is looked up; options
  // already parsed are not checked against a subcommand.
  if (seen.count("help")) {
    c.action = Action::kHelp;
    *command = std::move(c);
    return 0;
  }
  if (seen.count("version")) {
    c.action = Action::kVersion;
    *command = std::move(c);
    return 0;
  }
  if (positional.empty()) return Error(error, "no subcommand given");
  const auto found = Subcommands().find(positional[0]);
  if (found == Subcommands().end()) {
    return Error(error, "unknown subcommand '" + std::string(positional[0]) + "'");
  }
  c.action = found->second.action;
  if (c.action == Action::kKeyFileNew) {
    for (std::string_view option : seen) {
      if (!kKeyFileOptions.count(option)) {
        return Error(error, "--" + std::string(option) + " does not apply to keyfile");
      }
    }
    // Only the exact form "keyfile new" is accepted, with no further words.
    if (positional.size() != 2 || positional[1] != "new") {
      return Error(error, "keyfile: the only action is 'keyfile new'");
    }
    *command = std::move(c);
    return 0;
  }
  if (c.action == Action::kPolicyCheck) {
    if (positional.size() < 2 || (positional[1] != "check" && positional[1] != "explain")) {
      return Error(error, "policy: the actions are 'policy check' and 'policy explain'");
    }
    const bool explain = positional[1] == "explain";
    if (explain) c.action = Action::kPolicyExplain;
    for (std::string_view option : seen) {
      if (!explain || !kExplainOptions.count(option)) {
        return Error(error, "--" + std::string(option) + " does not apply to policy " +
                                std::string(positional[1]));
      }
    }
    if (explain) {
      // Exactly one of --user and --uid: equal counts mean both were given or neither was.
      if (seen.count("user") == seen.count("uid")) {
        return Error(error, "policy explain: give the requester as --user NAME or --uid N");
      }
      for (std::string_view option : {"serial", "model", "op"}) {
        if (!seen.count(option)) return Error(error, "missing --" + std::string(option));
      }
    }
    // Words after "check" or "explain" are policy files. With none given, c.files stays empty.
    for (std::size_t i = 2; i < positional.size(); ++i) c.files.emplace_back(positional[i]);
    *command = std::move(c);
    return 0;
  }
  if (c.action == Action::kMetrics) {
    for (std::string_view option : seen) {
      if (!kMetricsOptions.count(option)) {
        return Error(error, "--" + std::string(option) + " does not apply to metrics");
      }
    }
    if (positional.size() > 1) {
      return Error(error, "unexpected argument '" + std::string(positional[1]) + "'");
    }
    *command = std::move(c);
    return 0;
  }
  if (c.action == Action::kKeys || c.action == Action::kStatus) {
    const auto& allowed = c.action == Action::kKeys ? kKeysOptions : kStatusOptions;
    for (std::string_view option : seen) {
      // The USB listing asks no daemon.
      if (!allowed.count(option) || (c.usb && option == "socket")) {
        return Error(
            error, "--" + std::string(option) + " does not apply to " + std::string(positional[0]));
      }
    }
    if (positional.size() > 1) {
      return Error(error, "unexpected argument '" + std::string(positional[1]) + "'");
    }
    *command = std::move(c);
    return 0;
  }
  for (std::string_view option : seen) {
    if (!kCommonOptions.count(option) && !found->second.options.count(option)) {
      return Error(error,
                   "--" + std::string(option) + " does not apply to " + std::string(positional[0]));
    }
  }
  // Complete receives only the words after the subcommand name, for example ["serial"] for "query
  // serial".
  positional.erase(positional.begin());
  if (!Complete(&c, seen, positional, found->first.data(), error)) return 1;
  *command = std::move(c);
  return 0;
}

// An explicit --socket is kept as it is. Otherwise the path chosen by the caller is checked for
// length and stored. An environment value that is set but empty counts as not coming from the
// environment, which changes only how errors name the source.
int UseDefaultSocket(Command* command, const char* chosen, const char* from_environment,
                     std::string* error) {
  if (!command->socket_path.empty()) return 0;
  command->socket_from_environment = from_environment != nullptr && from_environment[0] != '\0';
  const char* where = command->socket_from_environment ? KORVELIN_DAEMON_ENV : "the default socket";
  if (!SocketPathFits(where, chosen, error)) return 1;
  command->socket_path = chosen;
  return 0;
}

namespace {

// {window} stands for the window's size.
constexpr char kUsageTemplate[] = R"(usage: kvctl SUBCOMMAND --serial N --model M [options]
       kvctl keys [--json] [--socket PATH] [--timeout MS]
       kvctl keys --usb [--json] [--timeout MS]
       kvctl status [--json] [--socket PATH] [--timeout MS]
       kvctl keyfile new [--group GROUP] [--key-file PATH]
       kvctl policy check [FILE...]
       kvctl policy explain [FILE...] --user U|--uid N --serial S --model M
                            --op OP|CLASS
       kvctl metrics [--textfile DIR] [--socket PATH] [--timeout MS]

Runs one operation on the hardware key with serial number N and model M
through the key service daemon; or lists the keys that the daemon sees; or
shows the daemon's status.

subcommands:
  check                              operation 1: does the key answer?
  read --addr A --bytes N [--upper]  operation 2 (13 with --upper): read N
                                     (1..255) bytes; A + N at most 200 (13:
                                     {window})
  write --addr A --data HEX [--upper]
                                     operation 3 (14 with --upper): write 1..256
                                     bytes to cells 0..199 or 248..255 (14: the
                                     window, A + N at most {window})
  compute --data HEX                 operation 4: 1..64 bytes in, 32-bit answer
  query NAME|CODE                    query operations: device (5), model (9),
                                     serial (11), label (20), byte (22),
                                     pair (30), label2 (45)
  host-query                         operation 60: 16-byte answer
  host-check --data HEX16            operation 61: accepted or not
  host-call [--subcode HEX4] [--data HEX] [--out N]
                                     operation 62
  host-compute --data HEX16          operation 64: 4-byte answer
  op CODE [--addr A] [--bytes N] [--data HEX] [--password P] [--host-id H]
          [--head HEX4] [--out N]    any operation with every field
  keys                               the keys that the daemon found (serial,
                                     model, generation, USB bus and address)
  keys --usb                         the attached keys read through libusb
                                     (with bcdDevice), no daemon involved;
                                     needs access to the USB device nodes
                                     (root or group korvelin)
  status                             the daemon's status: version, user,
                                     keys, requests, queue, your failures;
                                     with an older daemon: does it answer?
  keyfile new [--group GROUP]        writes a new random envelope key file
                                     (default /etc/korvelin/envelope.key, or
                                     --key-file PATH) owned by the caller,
                                     mode 0600, or 0640 readable by GROUP;
                                     an existing file is left alone
  policy check [FILE...]             judges the daemon's access policy (or the
                                     files named) as the daemon would; each
                                     problem as FILE:LINE: reason
  policy explain [FILE...] --user U|--uid N --serial S --model M --op OP|CLASS
                                     which rule decides such a request, and
                                     why (CLASS: check, read, write, compute,
                                     manage)
  metrics [--textfile DIR]           the daemon's counters in the OpenMetrics
                                     text format; --textfile writes
                                     DIR/korvelin.prom for the node exporter

options:
  --password P      password (read, write, host-check, host-call, op)
  --model M         the key's model, 0..15
  --host-id H       host identifier, 0..255
  --socket PATH     the daemon's socket, stream or datagram (default: the
                    environment variable KORVELIN_DAEMON when set, else
                    /var/run/korvelin/u.stream when there, else
                    /var/run/korvelin/u.daemon)
  --timeout MS      wait at most MS milliseconds for the reply (default 10000,
                    at most 2147483647)
  --enciphered      send the enciphered request kind, key from the default file
  --key-file PATH   send the enciphered request kind, key from PATH
  --json            print one JSON object instead of text
  --help, --version

environment:
  KORVELIN_DAEMON   the daemon's socket when --socket is not given, for
                    example one forwarded from another machine (status and
                    keys read the status socket in the same directory)

Numbers are decimal or 0x-prefixed hex; data is given and printed as hex.

exit status: 0 success; 1 no key carried out the operation, and the daemon
did not tell why (with its reason: 10 no such key attached, 11 the key could
not be opened, 12 the key refused the operation, 13 the link failed, 14 the
request could not be deciphered, 15 the daemon's key file is refused, 16 the
daemon cannot list USB, 17 refused by the daemon's checks, 18 refused by
the access policy); 2 bad command
line; 3 daemon not running; 4 timeout; 5 envelope key file missing,
unreadable or malformed (keyfile new: cannot be written); 6 reply refused;
7 other system failure (for keys: USB not available). policy check: 0 or 1;
policy explain: 0 allowed, 1 refused, 19 the policy's files have problems.
)";

}  // namespace

// Built once on first call. Each "{window}" in the template becomes the decimal value of
// kWindowLimit; 8 is the length of "{window}". The search resumes where the inserted number
// begins.
std::string_view UsageText() {
  // The window's size is the daemon's constant, not typed again here.
  static const std::string kText = [] {
    std::string text = kUsageTemplate;
    const std::string window = std::to_string(kWindowLimit);
    for (std::size_t at = text.find("{window}"); at != std::string::npos;
         at = text.find("{window}", at)) {
      text.replace(at, 8, window);
    }
    return text;
  }();
  return kText;
}

}  // namespace korvelin::kvctl
