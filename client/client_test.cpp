// The client library against a fake daemon that decodes with the daemon's
// own codecs: what each call sends, how replies are matched and checked, the
// failures of the transport, and sharing one client between threads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/korvelin.h"
#include "client/korvelin.hpp"
#include "key/operations/operation_table.h"
#include "key/sync/mutex.h"
#include "korvelin_config.h"
#include "testing/fake_daemon.h"

namespace korvelin {
namespace {

using fake::AnswerLikeTheDaemon;
using fake::Body;
using fake::FakeDaemon;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Each field holds a distinct value, so ExpectKeyFields notices a field that was sent in the wrong
// place or dropped.
constexpr korvelin_key kKey = {900000, 3, 0x11223344, 0x55};

// Only the two modes these tests switch between; the key-file mode is covered by the KeyFile
// tests.
enum class Kind { kPlain, kEnvelope };

// A client on a fake daemon's socket, plain or enciphered.
struct ClientOn {
  // Enciphered clients get the fake daemon's own key, so the daemon can open their requests.
  ClientOn(const char* path, Kind kind) {
    EXPECT_EQ(korvelin_open(&client, path), KORVELIN_OK);
    if (kind == Kind::kEnvelope) {
      EXPECT_EQ(korvelin_set_envelope_key(client, fake::kFakeDaemonKey.data()), KORVELIN_OK);
    }
  }
  // korvelin_close accepts null, so this holds even if the open failed.
  ~ClientOn() { korvelin_close(client); }
  korvelin_client* client = nullptr;
};

// The key as the fake daemon sees it: remembers the last parameters and
// answers each operation with recognisable bytes.
class RecordingKey {
 public:
  // Returns a copy under the lock, because the daemon's thread writes last_ while the test thread
  // reads it.
  KeyParam last() {
    MutexLock lock(&mutex_);
    return last_;
  }
  // Records the parameters, then answers by operation code. Code 1 gives AA 55, code 4 gives 01 02
  // 03 84, and code 61 writes nothing. Every other code fills all 256 bytes counting up from
  // VokAddr, truncated to a byte.
  int Act(const KeyParam& param, uint8_t* out) {
    {
      MutexLock lock(&mutex_);
      last_ = param;
    }
    switch (param.OpCode) {
      case 1:
        out[0] = 0xAA;
        out[1] = 0x55;
        return 0;
      case 4:
        out[0] = 0x01, out[1] = 0x02, out[2] = 0x03, out[3] = 0x84;
        return 0;
      case 61:
        return 0;
      default:
        // With VokAddr 40, out begins 40, 41, 42, so a read's answer shows which address was sent.
        for (int i = 0; i < 256; ++i) out[i] = static_cast<uint8_t>(param.VokAddr + i);
        return 0;
    }
  }

 private:
  Mutex mutex_;
  KeyParam last_ GUARDED_BY(mutex_){};
};

// Every call in both request kinds, over both of the daemon's sockets.
class ConvenienceCalls : public ::testing::TestWithParam<std::tuple<Kind, fake::Endpoint>> {
 protected:
  // Members are built in declaration order: key_, then daemon_, whose handler uses key_, then
  // client_, which needs the daemon's path.
  ConvenienceCalls()
      : daemon_(
            [this](const Body& request) {
              return AnswerLikeTheDaemon(
                  request, [this](const KeyParam& p, uint8_t* out) { return key_.Act(p, out); });
            },
            endpoint()),
        client_(daemon_.path(), kind()) {}

  static Kind kind() { return std::get<0>(GetParam()); }
  static fake::Endpoint endpoint() { return std::get<1>(GetParam()); }

  // Checks the identity fields that RequestFor copies from kKey, as the daemon decoded them.
  void ExpectKeyFields(uint8_t op_code) {
    EXPECT_EQ(key_.last().OpCode, op_code);
    EXPECT_EQ(key_.last().Serial, kKey.serial);
    EXPECT_EQ(key_.last().Model, kKey.model);
    EXPECT_EQ(key_.last().Password, kKey.password);
    EXPECT_EQ(key_.last().HostID, kKey.host_id);
  }

