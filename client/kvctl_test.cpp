// kvctl as a program: its output and exit status against a fake daemon.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/kvctl_args.h"
#include "client/kvctl_diagnosis.h"
#include "client/run_program.h"
#include "korvelin_config.h"
#include "testing/fake_daemon.h"

namespace korvelin {
namespace {

using fake::AnswerLikeTheDaemon;
using fake::Body;
using fake::FakeDaemon;

using tools::ToolRun;

// The same runner as in the status tests: the built kvctl binary as argv[0], run as its own
// process.
ToolRun RunKvctl(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(KORVELIN_BINARY_DIR) + "/bin/kvctl");
  return tools::RunProgram(std::move(args));
}

// A key with 256 bytes of memory behind the fake daemon.
class KvctlTool : public ::testing::Test {
 protected:
  // Only serial 900000 with model 3 succeeds; any other key gets 1. Operation 1 succeeds with no
  // output. Operation 2 copies VokBytes out of memory_ from VokAddr, and operation 3 copies Data
  // in. Operation 4 returns Data[0] with 0x80 in the fourth byte. Any other operation returns its
  // own code in the first byte, so op 26 with --out 2 prints 1a00.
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

  // The serial, model and socket options go after the subcommand's own arguments.
  std::vector<std::string> Args(std::vector<std::string> args) {
    for (const char* a : {"--serial", "900000", "--model", "3", "--socket", daemon_.path()}) {
      args.push_back(a);
    }
    return args;
  }

