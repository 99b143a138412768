// The transport over either of the daemon's sockets: telling them apart by
// connecting, the stream exchange when bytes come and go in pieces, how it
// ends when the daemon cuts a reply short or says nothing, and the socket
// that a client takes when it names none.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "client/korvelin.h"
#include "client/korvelin.hpp"
#include "client/transport.h"
#include "key/protocol/wire_format.h"
#include "key/wire.h"
#include "testing/fake_daemon.h"
#include "testing/fake_status_server.h"

namespace korvelin {
namespace {

// What the kernel never does to 1024 bytes on a Unix socket, done to the
// socket calls of the test's own thread while a test asks for it: each
// call hands over at most `piece` bytes, and the first calls fail with
// EINTR, then EAGAIN (send) or EINTR (recv).
struct Chopping {
  std::size_t piece = 0;  // 0: calls pass through untouched
  int send_failures = 0;
  int recv_failures = 0;
  int sends = 0;  // calls seen while chopping
  int recvs = 0;
};
thread_local Chopping chopping;

bool IsStream(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

}  // namespace
}  // namespace korvelin

extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
  using Next = ssize_t (*)(int, const void*, size_t, int);
  static const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "send"));
  auto& c = korvelin::chopping;
  if (c.piece == 0 || !korvelin::IsStream(fd)) return next(fd, buffer, length, flags);
  ++c.sends;
  if (c.send_failures > 0) {
    errno = c.send_failures-- % 2 == 0 ? EINTR : EAGAIN;
    return -1;
  }
  return next(fd, buffer, std::min(length, c.piece), flags);
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  using Next = ssize_t (*)(int, void*, size_t, int);
  static const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "recv"));
  auto& c = korvelin::chopping;
  if (c.piece == 0 || !korvelin::IsStream(fd)) return next(fd, buffer, length, flags);
  ++c.recvs;
  if (c.recv_failures > 0) {
    --c.recv_failures;
    errno = EINTR;
    return -1;
  }
  return next(fd, buffer, std::min(length, c.piece), flags);
}

namespace korvelin {
namespace {

using client::Endpoint;
using fake::AnswerLikeTheDaemon;
using fake::Body;
using fake::FakeDaemon;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr korvelin_key kKey = {900000, 3, 0, 0};
constexpr int32_t kProbeKind = 99;

// A daemon that answers every request as the dispatcher does, the key
// echoing the request's data into the output area.
FakeDaemon::Handler Echoing() {
  return [](const Body& request) {
    return AnswerLikeTheDaemon(request, [](const KeyParam& p, uint8_t* out) {
      std::memcpy(out, p.Data, kOutputSize);
      return 0;
    });
  };
}

// A scratch directory, removed with what the test left in it.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/kvtransport_XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

  // A socket file that nobody is bound to any more.
  std::string Stale(const char* name, int type) const {
    const std::string path = Path(name);
    const int fd = socket(AF_UNIX, type, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    return path;
  }

  std::string File(const char* name) const {
    std::ofstream(Path(name)) << "not a socket\n";
    return Path(name);
  }

 private:
  std::string dir_;
};

std::array<uint8_t, kDatagramSize> ProbeRequest() {
  std::array<uint8_t, kDatagramSize> request{};
  StoreLe32(request.data(), static_cast<uint32_t>(kProbeKind));
  return request;
}

TEST(Endpoints, TheConnectTellsWhichSocketIsThere) {
  FakeDaemon stream(Echoing(), fake::Endpoint::kStream);
  FakeDaemon datagram(Echoing(), fake::Endpoint::kDatagram);
  ASSERT_TRUE(stream.ok() && datagram.ok());
  Scratch scratch;
  struct Case {
    const char* name;
    std::string path;
    int expected;
    Endpoint endpoint;
  };
  const Case cases[] = {
      {"stream socket", stream.path(), KORVELIN_OK, Endpoint::kStream},
      {"datagram socket", datagram.path(), KORVELIN_OK, Endpoint::kDatagram},
      {"nothing there", scratch.Path("none"), KORVELIN_E_NO_DAEMON, {}},
      {"no such directory", scratch.Path("none/u.stream"), KORVELIN_E_NO_DAEMON, {}},
      {"stream socket left behind",
       scratch.Stale("old.stream", SOCK_STREAM),
       KORVELIN_E_NO_DAEMON,
       {}},
      {"datagram socket left behind",
       scratch.Stale("old.daemon", SOCK_DGRAM),
       KORVELIN_E_NO_DAEMON,
       {}},
      {"regular file", scratch.File("file"), KORVELIN_E_NO_DAEMON, {}},
  };
  const auto request = ProbeRequest();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, kDatagramSize> reply{};
    Endpoint endpoint = c.endpoint == Endpoint::kStream ? Endpoint::kDatagram : Endpoint::kStream;
    const auto start = steady_clock::now();
    EXPECT_EQ(client::Exchange(c.path.c_str(), request.data(), request.size(), reply.data(), 2000,
                               &endpoint),
              c.expected);
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
    if (c.expected != KORVELIN_OK) continue;
    EXPECT_EQ(endpoint, c.endpoint);
    EXPECT_EQ(static_cast<int32_t>(LoadLe32(reply.data())), kResultUnknownKind);
  }
  EXPECT_EQ(stream.Requests().size(), 1u);
  EXPECT_EQ(datagram.Requests().size(), 1u);
}

TEST(StreamExchange, AShortRequestGoesOutPaddedToItsFullSize) {
  FakeDaemon daemon(Echoing(), fake::Endpoint::kStream);
  const uint8_t request[] = {0x63, 0, 0, 0, 0xAB, 0xCD};
  std::array<uint8_t, kDatagramSize> reply{};
  ASSERT_EQ(client::Exchange(daemon.path(), request, sizeof request, reply.data(), 2000),
            KORVELIN_OK);
  ASSERT_EQ(daemon.Requests().size(), 1u);
  Body expected{};
  std::memcpy(expected.data(), request, sizeof request);
  EXPECT_EQ(daemon.Requests()[0], expected);
  EXPECT_EQ(client::Exchange(daemon.path(), request, kDatagramSize + 1, reply.data(), 2000),
            KORVELIN_E_ARGUMENT);
}

// Every operation's bytes arrive whole however the kernel splits them: the
// daemon reads and writes 7 bytes at a time, the library's sends take at
// most 100 bytes, and the first calls are interrupted or find no room.
TEST(StreamExchange, RequestsAndRepliesInPieces) {
  FakeDaemon daemon(Echoing(), fake::Endpoint::kStream);
  daemon.set_piece_size(7);
  korvelin::Client client;
  ASSERT_EQ(client.Open(daemon.path()), KORVELIN_OK);
  ASSERT_EQ(client.SetEnvelopeKey(fake::kFakeDaemonKey), KORVELIN_OK);
  std::array<uint8_t, 200> written;
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i * 13 + 1);