  RecordingKey key_;
  FakeDaemon daemon_;
  ClientOn client_;
};

// korvelin_check sends no password or host id, so only the operation, serial and model are
// compared.
TEST_P(ConvenienceCalls, CheckSendsOperationOne) {
  EXPECT_EQ(korvelin_check(client_.client, &kKey), KORVELIN_OK);
  EXPECT_EQ(key_.last().OpCode, 1);
  EXPECT_EQ(key_.last().Serial, kKey.serial);
  EXPECT_EQ(key_.last().Model, kKey.model);
}

TEST_P(ConvenienceCalls, ReadAndReadUpperReturnTheAnswerBytes) {
  // Operation 2 is korvelin_read and 13 is korvelin_read_upper; both go through Read with the same
  // bounds.
  for (auto [op, read] : {std::pair{2, &korvelin_read}, std::pair{13, &korvelin_read_upper}}) {
    SCOPED_TRACE(op);
    std::array<uint8_t, 6> out{};
    ASSERT_EQ(read(client_.client, &kKey, 40, out.data(), out.size()), KORVELIN_OK);
    ExpectKeyFields(static_cast<uint8_t>(op));
    EXPECT_EQ(key_.last().VokAddr, 40);
    EXPECT_EQ(key_.last().VokBytes, 6);
    // RecordingKey's default answer for address 40, cut to the 6 bytes asked for.
    EXPECT_EQ(out, (std::array<uint8_t, 6>{40, 41, 42, 43, 44, 45}));
  }
}

// 250 + 5 stays within the bound that the Arguments test probes, where 250 + 7 is refused.
TEST_P(ConvenienceCalls, WriteAndWriteUpperSendTheData) {
  const std::array<uint8_t, 5> data = {9, 8, 7, 6, 5};
  for (auto [op, write] : {std::pair{3, &korvelin_write}, std::pair{14, &korvelin_write_upper}}) {
    SCOPED_TRACE(op);
    ASSERT_EQ(write(client_.client, &kKey, 250, data.data(), data.size()), KORVELIN_OK);
    ExpectKeyFields(static_cast<uint8_t>(op));
    EXPECT_EQ(key_.last().VokAddr, 250);
    EXPECT_EQ(key_.last().VokBytes, 5);
    EXPECT_EQ(0, std::memcmp(key_.last().Data, data.data(), data.size()));
    // The byte after the data must be zero, so nothing beyond length is sent.
    EXPECT_EQ(key_.last().Data[5], 0);
  }
}

TEST_P(ConvenienceCalls, ComputeReturnsTheAnswerLittleEndian) {
  const std::array<uint8_t, 3> input = {1, 2, 3};
  uint32_t answer = 0;
  ASSERT_EQ(korvelin_compute(client_.client, &kKey, input.data(), input.size(), &answer),
            KORVELIN_OK);
  ExpectKeyFields(4);
  EXPECT_EQ(key_.last().VokBytes, 3);
  EXPECT_EQ(0, std::memcmp(key_.last().Data, input.data(), input.size()));
  // The answer bytes 01 02 03 84 read little-endian.
  EXPECT_EQ(answer, 0x84030201u);
}

// Host queries are code 60, check 61, call 62 and compute 64. RecordingKey's default fill from
// address 0 gives byte 15 the value 15, and gives the call's 3 answer bytes 0, 1, 2.
TEST_P(ConvenienceCalls, HostIdentifiedOperations) {
  std::array<uint8_t, 16> data;
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0xF0 + i);

  std::array<uint8_t, 16> answer16{};
  ASSERT_EQ(korvelin_host_query(client_.client, &kKey, answer16.data()), KORVELIN_OK);
  ExpectKeyFields(60);
  EXPECT_EQ(answer16[15], 15);

  ASSERT_EQ(korvelin_host_check(client_.client, &kKey, data.data()), KORVELIN_OK);
  ExpectKeyFields(61);
  EXPECT_EQ(0, std::memcmp(key_.last().Data, data.data(), 16));

  const uint8_t subcode[2] = {0x12, 0x34};
  std::array<uint8_t, 3> out{};
  ASSERT_EQ(korvelin_host_call(client_.client, &kKey, subcode, data.data(), 5, out.data(), 3),
            KORVELIN_OK);
  ExpectKeyFields(62);
  // Subcode, lengths 5 and 3, the five input bytes, and then zero, because nothing past in_length
  // is copied.
  const uint8_t expected_head[] = {0x12, 0x34, 5, 3, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0};
  EXPECT_EQ(0, std::memcmp(key_.last().Data, expected_head, sizeof expected_head));
  EXPECT_EQ(out, (std::array<uint8_t, 3>{0, 1, 2}));

