// End to end: the client library and kvctl through the real daemon and the
// emulated keys of korvelin-keysim. Runs only inside `run.sh`, which starts
// it isolated with two keys (newer: serial 900000 model 3; older: serial
// 871000 model 2), a control socket and a transfer trace, and with a fresh
// envelope key file in place. The program starts the daemon itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/envelope_codec.h"
#include "client/korvelin.h"
#include "client/kvctl_args.h"
#include "client/kvctl_cause.h"
#include "client/run_program.h"
#include "client/transport.h"
#include "key/protocol/envelope.h"
#include "key/wire.h"
#include "korvelin_config.h"
#include "sim/key_functions.h"

extern char** environ;

namespace korvelin {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kSocket[] = KORVELIN_DEFAULT_SOCKET;
constexpr korvelin_key kNewer = {900000, 3, 0, 0};
constexpr korvelin_key kOlder = {871000, 2, 0, 0};
const std::string kBin = std::string(KORVELIN_BINARY_DIR) + "/bin/";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// ---------------------------------------------------------------------------
// Processes.

using tools::RunProgram;
using tools::ToolRun;

ToolRun Kvctl(std::vector<std::string> args) {
  args.insert(args.begin(), kBin + "kvctl");
  return RunProgram(std::move(args));
}

std::vector<std::string> KeyArgs(const korvelin_key& key) {
  return {"--serial", std::to_string(key.serial), "--model", std::to_string(key.model)};
}

// Processes of this namespace running the daemon binary.
std::vector<pid_t> DaemonPids() {
  std::vector<pid_t> pids;
  const std::string daemon = kBin + "ziravudoz";
  char real_daemon[4096] = {};
  if (realpath(daemon.c_str(), real_daemon) == nullptr) return pids;
  for (pid_t pid = 2; pid < 4096; ++pid) {
    char exe[4096] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::strcmp(exe, real_daemon) == 0) pids.push_back(pid);
  }
  return pids;
}

