/*
 * Tests the kvctl command-line parser and its helpers as a caller sees them, through the declared
 * functions only. Most tests hand an argument list to ParseCommandLine and check either the
 * Command fields it fills in or the exact one-line refusal it writes. Other tests cover
 * UseDefaultSocket, which runs after parsing and only when no --socket was given. The remaining
 * tests cover the number, hex, JSON and exit-status helpers that the commands use for their input
 * and output.
 */
#include "client/kvctl_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvelin::kvctl {
namespace {

// The vector is taken by value, so inserting the program name does not touch the caller's list.
// The name is needed because ParseCommandLine skips argv[0].
int Parse(std::vector<const char*> args, Command* command, std::string* error) {
  args.insert(args.begin(), "kvctl");
  return ParseCommandLine(static_cast<int>(args.size()), args.data(), command, error);
}

// A parse failure is reported together with its reason, but the Command is still returned, so the
// checks that follow run against whatever the parser left in it.
Command MustParse(std::vector<const char*> args) {
  Command command;
  std::string error;
  EXPECT_EQ(Parse(args, &command, &error), 0) << error;
  return command;
}

// This accepts both "--model=3" and "--model 3", and a hex address. With --upper, read uses
// operation 13, and out_bytes follows --bytes.
TEST(KvctlArgs, ReadWithHexAddressAndUpperWindow) {
  const Command c = MustParse({"read", "--serial", "900000", "--model=3", "--addr", "0x1F",
                               "--bytes", "16", "--upper", "--password", "0xDEADBEEF"});
  EXPECT_EQ(c.action, Action::kRead);
  EXPECT_EQ(c.request.op_code, 13);
  EXPECT_EQ(c.request.serial, 900000u);
  EXPECT_EQ(c.request.model, 3);
  EXPECT_EQ(c.request.addr, 0x1F);
  EXPECT_EQ(c.request.bytes, 16);
  EXPECT_EQ(c.request.password, 0xDEADBEEFu);
  EXPECT_EQ(c.out_bytes, 16u);
}

// Options may come before the action. Write takes its byte count from the data: "00aBff" is 3
// bytes, and the hex may mix upper and lower case.
TEST(KvctlArgs, WriteTakesItsByteCountFromTheData) {
  const Command c =
      MustParse({"--serial", "1", "--model", "2", "write", "--addr", "0", "--data", "00aBff"});
  EXPECT_EQ(c.request.op_code, 3);
  EXPECT_EQ(c.request.bytes, 3);
  EXPECT_EQ(c.request.data[1], 0xAB);
  EXPECT_EQ(c.request.data[2], 0xFF);
}

// The operation code of op is positional and may be hex ("0x3"). --head takes two bytes here,
// "a1b2" giving 0xA1 then 0xB2.
TEST(KvctlArgs, OpCarriesEveryField) {
  const Command c = MustParse({"op",       "26",     "--serial",   "871440",  "--model",
                               "15",       "--addr", "240",        "--bytes", "8",
                               "--data",   "0102",   "--password", "7",       "--host-id",
                               "0x80",     "--head", "a1b2",       "--out",   "8",
                               "--socket", "/tmp/x", "--timeout",  "250",     "--json"});
  EXPECT_EQ(c.action, Action::kOp);
  EXPECT_EQ(c.request.op_code, 26);
  EXPECT_EQ(c.request.bytes, 8);
  EXPECT_EQ(c.request.data[0], 1);
  EXPECT_EQ(c.request.host_id, 0x80);
  EXPECT_EQ(c.request.head[0], 0xA1);
  EXPECT_EQ(c.request.head[1], 0xB2);
  EXPECT_EQ(c.out_bytes, 8u);
  EXPECT_EQ(c.socket_path, "/tmp/x");
  EXPECT_EQ(c.timeout_ms, 250);
  EXPECT_TRUE(c.json);
  // Without --bytes the count is the data length; without --out all 256
  // output bytes are printed.
  const Command d = MustParse({"op", "0x3", "--serial", "1", "--model", "1", "--data", "aabbcc"});
  EXPECT_EQ(d.request.bytes, 3);
  EXPECT_EQ(d.out_bytes, 256u);
}

// Each entry of QueryOps must parse both by name and by its decimal code. By code it must also
// print exactly the number of answer bytes that the entry lists.
TEST(KvctlArgs, QueriesByNameOrCode) {
  for (const QueryOp& op : QueryOps()) {
    SCOPED_TRACE(op.name);
    const std::string code = std::to_string(op.code);
    EXPECT_EQ(MustParse({"query", op.name, "--serial", "1", "--model", "1"}).request.op_code,
              op.code);
    const Command c = MustParse({"query", code.c_str(), "--serial", "1", "--model", "1"});
    EXPECT_EQ(c.request.op_code, op.code);
    EXPECT_EQ(c.out_bytes, op.answer_bytes);
  }
}

// Naming a key file is enough to turn on enciphering; the --enciphered flag is not needed with it.
TEST(KvctlArgs, EncipheredByFlagOrKeyFile) {
  EXPECT_TRUE(MustParse({"check", "--serial", "1", "--model", "1", "--enciphered"}).enciphered);
  const Command c = MustParse({"check", "--serial", "1", "--model", "1", "--key-file", "/k"});
  EXPECT_TRUE(c.enciphered);
  EXPECT_EQ(c.key_file, "/k");
}

// The --subcode "0102" fills the two subcode bytes as {1, 2}. host-compute takes exactly 16 bytes,
// which is 32 hex digits.
TEST(KvctlArgs, HostOperations) {
  Command c = MustParse({"host-call", "--serial", "1", "--model", "1", "--subcode", "0102",
                         "--data", "aa", "--out", "3"});
  EXPECT_EQ(c.request.op_code, 62);
  EXPECT_EQ(c.subcode[1], 2);
  EXPECT_EQ(c.out_bytes, 3u);
  c = MustParse({"host-compute", "--serial", "1", "--model", "1", "--data",
                 "00112233445566778899aabbccddeeff"});
  EXPECT_EQ(c.request.op_code, 64);
  EXPECT_EQ(c.request.bytes, 16);
}

// 130 hex digits make 65 bytes, one more than compute accepts.
TEST(KvctlArgs, RefusesBadCommandLines) {
  const std::string too_long(130, 'a');  // 65 bytes
  const std::vector<std::vector<const char*>> cases = {
      {},
      {"check", "--model", "1"},
      {"check", "--serial", "1"},
      {"frobnicate", "--serial", "1", "--model", "1"},
      {"check", "--serial", "1", "--model", "1", "--bogus"},
      {"check", "--serial", "1", "--model"},
      {"check", "--serial", "1", "--serial", "2", "--model", "1"},
      {"check", "--serial", "4294967296", "--model", "1"},
      {"check", "--serial", "1", "--model", "256"},
      {"check", "--serial", "12a", "--model", "1"},
      {"check", "--serial", "0x", "--model", "1"},
      {"check", "--serial", "-1", "--model", "1"},
      {"check", "--serial", "1", "--model", "1", "--addr", "3"},
      {"check", "--serial", "1", "--model", "1", "extra"},
      {"check", "--serial", "1", "--model", "1", "--json=yes"},
      {"read", "--serial", "1", "--model", "1", "--addr", "0"},
      {"read", "--serial", "1", "--model", "1", "--addr", "0", "--bytes", "0"},
      {"read", "--serial", "1", "--model", "1", "--addr", "0", "--bytes", "256"},
      {"write", "--serial", "1", "--model", "1", "--addr", "0"},
      {"write", "--serial", "1", "--model", "1", "--addr", "0", "--data", "abc"},
      {"write", "--serial", "1", "--model", "1", "--addr", "0", "--data", "zz"},
      {"write", "--serial", "1", "--model", "1", "--addr", "0", "--data", ""},
      {"compute", "--serial", "1", "--model", "1", "--data", too_long.c_str()},
      {"query", "--serial", "1", "--model", "1"},
      {"query", "12", "--serial", "1", "--model", "1"},
      {"op", "--serial", "1", "--model", "1"},
      {"op", "256", "--serial", "1", "--model", "1"},
      {"op", "1", "--serial", "1", "--model", "1", "--head", "aa"},
      {"op", "1", "--serial", "1", "--model", "1", "--out", "257"},
      {"host-check", "--serial", "1", "--model", "1", "--data", "aa"},
      {"host-call", "--serial", "1", "--model", "1", "--out", "253"},
      {"check", "--serial", "1", "--model", "1", "--timeout", "0"},
      {"check", "--serial", "1", "--model", "1", "--socket", ""},
      {"keys", "--serial", "1"},
      {"keys", "--usb", "--socket", "/tmp/s"},
      {"check", "--serial", "1", "--model", "1", "--usb"},
      {"status", "--usb"},
      {"keys", "extra"},
      {"status", "--model", "1"},
      {"status", "--enciphered"},
  };
  // The joined argument line goes into the trace, so that a failing case can be identified. Each
  // case must fail and also give a non-empty reason.
  for (const auto& args : cases) {
    std::string line;
    for (const char* a : args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    Command c;
    std::string error;
    EXPECT_NE(Parse(args, &c, &error), 0);
    EXPECT_FALSE(error.empty());
  }
}

// These cases check the exact message, which names the bound. The read and write bounds describe
// the key's memory: free cells 0..199, upper cells 248..255, and, with --upper, a window of 31744
// cells.
TEST(KvctlArgs, RefusalsNameTheBound) {
  // What the daemon would refuse like an absent key, and the limits of the
  // tool itself, each with the bound in its message.
  const std::string long_data(130, 'a');    // 65 bytes
  // 514 hex digits make 257 bytes, beyond both compute's 64 and write's 256.
  const std::string longer_data(514, 'a');  // 257 bytes
  // 108 bytes is one more than the 107 that the expected message allows.
  const std::string long_socket(108, 's');
  const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
      {{"read", "--bytes", "4"}, "missing --addr"},
      {{"write", "--data", "00"}, "missing --addr"},
      {{"check", "--model", "16"}, "--model: not a number in 0..15: '16'"},
      {{"compute", "--data", long_data.c_str()}, "--data: compute takes 1..64 bytes, not 65"},
      {{"compute", "--data", longer_data.c_str()}, "--data: compute takes 1..64 bytes, not 257"},
      {{"write", "--addr", "0", "--data", longer_data.c_str()},
       "--data: write takes 1..256 bytes, not 257"},
      {{"host-compute", "--data", "00"}, "--data: host-compute takes 16..16 bytes, not 1"},
      {{"read", "--addr", "199", "--bytes", "2"},
       "--addr 199 with 2 bytes: addr + bytes must not exceed 200 (the key's free cells)"},
      {{"write", "--addr", "247", "--data", "00"},
       "--addr 247 with 1 bytes: the range must end within cells 0..199 or lie within cells "
       "248..255"},
      {{"read", "--upper", "--addr", "31744", "--bytes", "1"},
       "--addr 31744 with 1 bytes: addr + bytes must not exceed 31744 (the window's size)"},
      {{"check", "--timeout", "2147483648"},
       "--timeout: milliseconds from 1 to 2147483647, not '2147483648'"},
      {{"check", "--timeout", "1e300"},
       "--timeout: milliseconds from 1 to 2147483647, not '1e300'"},
      {{"check", "--socket", long_socket.c_str()},
       "--socket: the path has 108 bytes; a socket address holds at most 107"},
  };
  // Every case gets --serial 900000, a serial above 871438 so that the upper window exists. It
  // also gets --model 3 unless the case's second argument is --model, which is how the "16" case
  // avoids a repeated --model.
  for (const auto& [args, message] : cases) {
    std::vector<const char*> line = args;
    for (const char* a : {"--serial", "900000"}) line.push_back(a);
    if (std::string(args[1]) != "--model") {
      line.push_back("--model");
      line.push_back("3");
    }
    Command c;
    std::string error;
    EXPECT_NE(Parse(line, &c, &error), 0) << message;
    EXPECT_EQ(error, message);
  }
  // Keys up to serial 871438 have neither upper cells nor the window.
  Command c;
  std::string error;
  // Serial 871438 is the last one without the window, so --upper is refused even at address 0 with
  // 1 byte.
  EXPECT_NE(Parse({"read", "--upper", "--serial", "871438", "--model", "2", "--addr", "0",
                   "--bytes", "1"},
                  &c, &error),
            0);
  EXPECT_EQ(error, "--addr 0 with 1 bytes: keys up to serial 871438 have no upper memory window");
  // The bounds themselves are taken.
  EXPECT_EQ(MustParse({"write", "--serial", "900000", "--model", "15", "--addr", "248", "--data",
                       "0011223344556677", "--timeout", "2147483647"})
                .timeout_ms,
            2147483647);
}

// keyfile needs the "new" action. Key options such as --serial are refused with a message that
// names keyfile.
TEST(KvctlArgs, KeyFileNew) {
  Command c = MustParse({"keyfile", "new", "--group", "korvelin", "--key-file", "/tmp/k"});
  EXPECT_EQ(c.action, Action::kKeyFileNew);
  EXPECT_EQ(c.group, "korvelin");
  EXPECT_EQ(c.key_file, "/tmp/k");
  std::string error;
  EXPECT_NE(Parse({"keyfile"}, &c, &error), 0);
  EXPECT_NE(Parse({"keyfile", "new", "--serial", "1"}, &c, &error), 0);
  EXPECT_EQ(error, "--serial does not apply to keyfile");
}

// policy check with no files leaves files empty, which means the daemon's own files. Positional
// paths, relative or absolute, are kept in the order given.
TEST(KvctlArgs, PolicyAndMetricsNameNoKeyButWhatTheyJudge) {
  Command c = MustParse({"policy", "check"});
  EXPECT_EQ(c.action, Action::kPolicyCheck);
  EXPECT_TRUE(c.files.empty());
  c = MustParse({"policy", "check", "/a.conf", "b.conf"});
  EXPECT_EQ(c.files, (std::vector<std::string>{"/a.conf", "b.conf"}));
  c = MustParse({"policy", "explain", "x.conf", "--uid", "1000", "--serial", "900000", "--model",
                 "3", "--op", "write"});
  EXPECT_EQ(c.action, Action::kPolicyExplain);
  EXPECT_TRUE(c.has_uid);
  EXPECT_EQ(c.uid, 1000u);
  EXPECT_EQ(c.op, "write");
  EXPECT_EQ(c.files, std::vector<std::string>{"x.conf"});
  c = MustParse(
      {"policy", "explain", "--user", "alice", "--serial", "1", "--model", "0", "--op", "3"});
  EXPECT_EQ(c.user, "alice");
  c = MustParse({"metrics", "--textfile", "/var/lib/prometheus/node-exporter"});
  EXPECT_EQ(c.action, Action::kMetrics);
  EXPECT_EQ(c.textfile_dir, "/var/lib/prometheus/node-exporter");

  // The refusals show the rules of policy explain: exactly one of --user and --uid, and both
  // --serial and --op. --uid stops at 4294967294, and --op is refused outside policy explain.
  const std::pair<std::vector<const char*>, const char*> refused[] = {
      {{"policy"}, "policy: the actions are 'policy check' and 'policy explain'"},
      {{"policy", "list"}, "policy: the actions are 'policy check' and 'policy explain'"},
      {{"policy", "check", "--json"}, "--json does not apply to policy check"},
      {{"policy", "explain", "--serial", "1", "--model", "1", "--op", "read"},
       "policy explain: give the requester as --user NAME or --uid N"},
      {{"policy", "explain", "--user", "a", "--uid", "1", "--serial", "1", "--model", "1", "--op",
        "read"},
       "policy explain: give the requester as --user NAME or --uid N"},
      {{"policy", "explain", "--uid", "1", "--model", "1", "--op", "read"}, "missing --serial"},
      {{"policy", "explain", "--uid", "1", "--serial", "1", "--model", "1"}, "missing --op"},
      {{"policy", "explain", "--uid", "4294967295", "--serial", "1", "--model", "1", "--op", "1"},
       "--uid: not a number in 0..4294967294: '4294967295'"},
      {{"metrics", "--serial", "1"}, "--serial does not apply to metrics"},
      {{"metrics", "now"}, "unexpected argument 'now'"},
      {{"check", "--serial", "1", "--model", "1", "--op", "read"}, "--op does not apply to check"},
  };
  for (const auto& [args, expected] : refused) {
    Command command;
    std::string error;
    EXPECT_NE(Parse(args, &command, &error), 0) << expected;
    EXPECT_EQ(error, expected);
  }
}

// ParseNumber accepts "0X" in either case and refuses the empty string. It refuses 2^64 even when
// the bound is ~0ull, so overflow is caught and not wrapped.
TEST(KvctlArgs, NumbersAndHex) {
  uint64_t n = 0;
  EXPECT_TRUE(ParseNumber("65535", 65535, &n));
  EXPECT_EQ(n, 65535u);
  EXPECT_FALSE(ParseNumber("65536", 65535, &n));
  EXPECT_TRUE(ParseNumber("0XfF", 255, &n));
  EXPECT_EQ(n, 255u);
  EXPECT_FALSE(ParseNumber("18446744073709551616", ~0ull, &n));
  EXPECT_FALSE(ParseNumber("", 10, &n));
  // A bound below a single digit.
  EXPECT_FALSE(ParseNumber("3", 2, &n));
  EXPECT_FALSE(ParseNumber("0xF", 9, &n));
  EXPECT_TRUE(ParseNumber("2", 2, &n));
  EXPECT_EQ(n, 2u);
  std::vector<uint8_t> bytes;
  // ParseHex accepts an empty string as zero bytes, so the refusal of an empty --data belongs to
  // the command rules, not to ParseHex.
  EXPECT_TRUE(ParseHex("", &bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(ParseHex("0x00", &bytes));
  EXPECT_FALSE(ParseHex("+1", &bytes));
  const uint8_t raw[] = {0x00, 0x7F, 0xFF};
  EXPECT_EQ(ToHex(raw, 3), "007fff");
}

// keys and status need neither --serial nor --model, and they still take --json, --timeout and
// --socket. --usb is off unless given.
TEST(KvctlArgs, KeysAndStatusNameNoKey) {
  Command c;
  std::string error;
  ASSERT_EQ(Parse({"keys", "--json", "--timeout", "500"}, &c, &error), 0) << error;
  EXPECT_EQ(c.action, Action::kKeys);
  EXPECT_TRUE(c.json);
  EXPECT_EQ(c.timeout_ms, 500);
  EXPECT_FALSE(c.usb);
  ASSERT_EQ(Parse({"keys", "--usb"}, &c, &error), 0) << error;
  EXPECT_TRUE(c.usb);
  ASSERT_EQ(Parse({"keys", "--socket", "/tmp/s"}, &c, &error), 0) << error;
  EXPECT_EQ(c.socket_path, "/tmp/s");
  ASSERT_EQ(Parse({"status", "--socket", "/tmp/s"}, &c, &error), 0) << error;
  EXPECT_EQ(c.action, Action::kStatus);
  EXPECT_EQ(c.socket_path, "/tmp/s");
}

// Every case parses first and then calls UseDefaultSocket with the library's chosen path and the
// raw KORVELIN_DAEMON value. An explicit --socket wins. socket_from_environment is set only when
// the variable is non-null and non-empty, and it stays set even when the path is refused.
TEST(KvctlArgs, WithoutSocketTheLibrarysChoiceIsTakenAndWhereItCameFromKept) {
  // One byte over KORVELIN_SOCKET_PATH_MAX; the expected message gives 108 against 107.
  const std::string too_long(KORVELIN_SOCKET_PATH_MAX + 1, 's');
  struct Case {
    const char* name;
    std::vector<const char*> args;
    const char* chosen;
    const char* from_environment;
    std::string path;  // empty: refused
    bool from_environment_kept;
  };
  const Case cases[] = {
      {"--socket wins",
       {"status", "--socket", "/tmp/s"},
       "/tmp/k.sock",
       "/tmp/k.sock",
       "/tmp/s",
       false},
      {"the environment's", {"status"}, "/tmp/k.sock", "/tmp/k.sock", "/tmp/k.sock", true},
      {"the default",
       {"status"},
       "/var/run/korvelin/u.stream",
       nullptr,
       "/var/run/korvelin/u.stream",
       false},
      {"an empty environment is the default",
       {"status"},
       "/var/run/korvelin/u.daemon",
       "",
       "/var/run/korvelin/u.daemon",
       false},
      {"too long for an address", {"status"}, too_long.c_str(), too_long.c_str(), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command command = MustParse(c.args);
    std::string error;
    const int result = UseDefaultSocket(&command, c.chosen, c.from_environment, &error);
    EXPECT_EQ(command.socket_from_environment, c.from_environment_kept);
    // An empty expected path marks a refusal: the result is 1, and the message names
    // KORVELIN_DAEMON, not --socket.
    if (c.path.empty()) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(error,
                "KORVELIN_DAEMON: the path has 108 bytes; a socket address holds at most 107");
    } else {
      EXPECT_EQ(result, 0) << error;
      EXPECT_EQ(command.socket_path, c.path);
    }
  }
}

// Positions count from 1. A blank or control byte is described in words, not quoted. For every
// case ParseHex accepts exactly when HexProblem returns empty.
TEST(KvctlArgs, HexProblemNamesTheCharacterAndItsPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"00112g", "'g' at position 6 is not a hex digit"},
      {"0x00", "'x' at position 2 is not a hex digit"},
      {"12 4", "a blank or control byte at position 3 is not a hex digit"},
      {"abc", "an odd number of hex digits (3); two per byte"},
      {"00ff", ""},
  };
  for (const auto& [text, problem] : cases) {
    EXPECT_EQ(HexProblem(text), problem) << text;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ParseHex(text, &bytes), problem.empty()) << text;
  }
}