  std::array<uint8_t, 4> out4{};
  ASSERT_EQ(korvelin_host_compute(client_.client, &kKey, data.data(), out4.data()), KORVELIN_OK);
  ExpectKeyFields(64);
  EXPECT_EQ(key_.last().VokBytes, 16);
  EXPECT_EQ(0, std::memcmp(key_.last().Data, data.data(), 16));
}

// korvelin_run applies none of the convenience calls' bounds, so values no convenience call would
// send, such as bytes 0xBA98, must arrive unchanged.
TEST_P(ConvenienceCalls, GeneralCallCarriesEveryField) {
  korvelin_request request{};
  request.head[0] = 0xC1;
  request.head[1] = 0xC2;
  request.op_code = 26;
  request.model = 12;
  request.serial = 871440;
  request.addr = 0xFEDC;
  request.bytes = 0xBA98;
  for (int i = 0; i < 256; ++i) request.data[i] = static_cast<uint8_t>(~i);
  request.password = 0xDEADBEEF;
  request.host_id = 0xEE;
  std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output{};
  ASSERT_EQ(korvelin_run(client_.client, &request, output.data()), KORVELIN_OK);
  const KeyParam p = key_.last();
  EXPECT_EQ(p.Head[0], 0xC1);
  EXPECT_EQ(p.Head[1], 0xC2);
  EXPECT_EQ(p.OpCode, 26);
  EXPECT_EQ(p.Model, 12);
  EXPECT_EQ(p.Serial, 871440u);
  EXPECT_EQ(p.VokAddr, 0xFEDC);
  EXPECT_EQ(p.VokBytes, 0xBA98);
  EXPECT_EQ(0, std::memcmp(p.Data, request.data, 256));
  EXPECT_EQ(p.Password, 0xDEADBEEFu);
  EXPECT_EQ(p.HostID, 0xEE);
  // RecordingKey answers VokAddr + i; 0xFEDC + 255 is 0xFFDB, whose low byte 0xDB is what the last
  // output byte holds.
  EXPECT_EQ(output[255], static_cast<uint8_t>(0xFEDC + 255));
}

// A key that returns 1 becomes KORVELIN_NO_KEY for both the convenience call and korvelin_run, and
// the output filled with 0x99 comes back all zeros.
TEST_P(ConvenienceCalls, DaemonResultsPassThroughAndClearTheOutput) {
  std::array<uint8_t, 4> out;
  out.fill(0x99);
  FakeDaemon refusing(
      [](const Body& request) {
        return AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 1; });
      },
      endpoint());
  ClientOn client(refusing.path(), kind());
  EXPECT_EQ(korvelin_read(client.client, &kKey, 0, out.data(), out.size()), KORVELIN_NO_KEY);
  std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output;
  output.fill(0x99);
  korvelin_request request{};
  EXPECT_EQ(korvelin_run(client.client, &request, output.data()), KORVELIN_NO_KEY);
  EXPECT_EQ(output, (std::array<uint8_t, KORVELIN_OUTPUT_SIZE>{}));
}

// Four checks must carry four different seeds or nonces. With the block at offset 4, the plain
// seed is body bytes 12..15 and the nonce is body bytes 4..15. The 0x80 bit of the first nonce
// byte must be clear in every enveloped request.
TEST_P(ConvenienceCalls, EveryRequestHasAFreshSeedOrNonce) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(korvelin_check(client_.client, &kKey), KORVELIN_OK);
  std::set<std::vector<uint8_t>> seen;
  for (const Body& body : daemon_.Requests()) {
    // Plain: the seed at block bytes 8..11. Enciphered: the 12-byte nonce.
    const auto begin = body.begin() + (kind() == Kind::kPlain ? 12 : 4);
    const auto length = kind() == Kind::kPlain ? 4 : 12;
    seen.emplace(begin, begin + length);
    if (kind() == Kind::kEnvelope) {
      EXPECT_EQ(body[4] & 0x80, 0);
    }
  }
  EXPECT_EQ(seen.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    BothKindsBothSockets, ConvenienceCalls,
    ::testing::Combine(::testing::Values(Kind::kPlain, Kind::kEnvelope),
                       ::testing::Values(fake::Endpoint::kDatagram, fake::Endpoint::kStream)),
    [](const auto& info) {
      // Names such as "Plain" or "Enciphered" followed by the endpoint's name.
      return std::string(std::get<0>(info.param) == Kind::kPlain ? "Plain" : "Enciphered") +
             fake::EndpointName(std::get<1>(info.param));
    });

