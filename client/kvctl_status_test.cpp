// kvctl's words for the causes of a 20022, and its status and keys
// subcommands, against a fake daemon with a fake status socket beside it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/kvctl_args.h"
#include "client/run_program.h"
#include "testing/fake_daemon.h"
#include "testing/fake_status_server.h"

namespace korvelin {
namespace {

using fake::FailureEntry;
using tools::ToolRun;

// Puts the built kvctl binary first as argv[0] and runs it as a separate process, so its exit
// status and both output streams can be checked.
ToolRun RunKvctl(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(KORVELIN_BINARY_DIR) + "/bin/kvctl");
  return tools::RunProgram(std::move(args));
}

// Every operation fails: the daemon's status socket tells why.
class KvctlCause : public ::testing::Test {
 protected:
  // The fake answers every key operation with 1, so each request fails and kvctl turns to the
  // status socket for the cause. status_ is built from daemon_.status_path(), so the status server
  // sits beside the request socket.
  KvctlCause()
      : daemon_([](const fake::Body& request) {
          return fake::AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 1; });
        }),
        status_(daemon_.status_path()) {}

  // Only the socket is added here; each case names its own serial and model.
  std::vector<std::string> Args(std::vector<std::string> args) {
    args.push_back("--socket");
    args.push_back(daemon_.path());
    return args;
  }

  // daemon_ must be declared before status_, because status_'s initializer reads
  // daemon_.status_path().
  fake::FakeDaemon daemon_;
  fake::FakeStatusServer status_;
};

TEST_F(KvctlCause, EachCauseWithItsNextStepAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int op;
    uint32_t serial;
    int model;
    std::string cause;
    std::string daemon_text;
    std::string says;
    int status;
  };
  // Builds the requester's name the same way kvctl's UserName phrases it: "user NAME" when there
  // is a passwd entry, else "uid N".
  const passwd* me_entry = getpwuid(geteuid());
  const std::string me = me_entry != nullptr ? "user " + std::string(me_entry->pw_name)
                                             : "uid " + std::to_string(geteuid());
  // Each case pairs the command line with the failure entry the daemon would log for it
  // (operation, serial, model, cause and daemon text), plus a fragment expected on standard error
  // and the exit status. For example, write carries operation 3 and query label carries operation
  // 20. In the wrong-model case, the attached key 900000 has model 3, so kvctl adds "wrong
  // --model?".
  const std::vector<Case> cases = {
      {{"write", "--serial", "900000", "--model", "3", "--addr", "16", "--data", "00"},
       3,
       900000,
       3,
       "denied",
       "the daemon's access policy refuses this user this operation on this key: rule "
       "/etc/korvelin/access.d/10 a.conf:3 decides",
       "kvctl: access policy /etc/korvelin/access.d/10 a.conf:3 refuses " + me +
           " write on key 900000 (model 3) [20022]\n",
       18},
      {{"op", "99", "--serial", "900000", "--model", "3"},
       99,
       900000,
       3,
       "denied",
       "the daemon's access policy refuses this user this operation on this key: no rule allows "
       "it",
       "kvctl: access policy refuses " + me +
           " operation 99 on key 900000 (model 3): no rule allows it [20022]\n",
       18},
      {{"check", "--serial", "900001", "--model", "3"},
       1,
       900001,
       3,
       "no-key",
       "no key",
       "no key 900001 (model 3) attached; attached: 900000 (model 3) [20022]\n",
       10},
      {{"check", "--serial", "900000", "--model", "2"},
       1,
       900000,
       2,
       "no-key",
       "no key",
       "no key 900000 (model 2) attached; attached: 900000 (model 3): wrong --model? [20022]\n",
       10},
      {{"read", "--serial", "900000", "--model", "3", "--addr", "0", "--bytes", "4"},
       2,
       900000,
       3,
       "refused",
       "refused",
       "key 900000 (model 3) is attached but refused the operation: wrong password? [20022]\n",
       12},
      {{"query", "label", "--serial", "900000", "--model", "3"},
       20,
       900000,
       3,
       "refused",
       "refused",
       "key 900000 (model 3) is attached but refused the operation: does this key allow "
       "operation 20? [20022]\n",
       12},
      {{"check", "--serial", "900000", "--model", "3"},
       1,
       900000,
       3,
       "open-failed",
       "not opened",
       "the daemon could not open key 900000 (model 3): permissions of its USB device node; is "
       "the udev rule in place? [20022]\n",
       11},
      {{"check", "--serial", "900000", "--model", "3"},
       1,
       900000,
       3,
       "link-failed",
       "the link failed at the reply",
       "the link failed (the link failed at the reply)",
       13},
      {{"check", "--serial", "900000", "--model", "3"},
       1,
       900000,
       3,
       "key-file-refused",
       "the daemon's key file is refused",
       "the daemon refuses its own envelope key file: it must exist as a regular file of mode "
       "0600 or 0640, owned by root or the daemon's user; the daemon's output says more [20022]\n",
       15},
      {{"check", "--serial", "900000", "--model", "3"},
       1,
       900000,
       3,
       "usb-unavailable",
       "USB cannot be listed",
       "the daemon cannot list USB; its output says why [20022]\n",
       16},
      {{"op", "2", "--serial", "900000", "--model", "3", "--bytes", "250"},
       2,
       900000,
       3,
       "checks-refused",
       "bad range",
       "the daemon's checks refused operation 2 on key 900000 (model 3) before any key ran it",
       17},
      {{"check", "--serial", "900000", "--model", "3"},
       1,
       900000,
       3,
       "cause-of-tomorrow",
       "a reason kvctl does not know",
       "a reason kvctl does not know (cause-of-tomorrow) [20022]",
       1},
  };
  // Each case replaces the whole status document before kvctl runs. The entry's uid is set to this
  // process's uid so that it counts as the caller's own failure.
  for (const Case& c : cases) {
    FailureEntry f;
    f.uid = getuid();
    f.op = c.op;
    f.serial = c.serial;
    f.model = c.model;
    f.cause = c.cause;
    f.text = c.daemon_text;
    status_.set_document(fake::StatusDocumentWith({f}));
    const ToolRun run = RunKvctl(Args(c.args));
    EXPECT_EQ(run.status, c.status) << c.cause << ": " << run.err;
    // Only a fragment is checked. The expected text for an unknown cause shows that kvctl falls
    // back to the daemon's text with the cause in parentheses.
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.cause << ": " << run.err;
  }
}