bool WaitUntil(const std::function<bool()>& done, milliseconds limit) {
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

bool SocketExists() {
  struct stat st {};
  return stat(kSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

// The daemon detaches and keeps its standard output, so it writes to a log
// file rather than to a pipe that a reader would wait on forever.
void StartDaemon() {
  const std::string daemon = kBin + "ziravudoz";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/run/ziravudoz-e2e.log",
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {const_cast<char*>(daemon.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(WaitUntil(SocketExists, milliseconds(5000))) << "daemon socket never appeared";
}

// Ends the daemon that this program started: SIGKILL to its process, as the
// daemon has no orderly stop, then removes the socket file it leaves.
void StopDaemon() {
  for (pid_t pid : DaemonPids()) kill(pid, SIGKILL);
  ASSERT_TRUE(WaitUntil([] { return DaemonPids().empty(); }, milliseconds(5000)));
  unlink(kSocket);
}

class DaemonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_FALSE(Env("KORVELIN_E2E_TRACE").empty()) << "run through client/e2e/run.sh";
    StartDaemon();
  }
  void TearDown() override { StopDaemon(); }
};

// ---------------------------------------------------------------------------
// keysim's control socket and trace.

std::string Control(const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = Env("KORVELIN_E2E_CONTROL");
  std::memcpy(address.sun_path, path.c_str(), path.size());
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char ch;
      while (read(fd, &ch, 1) == 1 && ch != '\n') reply += ch;
    }
  }
  close(fd);
  return reply;
}

// Whether the daemon tells the causes of its failures on a status socket;
// without one, kvctl and the library report a 20022 as before.
bool TellsCauses() {
  struct stat st {};
  return stat(KORVELIN_STATUS_SOCKET, &st) == 0 && S_ISSOCK(st.st_mode);
}

// kvctl's exit status for a 20022 of this cause.
int NoKeyStatus(int cause_status) {
  return TellsCauses() ? cause_status : kvctl::kExitNoKey;
}

// Lines that the trace gained since the mark was taken.
class TraceMark {
 public:
  TraceMark() : offset_(Size()) {}
  std::vector<std::string> NewLines() const {
    std::ifstream trace(Env("KORVELIN_E2E_TRACE"));
    trace.seekg(static_cast<std::streamoff>(offset_));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(trace, line)) lines.push_back(line);
    return lines;
  }

 private:
  static std::size_t Size() {
    struct stat st {};
    return stat(Env("KORVELIN_E2E_TRACE").c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
  std::size_t offset_;
};

// The setup packet of a trace line ("<serial> <in|out> <setup> <data> <outcome>").
std::string SetupOf(const std::string& line) {
  std::istringstream fields(line);
  std::string serial, direction, setup;
  fields >> serial >> direction >> setup;
  return setup;
}

// Vendor transfers carry the masked link; identity requests are standard
// GET_DESCRIPTOR requests (bmRequestType 0x80, bRequest 6).
bool IsLinkTransfer(const std::string& line) {
  const std::string setup = SetupOf(line);
  return setup.rfind("40", 0) == 0 || setup.rfind("c0", 0) == 0;
}
bool IsIdentityRequest(const std::string& line) {
  return SetupOf(line).rfind("8006", 0) == 0;
}

// ---------------------------------------------------------------------------
// Library calls in both request kinds.

enum class Kind { kPlain, kEnciphered };

class Client {
 public:
  explicit Client(Kind kind) {
    EXPECT_EQ(korvelin_open(&client_, nullptr), KORVELIN_OK);
    // Null: the daemon's default key file.
    if (kind == Kind::kEnciphered) {
      EXPECT_EQ(korvelin_set_envelope_key_file(client_, nullptr), KORVELIN_OK);
    }
  }
  ~Client() { korvelin_close(client_); }
  korvelin_client* get() const { return client_; }

 private:
  korvelin_client* client_ = nullptr;
};

class BothKinds : public ::testing::TestWithParam<Kind> {
 protected:
  BothKinds() : client_(GetParam()) {}
  korvelin_client* c() { return client_.get(); }
  // Data that differs between the kinds, so a read-back cannot pass on what
  // the other kind wrote.
  uint8_t Tag() const { return GetParam() == Kind::kPlain ? 0x10 : 0x70; }
  Client client_;
};

TEST_P(BothKinds, CheckAnswersOnBothKeys) {
  EXPECT_EQ(korvelin_check(c(), &kNewer), KORVELIN_OK);
  EXPECT_EQ(korvelin_check(c(), &kOlder), KORVELIN_OK);
}

TEST_P(BothKinds, WriteThenReadBack) {
  for (const korvelin_key& key : {kNewer, kOlder}) {
    SCOPED_TRACE(key.serial);
    std::array<uint8_t, 12> data;
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(Tag() + 3 * i);
    ASSERT_EQ(korvelin_write(c(), &key, 20, data.data(), data.size()), KORVELIN_OK);
    std::array<uint8_t, 14> back{};
    ASSERT_EQ(korvelin_read(c(), &key, 19, back.data(), back.size()), KORVELIN_OK);
    EXPECT_EQ(0, std::memcmp(back.data() + 1, data.data(), data.size()));
  }
}

TEST_P(BothKinds, UpperWindowOnNewerKeysOnly) {
  const std::array<uint8_t, 3> data = {Tag(), 0xA5, 0x5A};
  ASSERT_EQ(korvelin_write_upper(c(), &kNewer, 31000, data.data(), data.size()), KORVELIN_OK);
  std::array<uint8_t, 3> back{};
  ASSERT_EQ(korvelin_read_upper(c(), &kNewer, 31000, back.data(), back.size()), KORVELIN_OK);
  EXPECT_EQ(back, data);
  // Operations 13 and 14 are refused for keys up to serial 871438, by the
  // library before anything is sent.
  EXPECT_EQ(korvelin_write_upper(c(), &kOlder, 0, data.data(), 1), KORVELIN_E_ARGUMENT);
  EXPECT_EQ(korvelin_read_upper(c(), &kOlder, 0, back.data(), 1), KORVELIN_E_ARGUMENT);
}

TEST_P(BothKinds, TheLibraryRefusesWhatTheDaemonRefuses) {
  // Each range sent as it is (korvelin_run checks nothing): the daemon
  // answers 20022 exactly where the library's check finds a problem, and
  // the convenience calls then give KORVELIN_E_ARGUMENT instead. Writes are
  // only tried where they are refused, so no cell changes.
  struct Case {
    uint8_t op;
    korvelin_key key;
    uint16_t addr;
    uint16_t bytes;
  };
  for (const Case& t :
       {Case{2, kNewer, 190, 10}, Case{2, kNewer, 199, 2}, Case{2, kOlder, 0, 200},
        Case{3, kNewer, 199, 2}, Case{3, kNewer, 247, 2}, Case{3, kNewer, 250, 7},
        Case{3, kOlder, 250, 2}, Case{13, kNewer, 31743, 1}, Case{13, kNewer, 31743, 2},
        Case{13, kOlder, 0, 1}, Case{14, kNewer, 31740, 5}, Case{14, kOlder, 0, 1}}) {
    SCOPED_TRACE(std::to_string(t.op) + " key " + std::to_string(t.key.serial) + " at " +
                 std::to_string(t.addr) + " for " + std::to_string(t.bytes));
    const bool refused = korvelin_request_problem(t.op, t.key.serial, t.key.model, t.addr, t.bytes,
                                                  nullptr, 0) != KORVELIN_OK;
    const bool write = t.op == 3 || t.op == 14;
    ASSERT_TRUE(!write || refused) << "a write that would change the key";
    korvelin_request raw{};
    raw.op_code = t.op;
    raw.serial = t.key.serial;
    raw.model = t.key.model;
    raw.addr = t.addr;
    raw.bytes = t.bytes;
    std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output{};
    EXPECT_EQ(korvelin_run(c(), &raw, output.data()), refused ? KORVELIN_NO_KEY : KORVELIN_OK);
    std::vector<uint8_t> buffer(t.bytes);
    const int call = t.op == 2    ? korvelin_read(c(), &t.key, t.addr, buffer.data(), t.bytes)
                     : t.op == 13 ? korvelin_read_upper(c(), &t.key, t.addr, buffer.data(), t.bytes)
                     : t.op == 3
                         ? korvelin_write(c(), &t.key, t.addr, buffer.data(), t.bytes)
                         : korvelin_write_upper(c(), &t.key, t.addr, buffer.data(), t.bytes);
    EXPECT_EQ(call, refused ? KORVELIN_E_ARGUMENT : KORVELIN_OK);
  }
}

TEST_P(BothKinds, ComputeGivesTheKeysDigest) {
  for (const korvelin_key& key : {kNewer, kOlder}) {
    for (std::size_t length : {1u, 17u, 64u}) {
      SCOPED_TRACE(std::to_string(key.serial) + " " + std::to_string(length));
      std::vector<uint8_t> input(length);
      for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<uint8_t>(Tag() ^ (i * 11));
      uint32_t answer = 0;
      ASSERT_EQ(korvelin_compute(c(), &key, input.data(), input.size(), &answer), KORVELIN_OK);
      EXPECT_EQ(answer, sim::KeyDigest(key.serial, key.model, input.data(), input.size()));
    }
  }
}

TEST_P(BothKinds, HostIdentifiedOperations) {
  std::array<uint8_t, 16> data;
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(Tag() + i);
  // 61 stores the 16 bytes as the key's host record, 60 reads it back.
  ASSERT_EQ(korvelin_host_check(c(), &kNewer, data.data()), KORVELIN_OK);
  std::array<uint8_t, 16> record{};
  ASSERT_EQ(korvelin_host_query(c(), &kNewer, record.data()), KORVELIN_OK);
  EXPECT_EQ(record, data);

  const uint8_t echo[2] = {sim::kSubCodeEcho, 0};
  std::array<uint8_t, 5> out{};
  ASSERT_EQ(korvelin_host_call(c(), &kNewer, echo, data.data(), 3, out.data(), out.size()),
            KORVELIN_OK);
  EXPECT_EQ(out, (std::array<uint8_t, 5>{data[0], data[1], data[2], 0, 0}));

  std::array<uint8_t, 4> digest{};
  ASSERT_EQ(korvelin_host_compute(c(), &kNewer, data.data(), digest.data()), KORVELIN_OK);
  const uint32_t expected = sim::KeyDigest(kNewer.serial, 0 ^ 0xA5, data.data(), 16);
  // The daemon turns the key's answer around: most significant byte first.
  EXPECT_EQ(digest, (std::array<uint8_t, 4>{
                        static_cast<uint8_t>(expected >> 24), static_cast<uint8_t>(expected >> 16),
                        static_cast<uint8_t>(expected >> 8), static_cast<uint8_t>(expected)}));
}

TEST_P(BothKinds, GeneralOperationWritesAndQueriesTheLabel) {
  korvelin_request request{};
  request.op_code = 26;  // 8 bytes at 240
  request.serial = kNewer.serial;
  request.model = kNewer.model;
  for (int i = 0; i < 8; ++i) request.data[i] = static_cast<uint8_t>(Tag() + 0x41 + i);
  std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output{};
  ASSERT_EQ(korvelin_run(c(), &request, output.data()), KORVELIN_OK);
  for (uint8_t query : {20, 45}) {
    korvelin_request label{};
    label.op_code = query;
    label.serial = kNewer.serial;
    label.model = kNewer.model;
    ASSERT_EQ(korvelin_run(c(), &label, output.data()), KORVELIN_OK);
    EXPECT_EQ(0, std::memcmp(output.data(), request.data, 8)) << int{query};
    EXPECT_EQ(output[8], 0) << "bytes past the answer come back zero";
  }
}

TEST_P(BothKinds, WrongPasswordIsRefusedAndChangesNothing) {
  const std::array<uint8_t, 2> before = {Tag(), 0x01};
  ASSERT_EQ(korvelin_write(c(), &kNewer, 60, before.data(), before.size()), KORVELIN_OK);
  korvelin_key wrong = kNewer;
  wrong.password = 0x1234;
  // A key does not acknowledge writes, so a refused write looks like a
  // success to the daemon; the memory shows that it was refused.
  const std::array<uint8_t, 2> after = {0xEE, 0xEE};
  EXPECT_EQ(korvelin_write(c(), &wrong, 60, after.data(), after.size()), KORVELIN_OK);
  std::array<uint8_t, 2> back{};
  ASSERT_EQ(korvelin_read(c(), &kNewer, 60, back.data(), back.size()), KORVELIN_OK);
  EXPECT_EQ(back, before);
  // A read with the wrong password goes unanswered by the key.
  EXPECT_EQ(korvelin_read(c(), &wrong, 60, back.data(), back.size()), KORVELIN_NO_KEY);
  std::array<uint8_t, 16> data{};
  EXPECT_EQ(korvelin_host_check(c(), &wrong, data.data()), KORVELIN_NO_KEY);
  korvelin_key wrong_host = kNewer;
  wrong_host.host_id = 9;
  EXPECT_EQ(korvelin_host_check(c(), &wrong_host, data.data()), KORVELIN_NO_KEY);
}

TEST_P(BothKinds, AbsentKeyOrWrongModel) {
  korvelin_key absent = kNewer;
  absent.serial = 123456;
  EXPECT_EQ(korvelin_check(c(), &absent), KORVELIN_NO_KEY);
  korvelin_key other_model = kNewer;
  other_model.model = 4;
  EXPECT_EQ(korvelin_check(c(), &other_model), KORVELIN_NO_KEY);
}

TEST_P(BothKinds, EightThreadsShareOneClient) {
  constexpr int kThreads = 8, kRounds = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const korvelin_key& key = t % 2 ? kOlder : kNewer;
      const uint16_t addr = static_cast<uint16_t>(100 + 4 * t);
      for (int r = 0; r < kRounds; ++r) {
        const std::array<uint8_t, 4> data = {Tag(), static_cast<uint8_t>(t),
                                             static_cast<uint8_t>(r), 0x99};
        std::array<uint8_t, 4> back{};
        if (korvelin_write(c(), &key, addr, data.data(), data.size()) != KORVELIN_OK ||
            korvelin_read(c(), &key, addr, back.data(), back.size()) != KORVELIN_OK ||
            back != data) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(E2E, BothKinds, ::testing::Values(Kind::kPlain, Kind::kEnciphered),
                         [](const auto& info) {
                           return info.param == Kind::kPlain ? "Plain" : "Enciphered";
                         });

// ---------------------------------------------------------------------------
// The enciphered kind's refusals, with hand-made datagrams: each is answered
// 20022 with the block unchanged, and no operation reaches a key (the trace
// shows only the probe's identity requests).

using Body = std::array<uint8_t, kDatagramSize>;

Body SealedRequest(const uint8_t* key, const uint8_t* nonce, uint8_t op_code) {
  korvelin_request request{};
  request.op_code = op_code;
  request.serial = kNewer.serial;
  request.model = kNewer.model;
  std::array<uint8_t, kRecordSize> record;
  client::BuildInRecord(request, record.data());
  Body body{};
  StoreLe32(body.data(), 17);
  EXPECT_EQ(SealRequestBlock(key, nonce, record.data(), body.data() + 4), 0);
  return body;
}

struct Exchange {
  int transport = -100;
  Body reply{};
};

Exchange Send(const Body& body) {
  Exchange e;
  e.transport = client::Exchange(kSocket, body.data(), body.size(), e.reply.data(), 10000);
  return e;
}

class EnvelopeRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client::LoadKeyFile(KORVELIN_ENVELOPE_KEY_FILE, key_.data()), KORVELIN_OK);
    for (std::size_t i = 0; i < nonce_.size(); ++i) nonce_[i] = static_cast<uint8_t>(0x21 + i);
  }

  // Sends `body`, expects 20022 with the block unchanged and no link traffic.
  void ExpectRefusedWithoutKeyTraffic(const Body& body) {
    const TraceMark mark;
    const Exchange e = Send(body);
    ASSERT_EQ(e.transport, KORVELIN_OK);
    EXPECT_EQ(static_cast<int32_t>(LoadLe32(e.reply.data())), KORVELIN_NO_KEY);
    EXPECT_TRUE(std::equal(body.begin() + 4, body.end(), e.reply.begin() + 4));
    const auto lines = mark.NewLines();
    EXPECT_FALSE(lines.empty()) << "the probe leaves identity requests in the trace";
    for (const std::string& line : lines) {
      EXPECT_TRUE(IsIdentityRequest(line)) << line;
    }
  }

  std::array<uint8_t, 16> key_{};
  std::array<uint8_t, 12> nonce_{};
};

TEST_F(EnvelopeRefusals, AProperRequestDoesReachTheKey) {
  // The control case: without it, an empty trace would pass the others.
  const TraceMark mark;
  const Exchange e = Send(SealedRequest(key_.data(), nonce_.data(), 1));
  ASSERT_EQ(e.transport, KORVELIN_OK);
  EXPECT_EQ(LoadLe32(e.reply.data()), 0u);
  int link = 0;
  for (const std::string& line : mark.NewLines()) link += IsLinkTransfer(line);
  EXPECT_GT(link, 0);
}

TEST_F(EnvelopeRefusals, RequestUnderAnotherKey) {
  auto other = key_;
  other[7] ^= 0x01;
  ExpectRefusedWithoutKeyTraffic(SealedRequest(other.data(), nonce_.data(), 1));
}

TEST_F(EnvelopeRefusals, FlippedBitInNonceCipherTextOrTag) {
  const Body good = SealedRequest(key_.data(), nonce_.data(), 3);
  // Block offsets: nonce 0..11, sealed record 12..299, tag 300..315.
  for (std::size_t offset : {0u, 11u, 12u, 14u, 150u, 299u, 300u, 315u}) {
    SCOPED_TRACE(offset);
    Body body = good;
    body[4 + offset] ^= offset == 0 ? 0x01 : 0x40;
    ExpectRefusedWithoutKeyTraffic(body);
  }
}

TEST_F(EnvelopeRefusals, NonceWithBitSeven) {
  // Sealed correctly under K with the marked nonce: only the nonce rule
  // refuses it.
  auto marked = nonce_;
  marked[0] |= 0x80;
  korvelin_request request{};
  request.op_code = 1;
  request.serial = kNewer.serial;
  request.model = kNewer.model;
  std::array<uint8_t, kRecordSize> record;
  client::BuildInRecord(request, record.data());
  Body body{};
  StoreLe32(body.data(), 17);
  std::memcpy(body.data() + 4, marked.data(), 12);
  ASSERT_EQ(GcmSeal(key_.data(), marked.data(), nullptr, 0, record.data(), record.size(),
                    body.data() + 4 + 12, body.data() + 4 + 300, 16),
            0);
  ExpectRefusedWithoutKeyTraffic(body);
}

TEST_F(EnvelopeRefusals, NoKeyFile) {
  const std::string moved = std::string(KORVELIN_ENVELOPE_KEY_FILE) + ".away";
  ASSERT_EQ(rename(KORVELIN_ENVELOPE_KEY_FILE, moved.c_str()), 0);
  ExpectRefusedWithoutKeyTraffic(SealedRequest(key_.data(), nonce_.data(), 1));
  // A client reading the key file reports the missing file itself.
  Client client(Kind::kPlain);
  EXPECT_EQ(korvelin_set_envelope_key_file(client.get(), nullptr), KORVELIN_E_KEY_FILE);
  ASSERT_EQ(rename(moved.c_str(), KORVELIN_ENVELOPE_KEY_FILE), 0);
  // The daemon reads the file for every request: back in place, it serves.
  EXPECT_EQ(LoadLe32(Send(SealedRequest(key_.data(), nonce_.data(), 1)).reply.data()), 0u);
}

// ---------------------------------------------------------------------------
// The enciphered kind carries no seed: the daemon starts the masking
// generator at 0. For the key with serial number 900000 and model 3 that makes
// the opening frame the link's worked example, so its two blocks are known;
// any other start draws other fillers, markers and rotation key.

// "<serial> <data>" of the vendor OUT link blocks among `lines`, in order.
std::vector<std::string> LinkOutBlocks(const std::vector<std::string>& lines) {
  std::vector<std::string> blocks;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string serial, direction, setup, data;
    fields >> serial >> direction >> setup >> data;
    if (setup == "4000000000000800") blocks.push_back(serial + " " + data);
  }
  return blocks;
}