// Replies that must not be taken as an answer to the request.
TEST(ReplyChecks, BrokenRepliesAreRefused) {
  // A way to spoil a genuine answer, and the result the client must return for it.
  struct Case {
    const char* name;
    std::function<void(fake::Answer*)> spoil;
    int expected;
  };
  // 0xFFFFFFFF read as a signed result is -1, which the client reports as KORVELIN_REFUSED. The
  // other cases change the result word, cut the length, or flip one bit inside the block, and each
  // must give KORVELIN_E_BAD_REPLY.
  const Case cases[] = {
      {"unknown kind answered", [](fake::Answer* a) { StoreLe32(a->body.data(), 0xFFFFFFFF); },
       KORVELIN_REFUSED},
      {"result the protocol does not have", [](fake::Answer* a) { a->body[0] = 7; },
       KORVELIN_E_BAD_REPLY},
      {"short reply", [](fake::Answer* a) { a->length = 548; }, KORVELIN_E_BAD_REPLY},
      {"request image changed", [](fake::Answer* a) { a->body[4 + 20] ^= 1; },
       KORVELIN_E_BAD_REPLY},
      {"echo of the op code changed", [](fake::Answer* a) { a->body[4 + 282] ^= 1; },
       KORVELIN_E_BAD_REPLY},
  };
  // Over the stream a short reply is one whose connection ends early.
  for (const fake::Endpoint endpoint : {fake::Endpoint::kDatagram, fake::Endpoint::kStream}) {
    // Each case gets its own daemon and client, so one spoiled reply cannot affect the next case.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + fake::EndpointName(endpoint));
      FakeDaemon daemon(
          [&c](const Body& request) {
            auto answer = AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 0; });
            c.spoil(&answer);
            return answer;
          },
          endpoint);
      ClientOn client(daemon.path(), Kind::kPlain);
      std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output;
      korvelin_request request{};
      request.op_code = 2;
      EXPECT_EQ(korvelin_run(client.client, &request, output.data()), c.expected);
    }
  }
}

// A refusal whose block differs in one bit fails EchoesRequest, so it is reported as a bad reply
// rather than as KORVELIN_NO_KEY.
TEST(ReplyChecks, ARefusalMustEchoTheRequest) {
  FakeDaemon daemon([](const Body& request) {
    auto answer = AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 1; });
    answer.body[4 + 100] ^= 1;
    return answer;
  });
  ClientOn client(daemon.path(), Kind::kPlain);
  EXPECT_EQ(korvelin_check(client.client, &kKey), KORVELIN_E_BAD_REPLY);
}

// The key differs from the daemon's in one bit of byte 3. The daemon cannot open the request and
// answers that no key carried it out, and the client passes that result on.
TEST(ReplyChecks, EncipheredRequestUnderAnotherKeyIsAnsweredNoKey) {
  FakeDaemon daemon([](const Body& request) {
    return AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 0; });
  });
  korvelin_client* client = nullptr;
  ASSERT_EQ(korvelin_open(&client, daemon.path()), KORVELIN_OK);
  auto other = fake::kFakeDaemonKey;
  other[3] ^= 0x20;
  ASSERT_EQ(korvelin_set_envelope_key(client, other.data()), KORVELIN_OK);
  EXPECT_EQ(korvelin_check(client, &kKey), KORVELIN_NO_KEY);
  korvelin_close(client);
}

// The fake daemon first tries a forged reply and records its send error. The test expects exactly
// one such error, EPERM, and the genuine answer 0x5A.
TEST(ReplyChecks, ForgedRepliesFromOtherProcessesNeverArrive) {
  FakeDaemon daemon([](const Body& request) {
    return AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t* out) {
      out[0] = 0x5A;
      return 0;
    });
  });
  daemon.set_forge_first(true);
  ClientOn client(daemon.path(), Kind::kPlain);
  std::array<uint8_t, 1> out{};
  ASSERT_EQ(korvelin_read(client.client, &kKey, 0, out.data(), 1), KORVELIN_OK);
  EXPECT_EQ(out[0], 0x5A);
  const auto errors = daemon.ForgeryErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], EPERM);
}

// The lower bound shows the full 150 ms was waited; the upper bound allows for a slow machine.
TEST(Transport, TimeoutWhenTheDaemonStaysSilent) {
  FakeDaemon daemon([](const Body&) {
    fake::Answer answer;
    answer.send = false;
    return answer;
  });
  ClientOn client(daemon.path(), Kind::kPlain);
  ASSERT_EQ(korvelin_set_timeout(client.client, 150), KORVELIN_OK);
  const auto start = steady_clock::now();
  EXPECT_EQ(korvelin_check(client.client, &kKey), KORVELIN_E_TIMEOUT);
  const auto elapsed = steady_clock::now() - start;
  EXPECT_GE(elapsed, milliseconds(150));
  EXPECT_LT(elapsed, milliseconds(2000));
}