TEST_F(KvctlCause, EncipheredUnderAnotherKeyFileAndJson) {
  char dir[] = "/tmp/kvctlkey_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/other.key";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before kvctl reads it. Its 32 digits differ from the fake daemon's key.
  std::ofstream(path) << std::string(32, '7') << "\n";
  FailureEntry f;
  f.uid = getuid();
  // Kind 17 with no identified key describes an enciphered request that the daemon could not
  // decipher.
  f.kind = 17;
  f.identified = false;
  f.cause = "envelope-failed";
  f.text = "the enciphered request could not be deciphered";
  status_.set_document(fake::StatusDocumentWith({f}));
  ToolRun run =
      RunKvctl(Args({"check", "--serial", "900000", "--model", "3", "--key-file", path, "--json"}));
  EXPECT_EQ(run.status, 14) << run.err;
  EXPECT_NE(run.err.find("the daemon could not decipher the request: the key file " + path +
                         " differs from the daemon's [20022]"),
            std::string::npos)
      << run.err;
  // With --json, the cause name and the explanation also appear on standard output.
  EXPECT_NE(run.out.find(",\"cause\":\"envelope-failed\",\"error\":\"the daemon could not"),
            std::string::npos)
      << run.out;
  // The key file is removed before the plain run, which does not use it.
  unlink(path.c_str());
  rmdir(dir);

  // The same failure sent plain does not match the enciphered entry.
  run = RunKvctl(Args({"check", "--serial", "900000", "--model", "3"}));
  // Without an enciphered entry that matches, kvctl gives its plain no-key exit status.
  EXPECT_EQ(run.status, kvctl::kExitNoKey) << run.err;
}

// No status server here, so the message is the library's own no-key text.
TEST(KvctlCauseWithoutStatusSocket, AsBefore) {
  fake::FakeDaemon daemon([](const fake::Body& request) {
    return fake::AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 1; });
  });
  const ToolRun run =
      RunKvctl({"check", "--serial", "5", "--model", "3", "--socket", daemon.path()});
  EXPECT_EQ(run.status, kvctl::kExitNoKey);
  EXPECT_NE(run.err.find("no key with serial 5 and model 3"), std::string::npos) << run.err;
}