TEST(EncipheredKind, OpeningFrameStartsTheGeneratorAtZero) {
  Client client(Kind::kEnciphered);
  const TraceMark mark;
  ASSERT_EQ(korvelin_check(client.get(), &kNewer), KORVELIN_OK);
  const std::vector<std::string> lines = mark.NewLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(IsIdentityRequest(lines.front())) << "the probe comes first: " << lines.front();
  const std::vector<std::string> out = LinkOutBlocks(lines);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "900000 066c6bdf874623c5");
  EXPECT_EQ(out[1], "900000 150d68ce55f0a9f3");
}

// ---------------------------------------------------------------------------
// Timeouts and a daemon that is not there.

TEST(Failures, TimeoutWhileTheKeyDoesNotAnswer) {
  // The key stays silent on its next IN transfers; each costs the daemon
  // its one-second transfer timeout.
  ASSERT_EQ(Control("stall 900000 2 in").rfind("ok", 0), 0u);
  Client client(Kind::kPlain);
  ASSERT_EQ(korvelin_set_timeout(client.get(), 300), KORVELIN_OK);
  const auto start = steady_clock::now();
  EXPECT_EQ(korvelin_check(client.get(), &kNewer), KORVELIN_E_TIMEOUT);
  EXPECT_LT(steady_clock::now() - start, milliseconds(900));

  const ToolRun run = Kvctl([] {
    auto args = KeyArgs(kNewer);
    args.insert(args.begin(), "check");
    args.insert(args.end(), {"--timeout", "300"});
    return args;
  }());
  EXPECT_EQ(run.status, kvctl::kExitTimeout) << run.err;

  // Once the stalls are used up, the key answers again.
  ASSERT_EQ(korvelin_set_timeout(client.get(), 10000), KORVELIN_OK);
  EXPECT_TRUE(WaitUntil([&] { return korvelin_check(client.get(), &kNewer) == KORVELIN_OK; },
                        milliseconds(8000)));
}