  chopping = {100, 4, 3, 0, 0};
  korvelin_request request{};
  request.op_code = 26;
  request.serial = kKey.serial;
  request.model = kKey.model;
  std::memcpy(request.data, written.data(), written.size());
  Output output{};
  const int result = client.Run(request, &output);
  const Chopping seen = chopping;
  chopping = {};

  ASSERT_EQ(result, KORVELIN_OK) << korvelin_strerror(result);
  EXPECT_EQ(0, std::memcmp(output.data(), written.data(), written.size()));
  ASSERT_EQ(daemon.Requests().size(), 1u);
  EXPECT_EQ(LoadLe32(daemon.Requests()[0].data()), 17u);
  // The pieces really were small: 4 failed sends and 11 of at most 100
  // bytes; 3 interrupted receives and at least 147 of at most 7.
  EXPECT_EQ(seen.send_failures, 0);
  EXPECT_GE(seen.sends, 4 + 11);
  EXPECT_EQ(seen.recv_failures, 0);
  EXPECT_GE(seen.recvs, 3 + 147);
}

TEST(StreamExchange, ARepliesEndIsWaitedForWithinTheTimeout) {
  struct Case {
    const char* name;
    std::function<void(fake::Answer*)> spoil;
    std::size_t piece;
    int expected;
  };
  const Case cases[] = {
      {"cut short", [](fake::Answer* a) { a->length = 548; }, 0, KORVELIN_E_BAD_REPLY},
      {"closed without a word", [](fake::Answer* a) { a->length = 0; }, 0, KORVELIN_E_BAD_REPLY},
      {"silent", [](fake::Answer* a) { a->send = false; }, 0, KORVELIN_E_TIMEOUT},
      // A byte a millisecond: each piece comes in time, the whole does not.
      {"trickling", [](fake::Answer*) {}, 1, KORVELIN_E_TIMEOUT},
      {"in pieces, in time", [](fake::Answer*) {}, 256, KORVELIN_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(
        [&c](const Body& request) {
          auto answer = AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 0; });
          c.spoil(&answer);
          return answer;
        },
        fake::Endpoint::kStream);
    daemon.set_piece_size(c.piece);
    korvelin::Client client;
    ASSERT_EQ(client.Open(daemon.path()), KORVELIN_OK);
    ASSERT_EQ(client.SetTimeout(300), KORVELIN_OK);
    const auto start = steady_clock::now();
    EXPECT_EQ(client.Check(kKey), c.expected);
    const auto elapsed = steady_clock::now() - start;
    if (c.expected == KORVELIN_E_TIMEOUT) {
      EXPECT_GE(elapsed, milliseconds(300));
    }
    EXPECT_LT(elapsed, milliseconds(1000));
  }
}

// Each request has a connection of its own, also when one of them timed
// out: its late reply goes to a connection that is closed.
TEST(StreamExchange, ALateReplyNeverAnswersTheNextRequest) {
  std::atomic<int> count{0};
  FakeDaemon daemon(
      [&count](const Body& request) {
        const int n = count++;
        auto answer = AnswerLikeTheDaemon(request, [n](const KeyParam&, uint8_t* out) {
          out[0] = static_cast<uint8_t>(n);
          return 0;
        });
        if (n == 0) answer.delay = milliseconds(300);
        return answer;
      },
      fake::Endpoint::kStream);
  korvelin::Client client;
  ASSERT_EQ(client.Open(daemon.path()), KORVELIN_OK);
  ASSERT_EQ(client.SetTimeout(100), KORVELIN_OK);
  std::array<uint8_t, 1> out{};
  EXPECT_EQ(client.Read(kKey, 0, out), KORVELIN_E_TIMEOUT);
  ASSERT_EQ(client.SetTimeout(2000), KORVELIN_OK);
  EXPECT_EQ(client.Read(kKey, 0, out), KORVELIN_OK);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(daemon.connections(), 2);
}

