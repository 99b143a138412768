/*
 * Checks ParseControlCommand on its own, with no socket. The first test parses one line per verb
 * and inspects the fields that verb fills; the second feeds lines that must each be refused with a
 * non-empty reason.
 */
#include "sim/keysim/control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvelin::keysim {
namespace {

TEST(KeysimControl, ParsesEveryCommand) {
  using Verb = ControlCommand::Verb;
  ControlCommand command;
  std::string error;

  // The bcd option is read as hexadecimal, so 0x0400 arrives as the number 0x0400.
  ASSERT_EQ(ParseControlCommand("plug serial=900000,model=1,bcd=0x0400", &command, &error), 0);
  EXPECT_EQ(command.verb, Verb::kPlug);
  EXPECT_EQ(std::get<SimulatedKeyOption>(command.key_option).bcd_device, 0x0400);

  ASSERT_EQ(ParseControlCommand("plug-external socket=/tmp/k.sock", &command, &error), 0);
  EXPECT_EQ(command.verb, Verb::kPlugExternal);
  EXPECT_EQ(std::get<ExternalKeyOption>(command.key_option).socket_path, "/tmp/k.sock");

  // Leading blanks, a tab and a trailing carriage return are all separators, so this still parses
  // as "unplug" with the id 3.
  ASSERT_EQ(ParseControlCommand("  unplug\t#3 \r", &command, &error), 0);
  EXPECT_EQ(command.verb, Verb::kUnplug);
  EXPECT_TRUE(command.key.by_id);
  EXPECT_EQ(command.key.id, 3);

  struct FaultCase {
    const char* line;
    FaultKind kind;
    TransferFilter filter;
    int count;
  };
  // A missing filter word gives kAny, "id" selects kIdentity, and short-id never takes a filter,
  // so it always ends up with kAny.
  const std::vector<FaultCase> faults = {
      {"fail 900000 2", FaultKind::kFail, TransferFilter::kAny, 2},
      {"fail 900000 1 out", FaultKind::kFail, TransferFilter::kOut, 1},
      {"stall 900000 3 in", FaultKind::kStall, TransferFilter::kIn, 3},
      {"stall 900000 1 id", FaultKind::kStall, TransferFilter::kIdentity, 1},
      {"stall 900000 1 any", FaultKind::kStall, TransferFilter::kAny, 1},
      {"short-id 900000 4", FaultKind::kShortIdentity, TransferFilter::kAny, 4},
  };
  // One command is reused for every case; each successful parse replaces it whole, so no field can
  // leak over from the previous case.
  for (const FaultCase& c : faults) {
    ASSERT_EQ(ParseControlCommand(c.line, &command, &error), 0) << c.line << ": " << error;
    EXPECT_EQ(command.verb, Verb::kFault) << c.line;
    EXPECT_FALSE(command.key.by_id);
    EXPECT_EQ(command.key.serial, 900000u);
    EXPECT_EQ(command.fault, c.kind) << c.line;
    EXPECT_EQ(command.filter, c.filter) << c.line;
    EXPECT_EQ(command.count, c.count) << c.line;
  }

  ASSERT_EQ(ParseControlCommand("open-fail 900000 on", &command, &error), 0);
  EXPECT_EQ(command.verb, Verb::kOpenFailure);
  EXPECT_TRUE(command.on);
  // Id 0 is a valid id, and the "off" form must clear `on` after the previous "on".
  ASSERT_EQ(ParseControlCommand("open-fail #0 off", &command, &error), 0);
  EXPECT_FALSE(command.on);

  ASSERT_EQ(ParseControlCommand("latency #2 1000", &command, &error), 0);
  EXPECT_EQ(command.verb, Verb::kLatency);
  EXPECT_EQ(command.key.id, 2);
  EXPECT_EQ(command.latency_us, 1000);
  // A latency of zero is accepted, so a transfer delay can be switched off again.
  ASSERT_EQ(ParseControlCommand("latency 900000 0", &command, &error), 0);
  EXPECT_EQ(command.latency_us, 0);

  ASSERT_EQ(ParseControlCommand("list", &command, &error), 0);
  EXPECT_EQ(command.verb, Verb::kList);
  ASSERT_EQ(ParseControlCommand("quit", &command, &error), 0);
  EXPECT_EQ(command.verb, Verb::kQuit);
}

TEST(KeysimControl, RefusesMalformedCommands) {
  // Among these, "fail 900000 0" fails on its zero count, "-1" on its sign, and "short-id 900000 1
  // in" on its argument count; the two latency values -5 and 10000001 must be refused by
  // ParseTransferLatency.
  for (const char* line : {"",
                           "   ",
                           "unplug",
                           "unplug 900000 now",
                           "unplug #",
                           "unplug #x",
                           "unplug abc",
                           "fail 900000",
                           "fail 900000 0",
                           "fail 900000 -1",
                           "fail 900000 2 sideways",
                           "short-id 900000 1 in",
                           "stall #1 x",
                           "open-fail 900000",
                           "open-fail 900000 yes",
                           "latency 900000",
                           "latency 900000 -5",
                           "latency 900000 10000001",
                           "latency 900000 1000 in",
                           "plug",
                           "plug serial=900000",
                           "plug-external bcd=0x0300",
                           "list all",
                           "quit now",
                           "reboot"}) {
    // A fresh command and error for every line, so a reason left by an earlier line cannot satisfy
    // the non-empty check.
    ControlCommand command;
    std::string error;
    EXPECT_NE(ParseControlCommand(line, &command, &error), 0) << "'" << line << "'";
    EXPECT_FALSE(error.empty()) << line;
  }
}

}  // namespace
}  // namespace korvelin::keysim