TEST(KvctlArgs, JsonStringEscapesQuotesBackslashesAndControlBytes) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(JsonString(std::string("x\ny\x01", 4)), "\"x\\u000ay\\u0001\"");
}

TEST(KvctlArgs, QueryNumbersOfSerialAndModel) {
  // Read little-endian, these bytes are 0x000DBBA0, which is 900000.
  const uint8_t serial[4] = {0xa0, 0xbb, 0x0d, 0x00};
  uint32_t number = 0;
  ASSERT_TRUE(QueryNumber(11, serial, 4, &number));
  EXPECT_EQ(number, 900000u);
  const uint8_t model[1] = {3};
  ASSERT_TRUE(QueryNumber(9, model, 1, &number));
  EXPECT_EQ(number, 3u);
  // Code 20 gives no number. Code 11 with only 3 bytes is refused, because a serial needs all 4.
  EXPECT_FALSE(QueryNumber(20, serial, 4, &number));
  EXPECT_FALSE(QueryNumber(11, serial, 3, &number));
}

// Each library result must map to its own exit status, with KORVELIN_E_ARGUMENT sharing kExitUsage
// with bad command lines.
TEST(KvctlArgs, ExitStatusesAreDistinct) {
  EXPECT_EQ(ExitStatusFor(KORVELIN_OK), 0);
  EXPECT_EQ(ExitStatusFor(KORVELIN_NO_KEY), kExitNoKey);
  EXPECT_EQ(ExitStatusFor(KORVELIN_E_NO_DAEMON), kExitNoDaemon);
  EXPECT_EQ(ExitStatusFor(KORVELIN_E_TIMEOUT), kExitTimeout);
  EXPECT_EQ(ExitStatusFor(KORVELIN_E_ARGUMENT), kExitUsage);
  EXPECT_EQ(ExitStatusFor(KORVELIN_E_KEY_FILE), kExitKeyFile);
  EXPECT_EQ(ExitStatusFor(KORVELIN_E_BAD_REPLY), kExitBadReply);
  EXPECT_EQ(ExitStatusFor(KORVELIN_E_SYSTEM), kExitSystem);
}

}  // namespace
}  // namespace korvelin::kvctl
