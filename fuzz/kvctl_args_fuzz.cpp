// kvctl's command line parser.
//
// Input layout: the arguments after the program name, each ended by a NUL
// byte (a last argument without one counts too), at most 24 of them.
//
// Properties: the result is 0 or 1; a refused command line gives a one-line
// reason (unless an argument holds a line end) and leaves the command alone, an accepted one leaves
// the reason alone and gives a command that keeps every limit its subcommand has (byte counts, data
// lengths, output sizes, operation codes, a timeout of at least 1 ms, a socket path that an address
// holds); the request carries --data exactly, zeros after it. Every argument that parses as a
// number or as hex reads back the same after printing.

#include <cstring>
#include <string>
#include <vector>

#include "client/kvctl_args.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace korvelin::kvctl;

constexpr std::size_t kMaxArgs = 24;

void CheckAccepted(const Command& c) {
  const korvelin_request& r = c.request;
  const std::size_t n = c.data.size();
  FUZZ_REQUIRE(n <= KORVELIN_DATA_SIZE);
  FUZZ_REQUIRE(c.out_bytes <= KORVELIN_OUTPUT_SIZE);
  FUZZ_REQUIRE(c.timeout_ms >= 1);
  // Empty without --socket: kvctl fills in the default afterwards.
  FUZZ_REQUIRE(c.socket_path.size() <= KORVELIN_SOCKET_PATH_MAX && !c.socket_from_environment);
  // keyfile new names the file it writes; otherwise a key file means the
  // enciphered kind.
  FUZZ_REQUIRE(c.key_file.empty() || c.enciphered || c.action == Action::kKeyFileNew);
  if (c.action == Action::kHelp || c.action == Action::kVersion) return;

  FUZZ_REQUIRE(n == 0 || std::memcmp(r.data, c.data.data(), n) == 0);
  for (std::size_t i = n; i < KORVELIN_DATA_SIZE; ++i) FUZZ_REQUIRE(r.data[i] == 0);
  switch (c.action) {
    case Action::kCheck:
      FUZZ_REQUIRE(r.op_code == KORVELIN_OP_CHECK);
      break;
    case Action::kRead:
      FUZZ_REQUIRE(r.op_code == (c.upper ? KORVELIN_OP_READ_UPPER : KORVELIN_OP_READ));
      FUZZ_REQUIRE(r.bytes >= 1 && r.bytes <= 255 && c.out_bytes == r.bytes);
      break;
    case Action::kWrite:
      FUZZ_REQUIRE(r.op_code == (c.upper ? KORVELIN_OP_WRITE_UPPER : KORVELIN_OP_WRITE));
      FUZZ_REQUIRE(n >= 1 && r.bytes == n);
      break;
    case Action::kCompute:
      FUZZ_REQUIRE(r.op_code == KORVELIN_OP_COMPUTE);
      FUZZ_REQUIRE(n >= 1 && n <= 64 && r.bytes == n && c.out_bytes == 4);
      break;
    case Action::kQuery: {
      bool known = false;
      for (const QueryOp& op : QueryOps()) {
        known = known || (op.code == r.op_code && op.answer_bytes == c.out_bytes);
      }
      FUZZ_REQUIRE(known);
      break;
    }
    case Action::kHostQuery:
      FUZZ_REQUIRE(r.op_code == KORVELIN_OP_HOST_QUERY && c.out_bytes == 16);
      break;
    case Action::kHostCheck:
      FUZZ_REQUIRE(r.op_code == KORVELIN_OP_HOST_CHECK && n == 16);
      break;
    case Action::kHostCompute:
      FUZZ_REQUIRE(r.op_code == KORVELIN_OP_HOST_COMPUTE && n == 16);
      FUZZ_REQUIRE(r.bytes == 16 && c.out_bytes == 4);
      break;
    case Action::kHostCall:
      FUZZ_REQUIRE(r.op_code == KORVELIN_OP_HOST_CALL && n <= 252 && c.out_bytes <= 252);
      break;
    case Action::kPolicyExplain:
      // One requester, and an operation to judge.
      FUZZ_REQUIRE(c.has_uid == c.user.empty() && !c.op.empty());
      break;
    case Action::kPolicyCheck:
      FUZZ_REQUIRE(!c.has_uid && c.user.empty() && c.op.empty());
      break;
    case Action::kOp:
    case Action::kHelp:
    case Action::kVersion:
    case Action::kKeys:
    case Action::kStatus:
    case Action::kKeyFileNew:
    case Action::kMetrics:
      break;
  }
}

std::string Lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

// The number and hex helpers print what they parse.
void CheckRoundTrips(const std::string& arg) {
  uint64_t value = 0;
  if (ParseNumber(arg, UINT64_MAX, &value)) {
    uint64_t again = 0;
    FUZZ_REQUIRE(ParseNumber(std::to_string(value), UINT64_MAX, &again) && again == value);
    uint64_t capped = 0;
    FUZZ_REQUIRE(ParseNumber(arg, value, &capped) && capped == value);
    FUZZ_REQUIRE(value == 0 || !ParseNumber(arg, value - 1, &capped));
  }
  std::vector<uint8_t> bytes;
  if (ParseHex(arg, &bytes)) {
    FUZZ_REQUIRE(ToHex(bytes.data(), bytes.size()) == Lower(arg));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"kvctl"};
  std::string current;
  for (std::size_t i = 0; i < size && args.size() <= kMaxArgs; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() && args.size() <= kMaxArgs) args.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());

  Command command;
  command.socket_path = "untouched";
  std::string error = "untouched";
  const int result = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &command, &error);

  FUZZ_REQUIRE(result == 0 || result == 1);
  if (result == 1) {
    FUZZ_REQUIRE(!error.empty() && error != "untouched");
    // The reason quotes arguments; only they can bring a line end into it.
    bool quoted_line_end = false;
    for (const std::string& a : args) quoted_line_end = quoted_line_end || a.find('\n') != a.npos;
    FUZZ_REQUIRE(quoted_line_end || error.find('\n') == std::string::npos);
    FUZZ_REQUIRE(command.socket_path == "untouched" && command.action == Action::kHelp);
  } else {
    FUZZ_REQUIRE(error == "untouched");
    CheckAccepted(command);
  }
  for (std::size_t i = 1; i < args.size(); ++i) CheckRoundTrips(args[i]);
  return 0;
}
