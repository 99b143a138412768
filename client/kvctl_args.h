// Command line of kvctl: what to run on which key, and how to reach the
// daemon. Parsing only; kvctl.cpp runs the command.
//
// Threading: pure functions, no global state (getopt is not used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/korvelin.h"

namespace korvelin::kvctl {

enum class Action {
  kHelp,
  kVersion,
  kCheck,
  kRead,
  kWrite,
  kCompute,
  kQuery,
  kOp,
  kHostQuery,
  kHostCheck,
  kHostCall,
  kHostCompute,
  kKeys,           // lists the keys that the daemon sees (--usb: through libusb)
  kStatus,         // shows the daemon's status document, or whether it answers
  kKeyFileNew,     // writes a new envelope key file; no daemon involved
  kPolicyCheck,    // judges the access policy's files as the daemon would
  kPolicyExplain,  // which rule of the access policy decides a request, and why
  kMetrics,        // the daemon's counters in the OpenMetrics text format
};

// Exit statuses, one per kind of failure.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNoKey = 1;     // 20022: absent key, refused or failed operation
inline constexpr int kExitUsage = 2;     // bad command line, or a value the daemon refuses
inline constexpr int kExitNoDaemon = 3;  // nobody listens on the socket
inline constexpr int kExitTimeout = 4;   // no reply in time
inline constexpr int kExitKeyFile = 5;   // key file unusable, or keyfile new failed
inline constexpr int kExitBadReply = 6;  // reply refused (foreign, forged) or kind refused
inline constexpr int kExitSystem = 7;    // permission, system, memory, random source, cipher
// policy explain: the request would be refused (1), or the policy's files
// have problems and the daemon would not take them.
inline constexpr int kExitPolicyRefuses = 1;
inline constexpr int kExitPolicyProblems = 19;

// Exit status for a library result.
int ExitStatusFor(int result);

// The query operations: code, name and how many answer bytes they return.
struct QueryOp {
  uint8_t code;
  const char* name;
  std::size_t answer_bytes;
};
const std::vector<QueryOp>& QueryOps();

struct Command {
  Action action = Action::kHelp;
  // Every field of the request; the key and credentials live here too.
  korvelin_request request{};
  bool upper = false;         // read/write: operations 13/14
  std::vector<uint8_t> data;  // --data as given
  std::size_t out_bytes = 0;  // output bytes to print
  uint8_t subcode[2] = {0, 0};
  // --socket; when not given, kvctl fills in the library's choice for a
  // client that names no socket (UseDefaultSocket).
  std::string socket_path;
  bool socket_from_environment = false;  // named by KORVELIN_DAEMON
  int timeout_ms = KORVELIN_DEFAULT_TIMEOUT_MS;
  bool enciphered = false;
  std::string key_file;  // empty: the default key file
  std::string group;     // keyfile new: the group that may read the file
  bool json = false;
  bool usb = false;  // keys: read USB directly instead of asking the daemon
  // policy check and explain: the files to judge (none: the daemon's).
  std::vector<std::string> files;
  // policy explain: the requester, by --user or --uid, and --op as given
  // (an operation code or a class).
  std::string user;
  bool has_uid = false;
  uint32_t uid = 0;
  std::string op;
  // metrics --textfile: the node exporter's textfile directory.
  std::string textfile_dir;
};

// Parses argv (argv[0] is the program name). 0 on success; otherwise a
// one-line reason in `error`.
int ParseCommandLine(int argc, const char* const* argv, Command* command, std::string* error);

// Without --socket: the socket that the library opens for a null path,
// `chosen`, which came from the environment variable KORVELIN_DAEMON when
// `from_environment` is its value (null when unset) and not empty. 0, or a
// one-line reason in `error` for a path that a socket address cannot hold.
int UseDefaultSocket(Command* command, const char* chosen, const char* from_environment,
                     std::string* error);

// Parses "12", "0x1F" (either case) within 0..max. False when not a number
// or out of range.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value);

// Parses an even number of hex digits (either case), nothing else.
bool ParseHex(std::string_view text, std::vector<uint8_t>* bytes);

// Why ParseHex refuses `text`: the first character that is not a hex digit
// and its position (counting from 1), or the odd number of digits. Empty
// when ParseHex accepts it.
std::string HexProblem(std::string_view text);

// The number a query answers, when it answers one: the serial number
// (little-endian, 4 bytes) or the model (1 byte). False for other queries.
bool QueryNumber(uint8_t op_code, const uint8_t* answer, std::size_t length, uint32_t* number);

// A JSON string literal of `text`: quotes, backslashes and control
// characters escaped (texts can quote the command line).
std::string JsonString(std::string_view text);

// Lower-case hex of `length` bytes.
std::string ToHex(const uint8_t* bytes, std::size_t length);

// The usage text.
std::string_view UsageText();

}  // namespace korvelin::kvctl