TEST(DefaultSocket, TheEnvironmentThenTheStreamSocketThenTheDatagramSocket) {
  Scratch scratch;
  FakeDaemon stream(Echoing(), fake::Endpoint::kStream);
  const std::string stale = scratch.Stale("stale.stream", SOCK_STREAM);
  const std::string file = scratch.File("file.stream");
  const std::string none = scratch.Path("none.stream");
  const char* kDatagram = "/var/run/korvelin/u.daemon";
  const char* kForwarded = "/tmp/k.sock";
  struct Case {
    const char* name;
    const char* from_environment;
    std::string stream_path;
    std::string expected;
  };
  const Case cases[] = {
      {"environment first", kForwarded, stream.path(), kForwarded},
      {"environment, no stream socket", kForwarded, none, kForwarded},
      {"empty environment: stream socket", "", stream.path(), stream.path()},
      {"unset: stream socket", nullptr, stream.path(), stream.path()},
      // What stat() tells, not whether someone listens.
      {"unset: a stream socket left behind", nullptr, stale, stale},
      {"unset: no stream socket", nullptr, none, kDatagram},
      {"unset: a file where the stream socket would be", nullptr, file, kDatagram},
      {"empty environment, no stream socket", "", none, kDatagram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client::ChooseSocket(c.from_environment, c.stream_path.c_str(), kDatagram),
              c.expected);
  }
}

// Restores KORVELIN_DAEMON as it was when the test started.
class DaemonEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* value = getenv(KORVELIN_DAEMON_ENV);
    had_ = value != nullptr;
    if (had_) saved_ = value;
  }
  void TearDown() override {
    if (had_) {
      setenv(KORVELIN_DAEMON_ENV, saved_.c_str(), 1);
    } else {
      unsetenv(KORVELIN_DAEMON_ENV);
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST_F(DaemonEnvironment, NamesTheSocketOfAClientOpenedWithoutOne) {
  FakeDaemon stream(Echoing(), fake::Endpoint::kStream);
  FakeDaemon datagram(Echoing(), fake::Endpoint::kDatagram);
  ASSERT_EQ(setenv(KORVELIN_DAEMON_ENV, stream.path(), 1), 0);

  korvelin::Client from_environment;
  ASSERT_EQ(from_environment.Open(), KORVELIN_OK);
  korvelin::Client named;
  ASSERT_EQ(named.Open(datagram.path()), KORVELIN_OK);
  // The choice is made when the client is opened.
  ASSERT_EQ(setenv(KORVELIN_DAEMON_ENV, "/nowhere/u.stream", 1), 0);
  EXPECT_EQ(from_environment.Check(kKey), KORVELIN_OK);
  EXPECT_EQ(named.Check(kKey), KORVELIN_OK);
  EXPECT_EQ(stream.Requests().size(), 1u);
  EXPECT_EQ(datagram.Requests().size(), 1u);

  korvelin_client* raw = nullptr;
  ASSERT_EQ(
      setenv(KORVELIN_DAEMON_ENV, ("/" + std::string(KORVELIN_SOCKET_PATH_MAX, 's')).c_str(), 1),
      0);
  EXPECT_EQ(korvelin_open(&raw, nullptr), KORVELIN_E_ARGUMENT);
  EXPECT_EQ(raw, nullptr);
}

// The status socket is the one beside the socket that the client uses,
// the stream socket too; a socket elsewhere (one forwarded from another
// machine, say) may have none, and a 20022 then simply has no cause.
TEST_F(DaemonEnvironment, TheCauseOfA20022ComesFromBesideTheStreamSocket) {
  FakeDaemon daemon(
      [](const Body& request) {
        return AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 1; });
      },
      fake::Endpoint::kStream);
  ASSERT_EQ(setenv(KORVELIN_DAEMON_ENV, daemon.path(), 1), 0);
  korvelin::Client client;
  ASSERT_EQ(client.Open(), KORVELIN_OK);

  auto start = steady_clock::now();
  EXPECT_EQ(client.Check(kKey), KORVELIN_NO_KEY);
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  EXPECT_FALSE(client.LastCause().has_value());

  fake::FakeStatusServer status(daemon.status_path());
  fake::FailureEntry failure;
  failure.uid = getuid();
  failure.cause = "no-key";
  failure.text = "no key 900000 (model 3) attached";
  status.set_document(fake::StatusDocumentWith({failure}));
  EXPECT_EQ(client.Check(kKey), KORVELIN_NO_KEY);
  const auto cause = client.LastCause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->cause, "no-key");
}

}  // namespace
}  // namespace korvelin