// The first answer, 0, arrives 300 ms late, after the 100 ms timeout. The second request must
// return its own answer, 1, even though the late reply is sent while it waits.
TEST(Transport, ALateReplyNeverAnswersTheNextRequest) {
  std::atomic<int> count{0};
  FakeDaemon daemon([&count](const Body& request) {
    const int n = count++;
    auto answer = AnswerLikeTheDaemon(request, [n](const KeyParam&, uint8_t* out) {
      out[0] = static_cast<uint8_t>(n);
      return 0;
    });
    if (n == 0) answer.delay = milliseconds(300);
    return answer;
  });
  ClientOn client(daemon.path(), Kind::kPlain);
  ASSERT_EQ(korvelin_set_timeout(client.client, 100), KORVELIN_OK);
  std::array<uint8_t, 1> out{};
  EXPECT_EQ(korvelin_read(client.client, &kKey, 0, out.data(), 1), KORVELIN_E_TIMEOUT);
  ASSERT_EQ(korvelin_set_timeout(client.client, 2000), KORVELIN_OK);
  // The first reply goes out while this request waits.
  EXPECT_EQ(korvelin_read(client.client, &kKey, 0, out.data(), 1), KORVELIN_OK);
  EXPECT_EQ(out[0], 1);
}

// Three paths with no daemon: a missing directory, a socket file nothing reads, and a missing
// file. Each must give KORVELIN_E_NO_DAEMON within 500 ms rather than after a timeout.
TEST(Transport, NoDaemonIsReportedAtOnce) {
  char dir_pattern[] = "/tmp/kvnodaemon_XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  const std::string dir = dir_pattern;
  const std::string missing = dir + "/missing/u.daemon";
  const std::string stale = dir + "/u.daemon";
  {
    // A socket file left behind by a daemon that has gone.
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address is zeroed and the path is shorter than sun_path, so the copy stays NUL-terminated.
    std::memcpy(address.sun_path, stale.c_str(), stale.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  for (const std::string& path : {missing, stale, dir + "/nothing"}) {
    SCOPED_TRACE(path);
    korvelin_client* client = nullptr;
    ASSERT_EQ(korvelin_open(&client, path.c_str()), KORVELIN_OK);
    const auto start = steady_clock::now();
    EXPECT_EQ(korvelin_check(client, &kKey), KORVELIN_E_NO_DAEMON);
    EXPECT_LT(steady_clock::now() - start, milliseconds(500));
    korvelin_close(client);
  }
  // The stale socket file is removed first, so rmdir finds the directory empty.
  unlink(stale.c_str());
  rmdir(dir.c_str());
}

class Threads : public ::testing::TestWithParam<fake::Endpoint> {};

// Each thread uses its own serial, and the answer is its data XORed with the serial's low byte.
// Meanwhile another thread keeps switching the timeout and the mode. All 8 × 25 = 200 requests
// must arrive, and none may fail or come back with another thread's bytes.
TEST_P(Threads, EightThreadsShareOneClient) {
  // Output depends on the request, so a reply handed to the wrong thread
  // shows up as wrong bytes.
  FakeDaemon daemon(
      [](const Body& request) {
        return AnswerLikeTheDaemon(request, [](const KeyParam& p, uint8_t* out) {
          for (int i = 0; i < p.VokBytes; ++i) out[i] = static_cast<uint8_t>(p.Data[i] ^ p.Serial);
          return 0;
        });
      },
      GetParam());
  korvelin_client* client = nullptr;
  ASSERT_EQ(korvelin_open(&client, daemon.path()), KORVELIN_OK);
  constexpr int kThreads = 8, kRequests = 25;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  // Alternates plain and enveloped mode about once a millisecond. Each request uses the snapshot
  // korvelin_run took, so a switch mid-request must not break it.
  std::thread settings([&] {
    // Settings change while requests run.
    for (int i = 0; !done; ++i) {
      korvelin_set_timeout(client, 5000 + i % 100);
      if (i % 2) {
        korvelin_set_plain(client);
      } else {
        korvelin_set_envelope_key(client, fake::kFakeDaemonKey.data());
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRequests; ++r) {
        korvelin_key key = kKey;
        key.serial = 900000 + static_cast<uint32_t>(t);
        std::array<uint8_t, 8> data;
        // The data depends on the thread and the round, for example t = 1, r = 2, i = 0 gives 45,
        // so no two requests carry the same bytes.
        for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(t * 31 + r * 7 + i);
        korvelin_request request{};
        request.op_code = 2;
        request.serial = key.serial;
        request.bytes = 8;
        std::memcpy(request.data, data.data(), data.size());
        std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output{};
        if (korvelin_run(client, &request, output.data()) != KORVELIN_OK) {
          ++failures;
          continue;
        }
        for (int i = 0; i < 8; ++i) {
          if (output[i] != static_cast<uint8_t>(data[i] ^ key.serial)) {
            ++failures;
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Set only after the workers have joined, so the settings keep changing for the whole run.
  done = true;
  settings.join();
  korvelin_close(client);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(daemon.Requests().size(), static_cast<std::size_t>(kThreads * kRequests));
}

INSTANTIATE_TEST_SUITE_P(BothSockets, Threads,
                         ::testing::Values(fake::Endpoint::kDatagram, fake::Endpoint::kStream),
                         [](const auto& info) { return fake::EndpointName(info.param); });

// Every case must return KORVELIN_E_ARGUMENT without sending, and afterwards the daemon must have
// received nothing. Then the bounds themselves are sent: 4 requests, since setting the timeout
// sends none.
TEST(Arguments, AreCheckedBeforeAnythingIsSent) {
  FakeDaemon daemon([](const Body& request) {
    return AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 0; });
  });
  ClientOn c(daemon.path(), Kind::kPlain);
  korvelin_client* client = c.client;
  uint8_t buffer[300] = {};
  uint32_t answer = 0;
  const uint8_t subcode[2] = {};
  korvelin_request request{};
  // Model 16 and the restricted key (serial 871438, model 2) exercise the daemon's rules that
  // Accepted applies.
  const korvelin_key kModel16 = {kKey.serial, 16, 0, 0};
  const korvelin_key kRestricted = {871438, 2, 0, 0};
  const std::pair<const char*, std::function<int()>> cases[] = {
      {"run null request", [&] { return korvelin_run(client, nullptr, buffer); }},
      {"run null output", [&] { return korvelin_run(client, &request, nullptr); }},
      {"run null client", [&] { return korvelin_run(nullptr, &request, buffer); }},
      {"check null key", [&] { return korvelin_check(client, nullptr); }},
      {"read 0 bytes", [&] { return korvelin_read(client, &kKey, 0, buffer, 0); }},
      {"read 256 bytes", [&] { return korvelin_read(client, &kKey, 0, buffer, 256); }},
      {"read null out", [&] { return korvelin_read(client, &kKey, 0, nullptr, 1); }},
      {"upper read 256", [&] { return korvelin_read_upper(client, &kKey, 0, buffer, 256); }},
      {"write 0 bytes", [&] { return korvelin_write(client, &kKey, 0, buffer, 0); }},
      {"write 257 bytes", [&] { return korvelin_write(client, &kKey, 0, buffer, 257); }},
      {"upper write 257", [&] { return korvelin_write_upper(client, &kKey, 0, buffer, 257); }},
      {"compute 0", [&] { return korvelin_compute(client, &kKey, buffer, 0, &answer); }},
      {"compute 65", [&] { return korvelin_compute(client, &kKey, buffer, 65, &answer); }},
      {"compute null", [&] { return korvelin_compute(client, &kKey, buffer, 1, nullptr); }},
      {"host call in 253",
       [&] { return korvelin_host_call(client, &kKey, subcode, buffer, 253, buffer, 0); }},
      {"host call out 253",
       [&] { return korvelin_host_call(client, &kKey, subcode, buffer, 0, buffer, 253); }},
      {"host call null out",
       [&] { return korvelin_host_call(client, &kKey, subcode, buffer, 0, nullptr, 1); }},
      {"host query null", [&] { return korvelin_host_query(client, &kKey, nullptr); }},
      // What the daemon would refuse like an absent key (key/protocol/wire_format.h).
      {"model 16", [&] { return korvelin_check(client, &kModel16); }},
      {"read past 200", [&] { return korvelin_read(client, &kKey, 199, buffer, 2); }},
      {"write past 200", [&] { return korvelin_write(client, &kKey, 190, buffer, 11); }},
      {"write into 200..247", [&] { return korvelin_write(client, &kKey, 247, buffer, 1); }},
      {"write past 256", [&] { return korvelin_write(client, &kKey, 250, buffer, 7); }},
      {"upper cells of a restricted key",
       [&] { return korvelin_write(client, &kRestricted, 250, buffer, 1); }},
      {"window of a restricted key",
       [&] { return korvelin_read_upper(client, &kRestricted, 0, buffer, 1); }},
      {"read past the window",
       [&] { return korvelin_read_upper(client, &kKey, 31743, buffer, 2); }},
      {"write past the window",
       [&] { return korvelin_write_upper(client, &kKey, 31744, buffer, 1); }},
      {"timeout 0", [&] { return korvelin_set_timeout(client, 0); }},
      {"timeout -2", [&] { return korvelin_set_timeout(client, -2); }},
      {"null key bytes", [&] { return korvelin_set_envelope_key(client, nullptr); }},
  };
  for (const auto& [name, call] : cases) {
    EXPECT_EQ(call(), KORVELIN_E_ARGUMENT) << name;
  }
  EXPECT_TRUE(daemon.Requests().empty());
  // The bounds themselves pass: the last cells of each range, the longest
  // timeout.
  EXPECT_EQ(korvelin_read(client, &kKey, 199, buffer, 1), KORVELIN_OK);
  // A write at 248 of 8 bytes ends at the last cell and passes, while 247 of 1 and 250 of 7 were
  // refused above.
  EXPECT_EQ(korvelin_write(client, &kKey, 248, buffer, 8), KORVELIN_OK);
  EXPECT_EQ(korvelin_write(client, &kRestricted, 190, buffer, 10), KORVELIN_OK);
  EXPECT_EQ(korvelin_read_upper(client, &kKey, 31743, buffer, 1), KORVELIN_OK);
  EXPECT_EQ(korvelin_set_timeout(client, KORVELIN_MAX_TIMEOUT_MS), KORVELIN_OK);
  EXPECT_EQ(daemon.Requests().size(), 4u);

  korvelin_client* opened = nullptr;
  // A path of exactly KORVELIN_SOCKET_PATH_MAX characters opens; one character more is refused and
  // leaves opened null.
  const std::string longest(KORVELIN_SOCKET_PATH_MAX, 'x');
  EXPECT_EQ(korvelin_open(&opened, (longest + "x").c_str()), KORVELIN_E_ARGUMENT);
  EXPECT_EQ(opened, nullptr);
  ASSERT_EQ(korvelin_open(&opened, longest.c_str()), KORVELIN_OK);
  korvelin_close(opened);
  // A null result pointer is refused, and closing null must not crash.
  EXPECT_EQ(korvelin_open(nullptr, nullptr), KORVELIN_E_ARGUMENT);
  korvelin_close(nullptr);
}

// Each test gets its own temporary directory, and TearDown removes the key file and then the
// directory.
class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvkeyfile_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/envelope.key";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Writes the 16 key bytes as 32 uppercase hex digits followed by line_end, so both "\n" and
  // "\r\n" endings are tried.
  void Write(const std::array<uint8_t, 16>& key, const char* line_end) {
    std::ofstream file(path_, std::ios::trunc);
    for (uint8_t b : key) {
      static const char kHex[] = "0123456789ABCDEF";
      file << kHex[b >> 4] << kHex[b & 15];
    }
    file << line_end;
  }
  std::string dir_, path_;
};

// The first request goes out as kind 17 once the file is set. Rewriting the file changes the key
// for the next request without a new set call. Deleting the file fails the next request with errno
// ENOENT before anything is sent, leaving 2 requests in all.
TEST_F(KeyFile, IsReadForEveryRequest) {
  FakeDaemon daemon([](const Body& request) {
    return AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 0; });
  });
  ClientOn client(daemon.path(), Kind::kPlain);
  Write(fake::kFakeDaemonKey, "\r\n");
  ASSERT_EQ(korvelin_set_envelope_key_file(client.client, path_.c_str()), KORVELIN_OK);
  EXPECT_EQ(korvelin_check(client.client, &kKey), KORVELIN_OK);
  EXPECT_EQ(LoadLe32(daemon.Requests().back().data()), 17u);

  auto other = fake::kFakeDaemonKey;
  other[0] ^= 1;
  Write(other, "\n");
  EXPECT_EQ(korvelin_check(client.client, &kKey), KORVELIN_NO_KEY);

  unlink(path_.c_str());
  EXPECT_EQ(korvelin_check(client.client, &kKey), KORVELIN_E_KEY_FILE);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(daemon.Requests().size(), 2u);
}

// Three failures, each with its own errno: EINVAL for bad contents, ENOENT for a missing file and
// EISDIR for a directory. The client must still send plain requests, kind 16, afterwards.
TEST_F(KeyFile, MalformedFileLeavesTheClientAsItWas) {
  FakeDaemon daemon([](const Body& request) {
    return AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 0; });
  });
  ClientOn client(daemon.path(), Kind::kPlain);
  std::ofstream(path_) << "not a key\n";
  // errno tells the causes apart: bad contents, no such file, a directory.
  errno = 0;
  EXPECT_EQ(korvelin_set_envelope_key_file(client.client, path_.c_str()), KORVELIN_E_KEY_FILE);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(korvelin_set_envelope_key_file(client.client, (dir_ + "/none").c_str()),
            KORVELIN_E_KEY_FILE);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(korvelin_set_envelope_key_file(client.client, dir_.c_str()), KORVELIN_E_KEY_FILE);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(korvelin_check(client.client, &kKey), KORVELIN_OK);
  EXPECT_EQ(LoadLe32(daemon.Requests().back().data()), 16u);
}

// The unknown code 12345 must also get a text different from every known code's.
TEST(Results, EveryCodeHasItsOwnText) {
  const int codes[] = {KORVELIN_OK,           KORVELIN_NO_KEY,      KORVELIN_REFUSED,
                       KORVELIN_E_ARGUMENT,   KORVELIN_E_NO_DAEMON, KORVELIN_E_TIMEOUT,
                       KORVELIN_E_PERMISSION, KORVELIN_E_SYSTEM,    KORVELIN_E_NO_MEMORY,
                       KORVELIN_E_KEY_FILE,   KORVELIN_E_BAD_REPLY, KORVELIN_E_RANDOM,
                       KORVELIN_E_CRYPTO};
  std::set<std::string> texts;
  for (int code : codes) texts.insert(korvelin_strerror(code));
  texts.insert(korvelin_strerror(12345));
  EXPECT_EQ(texts.size(), std::size(codes) + 1);
}

// The operation codes of the convenience calls are operations the daemon's
// table knows.
static_assert([] {
  for (int op : {KORVELIN_OP_CHECK, KORVELIN_OP_READ, KORVELIN_OP_WRITE, KORVELIN_OP_COMPUTE,
                 KORVELIN_OP_READ_UPPER, KORVELIN_OP_WRITE_UPPER, KORVELIN_OP_HOST_QUERY,
                 KORVELIN_OP_HOST_CHECK, KORVELIN_OP_HOST_CALL, KORVELIN_OP_HOST_COMPUTE}) {
    // Codes compared rather than FindOperation's pointer: GCC's sanitizer
    // builds refuse a pointer compared with null in a constant expression.
    bool known = false;
    // Only operation codes are compared; a code missing from kOperations fails the static_assert
    // at compile time.
    for (const OperationRule& rule : kOperations) known = known || rule.op == op;
    if (!known) return false;
  }
  return true;
}());

TEST(Version, TheLibraryIsTheHeadersVersion) {
  EXPECT_STREQ(korvelin_version(), KORVELIN_VERSION);
  // The version string must be MAJOR.MINOR.PATCH joined by dots.
  EXPECT_EQ(std::to_string(KORVELIN_VERSION_MAJOR) + "." + std::to_string(KORVELIN_VERSION_MINOR) +
                "." + std::to_string(KORVELIN_VERSION_PATCH),
            KORVELIN_VERSION);
  EXPECT_STREQ(korvelin_default_key_file(), KORVELIN_ENVELOPE_KEY_FILE);
}

// The fake key stores writes (code 3) into memory and answers reads (code 2) from it, so reading
// back through the C++ wrapper must return what was written, sealed under the fake daemon's key.
// Before Open, the wrapper returns KORVELIN_E_ARGUMENT.
TEST(CppLayer, WritesAndReadsThroughSpans) {
  std::array<uint8_t, 256> memory{};
  FakeDaemon daemon([&memory](const Body& request) {
    return AnswerLikeTheDaemon(request, [&memory](const KeyParam& p, uint8_t* out) {
      if (p.OpCode == 3) std::memcpy(memory.data() + p.VokAddr, p.Data, p.VokBytes);
      if (p.OpCode == 2) std::memcpy(out, memory.data() + p.VokAddr, p.VokBytes);
      return 0;
    });
  });
  Client client;
  EXPECT_EQ(client.Check(kKey), KORVELIN_E_ARGUMENT) << "a client that is not open";
  ASSERT_EQ(client.Open(daemon.path()), KORVELIN_OK);
  ASSERT_EQ(client.SetEnvelopeKey(fake::kFakeDaemonKey), KORVELIN_OK);
  const std::array<uint8_t, 4> data = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(client.Write(kKey, 10, data), KORVELIN_OK);
  std::array<uint8_t, 4> back{};
  ASSERT_EQ(client.Read(kKey, 10, back), KORVELIN_OK);
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace korvelin
