// korvelin_request_problem against the daemon's own entry point: over every
// boundary of every operation both refuse the same requests; the reasons
// name the bound that was broken; the reason buffer is honoured.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>

#include "client/korvelin.h"
#include "client/korvelin.hpp"
#include "key/operations/kernel_entry.h"
#include "key/operations/operation_table.h"
#include "key/operations/operations.h"
#include "testing/testing_link.h"

namespace {

using korvelin::KeyParam;

// What VUZAKernelEntry answers when its checks refuse a request (6, 40,
// 6000, 17000), when no operation has the code (8000 + 10000), and when the
// range guard behind the checks refuses (6 + 10000). A request that passes
// reaches the key, whose link here fails the first block.
bool DaemonRefuses(uint8_t op, uint32_t serial, uint8_t model, uint16_t addr, uint16_t bytes) {
  KeyParam param{};
  param.OpCode = op;
  param.Serial = serial;
  param.Model = model;
  param.VokAddr = addr;
  param.VokBytes = bytes;
  std::array<uint8_t, korvelin::kOutputSize> out{};
  korvelin::testing::TestLink link;
  link.fail_send_at = 0;
  korvelin::KeyContext ctx = korvelin::testing::MakeTestContext(&link, &param, out.data(), 7);
  static const std::set<int> kRefusals = {6,
                                          40,
                                          6000,
                                          17000,
                                          10000 + korvelin::kResultUnknownOpCode,
                                          10000 + korvelin::kResultRangeRefused};
  return kRefusals.count(korvelin::VUZAKernelEntry(&ctx)) != 0;
}

TEST(RequestProblem, RefusesWhatTheDaemonRefusesAndNothingElse) {
  std::set<uint8_t> ops = {0, 12, 19, 63, 65, 255};
  for (const korvelin::OperationRule& rule : korvelin::kOperations) ops.insert(rule.op);
  const uint32_t serials[] = {0, 871438, 871439, 871440, 0xFFFFFFFF};
  const uint16_t addrs[] = {0,   1,   190, 199,   200,   247,   248,
                            250, 255, 256, 31487, 31743, 31744, 0xFFFF};
  const uint16_t counts[] = {0, 1, 2, 8, 10, 15, 16, 17, 64, 65, 200, 255, 256, 257, 0xFFFF};
  int refused = 0;
  for (uint8_t op : ops) {
    for (uint32_t serial : serials) {
      for (uint16_t addr : addrs) {
        for (uint16_t bytes : counts) {
          const bool library =
              korvelin_request_problem(op, serial, 15, addr, bytes, nullptr, 0) != KORVELIN_OK;
          ASSERT_EQ(library, DaemonRefuses(op, serial, 15, addr, bytes))
              << "op " << int{op} << " serial " << serial << " addr " << addr << " bytes " << bytes;
          refused += library ? 1 : 0;
        }
      }
    }
  }
  // Both sides refusing everything would agree too.
  EXPECT_GT(refused, 0);
}

struct ReasonCase {
  uint8_t op;
  uint32_t serial;
  uint8_t model;
  uint16_t addr;
  size_t length;
  const char* why;  // "" when the daemon takes the request
};

TEST(RequestProblem, NamesTheBoundThatWasBroken) {
  const ReasonCase cases[] = {
      {2, 900000, 3, 190, 10, ""},
      {2, 900000, 3, 199, 2, "addr + bytes must not exceed 200 (the key's free cells)"},
      {2, 900000, 3, 0, 0, "operation 2 needs at least 1 byte of the key's memory"},
      {3, 900000, 3, 248, 8, ""},
      {3, 900000, 3, 247, 1, "the range must end within cells 0..199 or lie within cells 248..255"},
      {3, 871438, 3, 248, 1,
       "addr + bytes must not exceed 200 (the free cells; keys up to serial 871438 have no upper "
       "cells)"},
      {13, 871438, 3, 0, 1, "keys up to serial 871438 have no upper memory window"},
      {14, 900000, 3, 31744, 1, "addr + bytes must not exceed 31744 (the window's size)"},
      {13, 900000, 3, 0, 256, "operation 13 takes 0..255 bytes, not 256"},
      {4, 900000, 3, 0, 65, "operation 4 takes 1..64 bytes, not 65"},
      {64, 900000, 3, 0, 15, "operation 64 takes exactly 16 bytes, not 15"},
      {1, 900000, 16, 0, 0, "model 16 is outside 0..15"},
      {12, 900000, 3, 0, 0, "the daemon knows no operation 12"},
      {60, 900000, 3, 0, 65536, "a request carries at most 65535 bytes, not 65536"},
  };
  for (const ReasonCase& c : cases) {
    char why[160];
    std::memset(why, 'x', sizeof why);
    const int result =
        korvelin_request_problem(c.op, c.serial, c.model, c.addr, c.length, why, sizeof why);
    EXPECT_STREQ(why, c.why);
    EXPECT_EQ(result, c.why[0] == '\0' ? KORVELIN_OK : KORVELIN_E_ARGUMENT) << c.why;
  }
}

TEST(RequestProblem, TheReasonFitsTheCallersBuffer) {
  // No buffer: the answer alone.
  EXPECT_EQ(korvelin_request_problem(2, 900000, 3, 199, 2, nullptr, 0), KORVELIN_E_ARGUMENT);
  EXPECT_EQ(korvelin_request_problem(2, 900000, 3, 199, 2, nullptr, 64), KORVELIN_E_ARGUMENT);
  // A short buffer gets the start of the text, ended, and nothing past it.
  char why[12];
  std::memset(why, 'x', sizeof why);
  EXPECT_EQ(korvelin_request_problem(2, 900000, 3, 199, 2, why, 8), KORVELIN_E_ARGUMENT);
  EXPECT_STREQ(why, "addr + ");
  EXPECT_EQ(why[8], 'x');
  // The C++ layer hands the same text over.
  const korvelin::Key key = {871438, 2, 0, 0};
  EXPECT_EQ(korvelin::RequestProblem(KORVELIN_OP_READ_UPPER, key, 0, 1),
            "keys up to serial 871438 have no upper memory window");
  EXPECT_EQ(korvelin::RequestProblem(KORVELIN_OP_READ, key, 0, 1), std::nullopt);
}

}  // namespace