TEST(Failures, DaemonNotRunning) {
  StopDaemon();
  Client client(Kind::kPlain);
  const auto start = steady_clock::now();
  EXPECT_EQ(korvelin_check(client.get(), &kNewer), KORVELIN_E_NO_DAEMON);
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  auto args = KeyArgs(kNewer);
  args.insert(args.begin(), "check");
  EXPECT_EQ(Kvctl(args).status, kvctl::kExitNoDaemon);
  StartDaemon();
  EXPECT_EQ(korvelin_check(client.get(), &kNewer), KORVELIN_OK);
}

// ---------------------------------------------------------------------------
// Clients in network and mount namespaces of their own with a private /tmp,
// as in a container that shares only /var/run/korvelin with the host: no
// datagram reply reaches them, so they get their answers over the stream
// socket, which kvctl and the library choose by themselves when it is there.

ToolRun Contained(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/unshare", "-n", "-m", "sh", "-c",
                             "mount -t tmpfs tmpfs /tmp && exec \"$@\"", "contained"});
  return RunProgram(std::move(argv));
}

TEST(Contained, KvctlAndALibraryProgramCheckWriteAndReadBack) {
  auto kvctl = [](std::vector<std::string> args, const korvelin_key& key) {
    args.insert(args.begin(), kBin + "kvctl");
    for (auto& a : KeyArgs(key)) args.push_back(a);
    return Contained(std::move(args));
  };
  ToolRun run = kvctl({"check"}, kNewer);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");
  run = kvctl({"write", "--addr", "70", "--data", "5eed01"}, kNewer);
  EXPECT_EQ(run.status, 0) << run.err;
  run = kvctl({"read", "--addr", "70", "--bytes", "3"}, kNewer);
  EXPECT_EQ(run.out, "5eed01\n") << run.err;

  run = Contained({std::string(KORVELIN_BINARY_DIR) + "/tests/client_e2e_contained", "871000", "2",
                   "74", "c0ffee42"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "read back c0ffee42\n") << run.err;

  // Both writes reached the keys, as seen from here.
  Client client(Kind::kPlain);
  std::array<uint8_t, 3> newer{};
  ASSERT_EQ(korvelin_read(client.get(), &kNewer, 70, newer.data(), newer.size()), KORVELIN_OK);
  EXPECT_EQ(newer, (std::array<uint8_t, 3>{0x5e, 0xed, 0x01}));
  std::array<uint8_t, 4> older{};
  ASSERT_EQ(korvelin_read(client.get(), &kOlder, 74, older.data(), older.size()), KORVELIN_OK);
  EXPECT_EQ(older, (std::array<uint8_t, 4>{0xc0, 0xff, 0xee, 0x42}));

  // The control: named explicitly from in there, the datagram socket gets
  // no answer, so the answers above came over the stream.
  run = kvctl({"check", "--socket", kSocket, "--timeout", "1000"}, kNewer);
  EXPECT_EQ(run.status, kvctl::kExitTimeout) << run.err;
}

// ---------------------------------------------------------------------------
// kvctl and the demo session.

class KvctlE2E : public ::testing::TestWithParam<Kind> {
 protected:
  ToolRun K(std::vector<std::string> args, const korvelin_key& key = kNewer) {
    for (auto& a : KeyArgs(key)) args.push_back(a);
    if (GetParam() == Kind::kEnciphered) args.push_back("--enciphered");
    return Kvctl(args);
  }
};

TEST_P(KvctlE2E, Subcommands) {
  const std::string data = GetParam() == Kind::kPlain ? "0a0b0c" : "7a7b7c";
  EXPECT_EQ(K({"check"}).out, "ok\n");
  EXPECT_EQ(K({"write", "--addr", "30", "--data", data}).status, 0);
  EXPECT_EQ(K({"read", "--addr", "30", "--bytes", "3"}).out, data + "\n");
  EXPECT_EQ(K({"write", "--upper", "--addr", "5", "--data", data}).status, 0);
  EXPECT_EQ(K({"read", "--upper", "--addr", "5", "--bytes", "3"}).out, data + "\n");
  const uint8_t input[] = {1, 2, 3};
  char expected[16];
  std::snprintf(expected, sizeof expected, "0x%08x\n",
                sim::KeyDigest(kNewer.serial, kNewer.model, input, 3));
  EXPECT_EQ(K({"compute", "--data", "010203"}).out, expected);
  // The raw answer, then the number it makes.
  EXPECT_EQ(K({"query", "serial"}).out, "a0bb0d00 900000\n");  // 900000 little-endian
  EXPECT_EQ(K({"query", "model"}).out, "03 3\n");
  EXPECT_EQ(K({"op", "26", "--data", "4142434445464748"}).status, 0);
  EXPECT_EQ(K({"query", "label"}).out, "4142434445464748\n");
  EXPECT_EQ(K({"op", "20", "--out", "8"}).out, "4142434445464748\n");
  const std::string record = GetParam() == Kind::kPlain ? "00112233445566778899aabbccddeeff"
                                                        : "ffeeddccbbaa99887766554433221100";
  EXPECT_EQ(K({"host-check", "--data", record}).out, "ok\n");
  EXPECT_EQ(K({"host-query"}).out, record + "\n");
  EXPECT_EQ(K({"host-call", "--subcode", "0100", "--data", data, "--out", "3"}).out, data + "\n");
  std::vector<uint8_t> record_bytes;
  ASSERT_TRUE(kvctl::ParseHex(record, &record_bytes));
  const uint32_t digest = sim::KeyDigest(kNewer.serial, 0xA5, record_bytes.data(), 16);
  std::snprintf(expected, sizeof expected, "%08x\n", digest);
  EXPECT_EQ(K({"host-compute", "--data", record}).out, expected);
  const ToolRun json = K({"read", "--addr", "30", "--bytes", "3", "--json"});
  const std::string kind = GetParam() == Kind::kPlain ? "16" : "17";
  EXPECT_EQ(json.out, "{\"result\":0,\"op\":2,\"serial\":900000,\"model\":3,\"kind\":" + kind +
                          ",\"output\":\"" + data + "\"}\n");
}

TEST_P(KvctlE2E, FailuresAndTheirExitStatuses) {
  korvelin_key absent = kNewer;
  absent.serial = 123456;
  ToolRun run = K({"check"}, absent);
  EXPECT_EQ(run.status, NoKeyStatus(kvctl::kExitCauseNoKey));
  EXPECT_NE(run.err.find("[20022]"), std::string::npos) << run.err;
  run = K({"read", "--addr", "30", "--bytes", "1", "--password", "9"});
  EXPECT_EQ(run.status, NoKeyStatus(kvctl::kExitCauseRefused));
  // Beyond 200: the daemon would refuse it like an absent key, so kvctl
  // refuses it first and says why.
  run = K({"read", "--addr", "199", "--bytes", "2"});
  EXPECT_EQ(run.status, kvctl::kExitUsage);
  EXPECT_NE(run.err.find("must not exceed 200"), std::string::npos) << run.err;
  run = K({"read", "--bytes", "x"});
  EXPECT_EQ(run.status, kvctl::kExitUsage);
  run = K({"check", "--socket", "/run/no-daemon-here"});
  EXPECT_EQ(run.status, kvctl::kExitNoDaemon);
}

// The causes of a 20022 as the daemon tells them, through kvctl (words and
// exit status) and through the library.
TEST_P(KvctlE2E, CausesWithTheirNextStep) {
  if (!TellsCauses()) GTEST_SKIP() << "the daemon has no status socket";
  struct Case {
    std::vector<std::string> args;
    korvelin_key key;
    int status;
    std::string says;
  };
  korvelin_key absent = kNewer;
  absent.serial = 900001;
  korvelin_key other_model = kNewer;
  other_model.model = 4;
  const std::vector<Case> cases = {
      {{"check"}, absent, kvctl::kExitCauseNoKey, "no key 900001 (model 3) attached; attached: "},
      {{"check"}, other_model, kvctl::kExitCauseNoKey, "attached: "},
      {{"read", "--addr", "0", "--bytes", "4", "--password", "1234"},
       kNewer,
       kvctl::kExitCauseRefused,
       "key 900000 (model 3) is attached but refused the operation: wrong password? [20022]"},
      // kvctl read refuses a range past the memory itself; op sends it as given.
      {{"op", "2", "--addr", "190", "--bytes", "20"},
       kNewer,
       kvctl::kExitCauseChecksRefused,
       "the daemon's checks refused operation 2 on key 900000 (model 3)"},
  };
  for (const Case& c : cases) {
    const ToolRun run = K(c.args, c.key);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // Every attached key is named, and a serial attached under another model
  // is pointed out.
  const ToolRun wrong_model = K({"check"}, other_model);
  EXPECT_NE(wrong_model.err.find("900000 (model 3)"), std::string::npos) << wrong_model.err;
  EXPECT_NE(wrong_model.err.find("871000 (model 2)"), std::string::npos) << wrong_model.err;
  EXPECT_NE(wrong_model.err.find("wrong --model?"), std::string::npos) << wrong_model.err;

  // A key that cannot be opened.
  ASSERT_EQ(Control("open-fail 900000 on").rfind("ok", 0), 0u);
  const ToolRun closed = K({"check"});
  ASSERT_EQ(Control("open-fail 900000 off").rfind("ok", 0), 0u);
  EXPECT_EQ(closed.status, kvctl::kExitCauseOpenFailed) << closed.err;
  EXPECT_NE(closed.err.find("is the udev rule in place?"), std::string::npos) << closed.err;

  // The library hands the same cause to a program.
  Client client(GetParam());
  korvelin_key wrong = kNewer;
  wrong.password = 1234;
  uint8_t out[4];
  ASSERT_EQ(korvelin_read(client.get(), &wrong, 0, out, sizeof out), KORVELIN_NO_KEY);
  korvelin_cause cause;
  ASSERT_EQ(korvelin_last_cause(client.get(), &cause), KORVELIN_OK);
  EXPECT_STREQ(cause.cause, "refused");
  EXPECT_NE(std::string(cause.text).find("wrong password"), std::string::npos) << cause.text;
}

TEST(KvctlCauses, RequestUnderAnotherKeyFile) {
  if (!TellsCauses()) GTEST_SKIP() << "the daemon has no status socket";
  char dir[] = "/tmp/kv-other-key.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string other = std::string(dir) + "/other.key";
  std::ofstream(other) << "00112233445566778899aabbccddeeff\n";
  const ToolRun run = Kvctl({"check", "--serial", "900000", "--model", "3", "--key-file", other});
  EXPECT_EQ(run.status, kvctl::kExitCauseEnvelopeFailed) << run.err;
  EXPECT_NE(run.err.find("the daemon could not decipher the request: the key file " + other +
                         " differs from the daemon's"),
            std::string::npos)
      << run.err;
  unlink(other.c_str());
  rmdir(dir);
}

TEST(KvctlStatus, ShowsTheDaemonAndItsKeys) {
  const ToolRun status = Kvctl({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  const ToolRun keys = Kvctl({"keys"});
  if (!TellsCauses()) {
    EXPECT_EQ(status.out.rfind("ziravudoz answers on ", 0), 0u) << status.out;
    EXPECT_EQ(keys.status, kvctl::kExitNoDaemon) << keys.err;
    return;
  }
  EXPECT_EQ(status.out.rfind("ziravudoz ", 0), 0u) << status.out;
  EXPECT_NE(status.out.find("  900000  3      newer"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  871000  2      older"), std::string::npos) << status.out;
  EXPECT_EQ(keys.status, 0) << keys.err;
  EXPECT_NE(keys.out.find("serial 900000  model 3  newer  bus 001 address "), std::string::npos)
      << keys.out;
  EXPECT_NE(keys.out.find("serial 871000  model 2  older  bus 001 address "), std::string::npos)
      << keys.out;
}

INSTANTIATE_TEST_SUITE_P(E2E, KvctlE2E, ::testing::Values(Kind::kPlain, Kind::kEnciphered),
                         [](const auto& info) {
                           return info.param == Kind::kPlain ? "Plain" : "Enciphered";
                         });

TEST(DemoSession, RunsAgainstTheDaemon) {
  const ToolRun run =
      RunProgram({"/bin/bash", std::string(KORVELIN_SOURCE_DIR) + "/scripts/demo-session.sh",
                  "--kvctl", kBin + "kvctl"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("(read back what was written)"), std::string::npos) << run.out;
  // Each command is shown whole, so that it can be copied.
  EXPECT_NE(
      run.out.find("\n$ " + kBin + "kvctl read --addr 16 --bytes 8 --serial 900000 --model 3\n"),
      std::string::npos)
      << run.out;
  const ToolRun enciphered =
      RunProgram({"/bin/bash", std::string(KORVELIN_SOURCE_DIR) + "/scripts/demo-session.sh",
                  "--kvctl", kBin + "kvctl", "--enciphered"});
  EXPECT_EQ(enciphered.status, 0) << enciphered.out << enciphered.err;
  EXPECT_NE(
      enciphered.out.find("\n$ " + kBin + "kvctl check --serial 900000 --model 3 --enciphered\n"),
      std::string::npos)
      << enciphered.out;
}

}  // namespace
}  // namespace korvelin

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new korvelin::DaemonEnvironment);
  return RUN_ALL_TESTS();
}
