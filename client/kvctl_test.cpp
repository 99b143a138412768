// kvctl as a program: its output and exit status against a fake daemon.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client/kvctl_args.h"
#include "client/run_program.h"
#include "testing/fake_daemon.h"

namespace korvelin {
namespace {

using fake::AnswerLikeTheDaemon;
using fake::Body;
using fake::FakeDaemon;

using tools::ToolRun;

ToolRun RunKvctl(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(KORVELIN_BINARY_DIR) + "/bin/kvctl");
  return tools::RunProgram(std::move(args));
}

// A key with 256 bytes of memory behind the fake daemon.
class KvctlTool : public ::testing::Test {
 protected:
  KvctlTool()
      : daemon_([this](const Body& request) {
          return AnswerLikeTheDaemon(request, [this](const KeyParam& p, uint8_t* out) {
            if (p.Serial != 900000 || p.Model != 3) return 1;
            switch (p.OpCode) {
              case 1:
                return 0;
              case 2:
                std::memcpy(out, memory_.data() + p.VokAddr, p.VokBytes);
                return 0;
              case 3:
                std::memcpy(memory_.data() + p.VokAddr, p.Data, p.VokBytes);
                return 0;
              case 4:
                out[0] = p.Data[0], out[1] = 0, out[2] = 0, out[3] = 0x80;
                return 0;
              default:
                out[0] = p.OpCode;
                return 0;
            }
          });
        }) {}

  std::vector<std::string> Args(std::vector<std::string> args) {
    for (const char* a : {"--serial", "900000", "--model", "3", "--socket", daemon_.path()}) {
      args.push_back(a);
    }
    return args;
  }

  std::array<uint8_t, 512> memory_{};
  FakeDaemon daemon_;
};

TEST_F(KvctlTool, WriteReadBackComputeAndCheck) {
  ToolRun run = RunKvctl(Args({"write", "--addr", "10", "--data", "c0ffee"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");
  run = RunKvctl(Args({"read", "--addr", "9", "--bytes", "5"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "00c0ffee00\n");
  run = RunKvctl(Args({"compute", "--data", "07"}));
  EXPECT_EQ(run.out, "0x80000007\n");
  run = RunKvctl(Args({"check"}));
  EXPECT_EQ(run.out, "ok\n");
  run = RunKvctl(Args({"query", "serial"}));
  EXPECT_EQ(run.out, "0b000000 11\n");
  run = RunKvctl(Args({"op", "26", "--out", "2"}));
  EXPECT_EQ(run.out, "1a00\n");
}

TEST_F(KvctlTool, JsonOutput) {
  ToolRun run = RunKvctl(Args({"compute", "--data", "07", "--json"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "{\"result\":0,\"op\":4,\"serial\":900000,\"model\":3,\"kind\":16,"
            "\"output\":\"07000080\",\"value\":2147483655}\n");
  run = RunKvctl({"check", "--serial", "5", "--model", "3", "--socket", daemon_.path(), "--json"});
  EXPECT_EQ(run.status, kvctl::kExitNoKey);
  EXPECT_NE(run.out.find("\"result\":20022,"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"error\":\"no key with serial 5 and model 3"), std::string::npos);
}

TEST_F(KvctlTool, JsonEvenForABadCommandLine) {
  const ToolRun run = RunKvctl(Args({"write", "--addr", "0", "--data", "00g1", "--json"}));
  EXPECT_EQ(run.status, kvctl::kExitUsage);
  EXPECT_EQ(run.out,
            "{\"result\":-2,\"error\":\"--data: 'g' at position 3 is not a hex digit\"}\n");
}

TEST_F(KvctlTool, StatusOfALivingAndOfAMissingDaemon) {
  ToolRun run = RunKvctl({"status", "--socket", daemon_.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out.rfind("ziravudoz answers on " + std::string(daemon_.path()) + " (socket mode ", 0),
      0u)
      << run.out;
  run = RunKvctl({"status", "--socket", daemon_.path(), "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"result\":0,"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"round_trip_us\":"), std::string::npos) << run.out;
  EXPECT_EQ(daemon_.Requests().back()[0], 99);

  run = RunKvctl({"status", "--socket", "/nonexistent/sock", "--json"});
  EXPECT_EQ(run.status, kvctl::kExitNoDaemon);
  EXPECT_NE(run.out.find("\"result\":-3,\"socket\":\"/nonexistent/sock\",\"mode\":null"),
            std::string::npos)
      << run.out;
}

TEST(KvctlToolStatus, AnAnswerOtherThanMinusOneIsNoDaemonOfOurs) {
  FakeDaemon daemon([](const Body& request) {
    fake::Answer answer;
    answer.body = request;  // echoes kind 99 instead of answering -1
    return answer;
  });
  const ToolRun run = RunKvctl({"status", "--socket", daemon.path()});
  EXPECT_EQ(run.status, kvctl::kExitBadReply) << run.err;
}

TEST_F(KvctlTool, EachFailureHasItsExitStatusAndMessage) {
  ToolRun run = RunKvctl({"check", "--serial", "5", "--model", "3", "--socket", daemon_.path()});
  EXPECT_EQ(run.status, kvctl::kExitNoKey);
  EXPECT_NE(run.err.find("[20022]"), std::string::npos) << run.err;

  run = RunKvctl({"check", "--serial", "900000", "--model", "3", "--socket", "/nonexistent/sock"});
  EXPECT_EQ(run.status, kvctl::kExitNoDaemon);
  EXPECT_NE(run.err.find("not running"), std::string::npos) << run.err;

  run = RunKvctl(Args({"check", "--key-file", "/nonexistent/key"}));
  EXPECT_EQ(run.status, kvctl::kExitKeyFile);
  EXPECT_NE(run.err.find("/nonexistent/key"), std::string::npos) << run.err;

  run = RunKvctl(Args({"read", "--bytes", "0"}));
  EXPECT_EQ(run.status, kvctl::kExitUsage);
  EXPECT_TRUE(run.out.empty());
}

TEST(KvctlToolTimeout, SilentDaemon) {
  FakeDaemon daemon([](const Body&) {
    fake::Answer answer;
    answer.send = false;
    return answer;
  });
  const ToolRun run = RunKvctl(
      {"check", "--serial", "1", "--model", "1", "--socket", daemon.path(), "--timeout", "100"});
  EXPECT_EQ(run.status, kvctl::kExitTimeout);
  EXPECT_NE(run.err.find("timeout"), std::string::npos) << run.err;
}

TEST_F(KvctlTool, EncipheredWithAKeyFile) {
  char dir[] = "/tmp/kvctlkey_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/envelope.key";
  {
    std::ofstream file(path);
    file << kvctl::ToHex(fake::kFakeDaemonKey.data(), 16) << "\n";
  }
  ToolRun run = RunKvctl(Args({"write", "--addr", "0", "--data", "abcd", "--key-file", path}));
  EXPECT_EQ(run.status, 0) << run.err;
  run = RunKvctl(Args({"read", "--addr", "0", "--bytes", "2", "--key-file", path, "--json"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"kind\":17,\"output\":\"abcd\""), std::string::npos) << run.out;
  for (const Body& body : daemon_.Requests()) EXPECT_EQ(body[0], 17);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace korvelin