  // memory_ is declared before daemon_, so it is initialized before any request can reach the
  // lambda. It starts zeroed.
  std::array<uint8_t, 512> memory_{};
  FakeDaemon daemon_;
};

TEST_F(KvctlTool, WriteReadBackComputeAndCheck) {
  ToolRun run = RunKvctl(Args({"write", "--addr", "10", "--data", "c0ffee"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");
  // Reading from 9 with 5 bytes takes the zero bytes on both sides of the c0ffee written at 10,
  // giving 00c0ffee00.
  run = RunKvctl(Args({"read", "--addr", "9", "--bytes", "5"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "00c0ffee00\n");
  run = RunKvctl(Args({"compute", "--data", "07"}));
  // The four output bytes 07 00 00 80 read as a little-endian number give 0x80000007.
  EXPECT_EQ(run.out, "0x80000007\n");
  run = RunKvctl(Args({"check"}));
  EXPECT_EQ(run.out, "ok\n");
  run = RunKvctl(Args({"query", "serial"}));
  // query serial prints "0b000000 11", which shows it is sent as operation 11 and the fake echoes
  // that code.
  EXPECT_EQ(run.out, "0b000000 11\n");
  run = RunKvctl(Args({"op", "26", "--out", "2"}));
  EXPECT_EQ(run.out, "1a00\n");
}

TEST_F(KvctlTool, JsonOutput) {
  ToolRun run = RunKvctl(Args({"compute", "--data", "07", "--json"}));
  EXPECT_EQ(run.status, 0);
  // value is the same four bytes as an unsigned number: 0x80000007 is 2147483655. Kind 16 is the
  // plain request.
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
  // Even a command-line error yields JSON on standard output, with result -2. The position is
  // counted from 1, so the g in "00g1" is at position 3.
  EXPECT_EQ(run.out,
            "{\"result\":-2,\"error\":\"--data: 'g' at position 3 is not a hex digit\"}\n");
}

// This fixture has no status server, so status goes through the ping. The last request's first
// byte, 99, is the ping's kind.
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

  // A missing socket still gives JSON, with result -3 and a null mode.
  run = RunKvctl({"status", "--socket", "/nonexistent/sock", "--json"});
  EXPECT_EQ(run.status, kvctl::kExitNoDaemon);
  EXPECT_NE(run.out.find("\"result\":-3,\"socket\":\"/nonexistent/sock\",\"mode\":null"),
            std::string::npos)
      << run.out;
}

TEST(KvctlToolStatus, AnAnswerOtherThanMinusOneIsNoDaemonOfOurs) {
  FakeDaemon daemon([](const Body& request) {
    fake::Answer answer;
    // Only an answer of -1 is taken as the daemon's reply to the ping.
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
  EXPECT_EQ(run.err,
            "kvctl: envelope key file /nonexistent/key: no such file; make one with 'kvctl "
            "keyfile new --group korvelin --key-file /nonexistent/key' (as root) [-8]\n");

  // With --bytes 0 the command line is rejected before anything is printed on standard output.
  run = RunKvctl(Args({"read", "--bytes", "0"}));
  EXPECT_EQ(run.status, kvctl::kExitUsage);
  EXPECT_TRUE(run.out.empty());
}

TEST(KvctlToolTimeout, SilentDaemon) {
  FakeDaemon daemon([](const Body&) {
    fake::Answer answer;
    // The fake never replies, so kvctl waits out --timeout 100 and names that figure in its
    // message.
    answer.send = false;
    return answer;
  });
  const ToolRun run = RunKvctl(
      {"check", "--serial", "1", "--model", "1", "--socket", daemon.path(), "--timeout", "100"});
  EXPECT_EQ(run.status, kvctl::kExitTimeout);
  EXPECT_EQ(run.err,
            "kvctl: no reply from the daemon within the timeout of 100 ms (--timeout MS waits "
            "longer) [-4]\n");
}

// A scratch directory, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the X's in place, and the result becomes the directory's name.
    char pattern[] = "/tmp/kvctl_XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// The next step after "not running": systemd's where it runs, the start by
// hand with the output kept elsewhere.
std::string StartHint(bool systemd_runs) {
  // This must match kvctl's wording character for character, because the tests compare all of
  // standard error.
  if (systemd_runs) {
    return "; start it with 'systemctl start ziravudoz' (its messages: 'journalctl -u "
           "ziravudoz')";
  }
  return std::string(
             "; systemd does not run this machine, so start the daemon by hand as root: '") +
         KORVELIN_DAEMON_PATH +
         " >>/var/log/ziravudoz.log 2>&1' (it writes its messages to its standard output)";
}

// A socket that nobody is bound to any more, as a daemon that was killed
// leaves it.
void MakeStaleSocket(const std::string& path) {
  // Binding creates the socket file, and closing the descriptor leaves the file behind with nobody
  // bound to it. The ASSERTs return only from this function.
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST(KvctlToolNoDaemon, SaysWhatIsAtTheSocketPathAndHowToStartTheDaemon) {
  Scratch scratch;
  const std::string hint = StartHint(kvctl::SystemdRuns()) + " [-3]\n";
  const std::string file = scratch.Path("file");
  std::ofstream(file) << "x";
  const std::string stale = scratch.Path("stale");
  MakeStaleSocket(stale);
  // The same message is expected from check and from status. A regular file gets no start hint,
  // only a question about --socket.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {scratch.Path("none"),
       "the key service daemon is not running: no socket at " + scratch.Path("none") + hint},
      {file, file + " is a regular file, not the daemon's socket (is --socket right?) [-3]\n"},
      {stale, "the key service daemon is not running: nobody is bound to the socket " + stale +
                  " (left behind by a daemon that ended)" + hint},
  };
  for (const auto& [path, message] : cases) {
    for (const char* subcommand : {"check", "status"}) {
      std::vector<std::string> args = {subcommand, "--socket", path};
      if (std::string(subcommand) == "check") {
        for (const char* a : {"--serial", "1", "--model", "1"}) args.push_back(a);
      }
      const ToolRun run = RunKvctl(args);
      EXPECT_EQ(run.status, kvctl::kExitNoDaemon) << subcommand;
      EXPECT_EQ(run.err, "kvctl: " + message) << subcommand;
    }
  }
}

TEST(KvctlToolNoDaemon, AdvisesSystemdOnlyWhereItRuns) {
  Scratch scratch;
  const std::string none = scratch.Path("none");
  const std::string stale = scratch.Path("stale");
  MakeStaleSocket(stale);
  // systemd_runs is forced both ways, so both wordings are checked whatever the host runs.
  for (const bool systemd_runs : {true, false}) {
    SCOPED_TRACE(systemd_runs ? "with systemd" : "without systemd");
    EXPECT_EQ(
        kvctl::NotRunningText(none, false, systemd_runs),
        "the key service daemon is not running: no socket at " + none + StartHint(systemd_runs));
    EXPECT_EQ(kvctl::NotRunningText(stale, false, systemd_runs),
              "the key service daemon is not running: nobody is bound to the socket " + stale +
                  " (left behind by a daemon that ended)" + StartHint(systemd_runs));
  }
  // Spelled out once: the manual start names the installed daemon and keeps
  // its output, and never sends the administrator to systemctl.
  const std::string manual = kvctl::NotRunningText(none, false, false);
  EXPECT_NE(manual.find(std::string("as root: '") + KORVELIN_DAEMON_PATH +
                        " >>/var/log/ziravudoz.log 2>&1'"),
            std::string::npos)
      << manual;
  EXPECT_EQ(manual.find("systemctl"), std::string::npos) << manual;
}

TEST(KvctlToolNoDaemon, SystemdRunsWhereItsRuntimeDirectoryIs) {
  Scratch scratch;
  const std::string marker = scratch.Path("system");
  // Only a directory at the marker path counts: nothing there and a regular file both give false.
  EXPECT_FALSE(kvctl::SystemdRuns(marker.c_str())) << "nothing there";
  std::ofstream(marker) << "x";
  EXPECT_FALSE(kvctl::SystemdRuns(marker.c_str())) << "a file";
  ASSERT_EQ(unlink(marker.c_str()), 0);
  ASSERT_EQ(mkdir(marker.c_str(), 0755), 0);
  EXPECT_TRUE(kvctl::SystemdRuns(marker.c_str())) << "a directory";
}

TEST(KvctlToolUsbAccess, SaysWhichGroupTheKeysNeedAndHowToJoinIt) {
  struct Case {
    const char* name;
    kvctl::UsbAccess access;
    std::string text;
  };
  // The fields in order are user, group_exists, member and in_process. Each case adds one more
  // condition, and the advice moves from "no such group" to "join it", then "log in again", then
  // "check the udev rule".
  const std::vector<Case> cases = {
      {"no group",
       {"alice", false, false, false},
       "1 key cannot be opened by user alice: the udev rule opens the keys' device nodes to the "
       "group korvelin, and there is no such group here (the package ziravudoz makes both); run "
       "kvctl as root"},
      {"not a member",
       {"alice", true, false, false},
       "1 key cannot be opened by user alice: that needs the group korvelin; as root: 'usermod "
       "-aG korvelin alice', then log in again (or run kvctl as root)"},
      {"joined after logging in",
       {"alice", true, true, false},
       "1 key cannot be opened by user alice: alice is in the group korvelin, but this login "
       "began before joining it; log in again"},
      {"member with the group",
       {"alice", true, true, true},
       "1 key cannot be opened by user alice, although it has the group korvelin: is the udev "
       "rule in place? (as root, 'udevadm trigger --subsystem-match=usb --action=change' "
       "applies it to keys already attached)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kvctl::UsbAccessText(c.access, "1 key cannot be opened"), c.text) << c.name;
  }
}

TEST(KvctlToolUsbAccess, KnowsTheCallingUser) {
  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  const kvctl::UsbAccess access = kvctl::CurrentUsbAccess();
  EXPECT_EQ(access.user, user->pw_name);
  const group* korvelin = getgrnam("korvelin");
  EXPECT_EQ(access.group_exists, korvelin != nullptr);
  // When the group is this process's effective group, the user must count both as a member and as
  // holding it in this process.
  if (korvelin != nullptr && korvelin->gr_gid == getegid()) {
    EXPECT_TRUE(access.member && access.in_process);
  }
}

// KORVELIN_DAEMON names the socket when --socket does not, stream or
// datagram; messages about it name the variable.
TEST(KvctlToolSocket, TheEnvironmentNamesTheSocketAndTheOptionOverridesIt) {
  const auto answer = [](const Body& request) {
    return AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 0; });
  };
  FakeDaemon stream(answer, fake::Endpoint::kStream);
  FakeDaemon datagram(answer, fake::Endpoint::kDatagram);
  Scratch scratch;
  const std::string file = scratch.Path("file");
  std::ofstream(file) << "x";
  const std::string none = scratch.Path("none");
  // The path is KORVELIN_SOCKET_PATH_MAX plus 1 bytes. The expected message gives 108 against a
  // limit of 107.
  const std::string too_long = "/" + std::string(KORVELIN_SOCKET_PATH_MAX, 's');
  const std::string named = " (named by KORVELIN_DAEMON)";
  struct Case {
    const char* name;
    std::string environment;
    std::vector<std::string> args;
    int status;
    std::string out_part;  // found in the output when not empty
    std::string err;       // the whole of standard error
  };
  const std::vector<std::string> check = {"check", "--serial", "1", "--model", "1"};
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const Case cases[] = {
      {"stream socket from the environment", stream.path(), check, 0, "ok\n", ""},
      {"--socket overrides it", stream.path(), with(check, {"--socket", datagram.path()}), 0,
       "ok\n", ""},
      {"status over the stream",
       stream.path(),
       {"status", "--json"},
       0,
       "\"endpoint\":\"stream\"}",
       ""},
      {"status over the datagram socket",
       stream.path(),
       {"status", "--json", "--socket", datagram.path()},
       0,
       "\"endpoint\":\"datagram\"}",
       ""},
      {"nothing there", none, check, kvctl::kExitNoDaemon, "",
       "kvctl: the key service daemon is not running: no socket at " + none + named +
           StartHint(kvctl::SystemdRuns()) + " [-3]\n"},
      {"not a socket", file, check, kvctl::kExitNoDaemon, "",
       "kvctl: " + file + named +
           " is a regular file, not the daemon's socket (is KORVELIN_DAEMON right?) [-3]\n"},
      {"too long", too_long, check, kvctl::kExitUsage, "",
       "kvctl: KORVELIN_DAEMON: the path has 108 bytes; a socket address holds at most 107\n"},
  };
  // The variable is saved and restored afterwards, because the test changes its own environment
  // and each kvctl run reads the variable from the environment it inherits.
  const char* saved = getenv(KORVELIN_DAEMON_ENV);
  const std::string restore = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the variable before running kvctl. An explicit --socket takes precedence over
    // it, and messages about a path from the variable name the variable.
    ASSERT_EQ(setenv(KORVELIN_DAEMON_ENV, c.environment.c_str(), 1), 0);
    const ToolRun run = RunKvctl(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.out_part.empty()) {
      EXPECT_NE(run.out.find(c.out_part), std::string::npos) << run.out;
    }
    EXPECT_EQ(run.err, c.err);
  }
  if (saved != nullptr) {
    setenv(KORVELIN_DAEMON_ENV, restore.c_str(), 1);
  } else {
    unsetenv(KORVELIN_DAEMON_ENV);
  }
  // check and status over the stream, check over the datagram socket and its status.
  EXPECT_EQ(stream.Requests().size(), 2u);
  EXPECT_EQ(datagram.Requests().size(), 2u);
}

TEST(KvctlToolKeyFile, NamesTheCause) {
  Scratch scratch;
  const std::string bad = scratch.Path("bad.key");
  std::ofstream(bad) << "0011\n";
  const ToolRun run =
      RunKvctl({"check", "--serial", "1", "--model", "1", "--key-file", bad, "--socket", "/none"});
  EXPECT_EQ(run.status, kvctl::kExitKeyFile);
  EXPECT_EQ(run.err, "kvctl: envelope key file " + bad +
                         ": bad contents: not 32 hex digits and an optional line end [-8]\n");
  // Root reads any file, so the refused read is shown through the text
  // itself.
  EXPECT_EQ(kvctl::KeyFileText("/etc/korvelin/envelope.key", EACCES),
            "envelope key file /etc/korvelin/envelope.key: permission denied; run as root or "
            "join the group korvelin");
}

TEST(KvctlToolKeyFile, NewMakesAKeyFileWithItsGroupAndLeavesAnExistingOneAlone) {
  Scratch scratch;
  // The parent directory does not exist yet, so keyfile new has to create it.
  const std::string path = scratch.Path("etc/envelope.key");  // its directory is made too
  const group* any = getgrgid(getegid());
  ASSERT_NE(any, nullptr);
  const std::string name = any->gr_name;
  // With --group the file gets mode 0640 and that group, and it stays owned by the effective user.
  ToolRun run = RunKvctl({"keyfile", "new", "--group", name, "--key-file", path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "wrote a new envelope key to " + path + " (mode 0640, group " + name + ")\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, any->gr_gid);
  EXPECT_EQ(st.st_uid, geteuid());
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The library accepts it as a key file.
  korvelin_client* client = nullptr;
  // The library has to accept what keyfile new wrote as a valid key file.
  ASSERT_EQ(korvelin_open(&client, nullptr), KORVELIN_OK);
  EXPECT_EQ(korvelin_set_envelope_key_file(client, path.c_str()), KORVELIN_OK);
  korvelin_close(client);

  // A second run refuses an existing file and leaves its contents unchanged, as the comparison
  // below checks.
  run = RunKvctl({"keyfile", "new", "--key-file", path});
  EXPECT_EQ(run.status, kvctl::kExitKeyFile);
  EXPECT_EQ(run.err, "kvctl: envelope key file " + path +
                         " exists; remove it first to replace the key (every client then "
                         "needs the new one)\n");
  std::ifstream again(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
            text);

  // Without a group only its owner may read it.
  const std::string own = scratch.Path("own.key");
  ASSERT_EQ(RunKvctl({"keyfile", "new", "--key-file", own}).status, 0);
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An unknown group is a usage error, reported before anything is written.
  run = RunKvctl(
      {"keyfile", "new", "--group", "no-such-group-here", "--key-file", scratch.Path("x.key")});
  EXPECT_EQ(run.status, kvctl::kExitUsage);
  EXPECT_EQ(run.err, "kvctl: --group: no group 'no-such-group-here'\n");
}

TEST_F(KvctlTool, EncipheredWithAKeyFile) {
  char dir[] = "/tmp/kvctlkey_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/envelope.key";
  {
    std::ofstream file(path);
    // The fake daemon's key is written as 32 hex digits and a line end, which is the format the
    // key file check wants.
    file << kvctl::ToHex(fake::kFakeDaemonKey.data(), 16) << "\n";
  }
  ToolRun run = RunKvctl(Args({"write", "--addr", "0", "--data", "abcd", "--key-file", path}));
  EXPECT_EQ(run.status, 0) << run.err;
  run = RunKvctl(Args({"read", "--addr", "0", "--bytes", "2", "--key-file", path, "--json"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"kind\":17,\"output\":\"abcd\""), std::string::npos) << run.out;
  // Every request to the fake was enciphered, since each one has kind 17.
  for (const Body& body : daemon_.Requests()) EXPECT_EQ(body[0], 17);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace korvelin
