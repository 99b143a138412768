/*
 * Checks ParseOptions through a helper that puts the program name in front, so each case lists
 * only what follows argv[0]. One test parses a full command line with keys of both kinds and every
 * option, one checks the transfer time's default and its upper bound, and one runs a table of
 * malformed command lines that must each fail with a non-empty reason.
 */
#include "sim/keysim/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvelin::keysim {
namespace {

// args is taken by value, so inserting the program name leaves the caller's vector untouched, and
// args.data() stays valid for the whole call.
int Parse(std::vector<const char*> args, Options* options, std::string* error) {
  args.insert(args.begin(), "korvelin-keysim");
  return ParseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

// The three keys mix the "--key VALUE" and "--key=VALUE" forms and both kinds of key; their
// indices in options.keys must match the order given.
TEST(KeysimOptions, KeepsKeysOfBothKindsInTheirOrder) {
  Options options;
  std::string error;
  ASSERT_EQ(
      Parse({"--isolate", "--key", "serial=1147680,model=3,mem=/tmp/k.mem",
             "--external-key=socket=/tmp/e.sock,bcd=0x0510", "--key=serial=810000,model=0,bcd=0400",
             "--control", "/tmp/c", "--trace=/tmp/t", "--device-group", "korvelin",
             "--transfer-latency=1000", "--", "cmd", "--key", "x"},
            &options, &error),
      0)
      << error;
  EXPECT_TRUE(options.isolate);
  ASSERT_EQ(options.keys.size(), 3u);
  const auto& first = std::get<SimulatedKeyOption>(options.keys[0]);
  EXPECT_EQ(first.serial, 1147680u);
  EXPECT_EQ(first.model, 3);
  EXPECT_EQ(first.bcd_device, 0x0300);  // the default
  EXPECT_EQ(first.memory_file, "/tmp/k.mem");
  const auto& second = std::get<ExternalKeyOption>(options.keys[1]);
  EXPECT_EQ(second.socket_path, "/tmp/e.sock");
  EXPECT_EQ(second.bcd_device, 0x0510);
  const auto& third = std::get<SimulatedKeyOption>(options.keys[2]);
  EXPECT_EQ(third.serial, 810000u);
  // The third key was given "bcd=0400" without "0x", and it is still read as hexadecimal 0x0400.
  EXPECT_EQ(third.bcd_device, 0x0400);
  EXPECT_EQ(options.control_path, "/tmp/c");
  EXPECT_EQ(options.trace_path, "/tmp/t");
  EXPECT_EQ(options.device_group, "korvelin");
  EXPECT_EQ(options.transfer_latency_us, 1000);
  // Everything after "--" belongs to the command, options included.
  EXPECT_EQ(options.command, (std::vector<std::string>{"cmd", "--key", "x"}));
}

TEST(KeysimOptions, TransfersCompleteAtOnceUnlessGivenATime) {
  Options options;
  std::string error;
  ASSERT_EQ(Parse({"--", "cmd"}, &options, &error), 0) << error;
  EXPECT_EQ(options.transfer_latency_us, 0);
  // 10000000 equals kMaxTransferLatencyUs and is accepted; 10000001 is refused in
  // RefusesBadCommandLines.
  ASSERT_EQ(Parse({"--transfer-latency", "10000000", "--", "cmd"}, &options, &error), 0) << error;
  EXPECT_EQ(options.transfer_latency_us, 10000000);
}

// The serial bounds follow from a base of 810000 plus 20 bits: 810000 + 1048576 = 1858576 is the
// first refused value, and 809999 is the last refused one below. A model of 16 does not fit in 4
// bits, and 0x10000 does not fit in 16.
TEST(KeysimOptions, RefusesBadCommandLines) {
  const std::vector<std::vector<const char*>> cases = {
      {"--key", "serial=900000,model=1"},                // no "--"
      {"--key", "serial=900000,model=1", "--"},          // no command
      {"--key", "--", "cmd"},                            // "--" is no key
      {"--key"},                                         // no value
      {"--verbose", "--", "cmd"},                        // unknown option
      {"--key", "serial=900000", "--", "cmd"},           // no model
      {"--key", "model=1", "--", "cmd"},                 // no serial
      {"--key", "serial=809999,model=1", "--", "cmd"},   // below the base
      {"--key", "serial=1858576,model=1", "--", "cmd"},  // above 20 bits
      {"--key", "serial=900000,model=16", "--", "cmd"},  // model is a nibble
      {"--key", "serial=900000,model=1,bcd=0x10000", "--", "cmd"},
      {"--key", "serial=900000,model=1,bcd=0xzz", "--", "cmd"},
      {"--key", "serial=900000,model=1,serial=900001", "--", "cmd"},  // twice
      {"--key", "serial=900000,model=1,", "--", "cmd"},               // trailing comma
      {"--key", "serial=900000,model=1,colour=red", "--", "cmd"},
      {"--key", "serial=-5,model=1", "--", "cmd"},
      {"--key", "serial=900000,model=1,mem=", "--", "cmd"},
      {"--external-key", "bcd=0x0300", "--", "cmd"},  // no socket
      {"--external-key", "socket=/s,serial=900000", "--", "cmd"},
      {"--control=", "--", "cmd"},
      {"--transfer-latency", "-1", "--", "cmd"},
      {"--transfer-latency", "1ms", "--", "cmd"},
      {"--transfer-latency", "10000001", "--", "cmd"},  // beyond ten seconds
  };
  for (const auto& args : cases) {
    // Options and error are fresh for each case, so a reason left over from an earlier case cannot
    // satisfy the check below.
    Options options;
    std::string error;
    std::string joined;
    // The joined arguments are printed with any failed check, to show which case went wrong.
    for (const char* arg : args) joined += std::string(arg) + " ";
    EXPECT_NE(Parse(args, &options, &error), 0) << joined;
    EXPECT_FALSE(error.empty()) << joined;
  }
}

}  // namespace
}  // namespace korvelin::keysim