TEST_F(KvctlCause, StatusAsATableAndAsItIs) {
  FailureEntry f;
  // The half second is dropped when printed, so the failure row shows 09:10:50.
  f.time_unix = 1765617050.5;
  f.uid = 1000;
  f.serial = 900001;
  f.op = 8;
  f.stage = 3;
  f.cause = "no-key";
  f.text = "no key 900001 (model 3) attached";
  const std::string document = fake::StatusDocumentWith({f});
  status_.set_document(document);
  ToolRun run = RunKvctl(Args({"status"}));
  EXPECT_EQ(run.status, 0) << run.err;
  // Each expected fragment is searched for separately. The daemon, key, silent-key, request and
  // queue figures come from StatusDocumentWith's defaults.
  for (const std::string& line : {
           std::string("ziravudoz 0.1.0, pid 4321, user korvelin (uid 995), started 2025-12-13 "
                       "09:10:00 UTC\n"),
           std::string("keys (found by the last probe: 1):\n"),
           std::string("  serial  model  generation  bus  address\n"
                       "  900000  3      newer       1    2\n"),
           std::string("keys passed over (they did not answer the identity request):\n"
                       "  bus  address  asked again after\n"
                       "  1    3        2025-12-13 09:11:04 UTC\n"),
           std::string("  16    20022   3\n"),
           std::string("queue: 0 waiting, 2 dropped, 1 throttled, 0 unread and blocked, 0 not run "
                       "(reply undeliverable)\n"),
           std::string("recent failures of your requests, newest last:\n"),
           std::string("  2025-12-13 09:10:50 UTC  1000  16    900001  3      8   3      "
                       "no-key: no key 900001 (model 3) attached\n"),
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\nin:\n" << run.out;
  }
  run = RunKvctl(Args({"status", "--json"}));
  EXPECT_EQ(run.status, 0) << run.err;
  // --json prints the document exactly as served, plus the newline that kvctl adds.
  EXPECT_EQ(run.out, document + "\n");
}

TEST_F(KvctlCause, StatusFallsBackToThePingWithoutAStatusSocket) {
  // A separate daemon with no status server beside it. Its first four bytes, set to -1, are the
  // ping answer kvctl accepts.
  fake::FakeDaemon daemon([](const fake::Body& request) {
    fake::Answer answer;
    answer.body = request;
    answer.body[0] = answer.body[1] = answer.body[2] = answer.body[3] = 0xFF;  // -1
    return answer;
  });
  ToolRun run = RunKvctl({"status", "--socket", daemon.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("ziravudoz answers on ", 0), 0u) << run.out;
  // A status socket that hangs is said so, then the ping answers.
  status_.set_silent(true);
  run = RunKvctl(Args({"status", "--timeout", "300"}));
  EXPECT_NE(run.err.find("status socket " + daemon_.status_path() + ": no reply"),
            std::string::npos)
      << run.err;
}

// Two keys supplied as raw JSON. The text form zero-pads bus and address, and the --json form is
// rebuilt by kvctl in its own field order.
TEST_F(KvctlCause, KeysAsTheDaemonSeesThem) {
  status_.set_document(fake::StatusDocumentWith(
      {}, R"([{"serial":900000,"model":3,"generation":"newer","bus":1,"address":2},)"
          R"({"serial":812345,"model":2,"generation":"older","bus":1,"address":5}])"));
  ToolRun run = RunKvctl(Args({"keys"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "serial 900000  model 3  newer  bus 001 address 002\n"
            "serial 812345  model 2  older  bus 001 address 005\n");
  run = RunKvctl(Args({"keys", "--json"}));
  EXPECT_EQ(run.out,
            "{\"result\":0,\"probe\":1,\"keys\":[{\"serial\":900000,\"model\":3,\"generation\":"
            "\"newer\",\"bus\":1,\"address\":2},{\"serial\":812345,\"model\":2,\"generation\":"
            "\"older\",\"bus\":1,\"address\":5}]}\n");

  // A negative probe with no keys makes kvctl keys fail with the system exit status.
  status_.set_document(R"({"probe":-3,"keys":[]})");
  run = RunKvctl(Args({"keys"}));
  EXPECT_EQ(run.status, kvctl::kExitSystem);
  EXPECT_NE(run.err.find("the daemon cannot list USB"), std::string::npos) << run.err;

  // There is no socket beside a nonexistent path, so kvctl reports no daemon and suggests --usb.
  run = RunKvctl({"keys", "--socket", "/nonexistent/u.daemon"});
  EXPECT_EQ(run.status, kvctl::kExitNoDaemon);
  EXPECT_NE(run.err.find("'kvctl keys --usb' reads USB directly"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace korvelin
