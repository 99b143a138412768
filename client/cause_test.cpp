// The cause of a 20022 through the library: asked on the status socket
// beside the request socket of a fake daemon, matched to the request, kept
// per thread and per client, and never a reason to wait long or to fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client/korvelin.h"
#include "client/korvelin.hpp"
#include "testing/fake_daemon.h"
#include "testing/fake_status_server.h"

namespace korvelin {
namespace {

using fake::FailureEntry;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr korvelin_key kKey = {900000, 3, 0x11223344, 0};

// A daemon whose only key (900000, model 3) answers every operation but
// read (2), which it refuses, like a key given a wrong password.
class CauseTest : public ::testing::Test {
 protected:
  CauseTest()
      : daemon_([](const fake::Body& request) {
          return fake::AnswerLikeTheDaemon(request, [](const KeyParam& p, uint8_t*) {
            return p.Serial == 900000 && p.Model == 3 && p.OpCode != KORVELIN_OP_READ ? 0 : 1;
          });
        }),
        status_(daemon_.status_path()) {
    EXPECT_TRUE(daemon_.ok());
    EXPECT_TRUE(status_.ok());
    EXPECT_EQ(korvelin_open(&client_, daemon_.path()), KORVELIN_OK);
  }
  ~CauseTest() override { korvelin_close(client_); }

  FailureEntry Refused() const {
    FailureEntry f;
    f.uid = getuid();
    f.op = KORVELIN_OP_READ;
    f.stage = 301;
    f.cause = "refused";
    f.text =
        "the key refused the operation (wrong password, or an operation this key does not allow)";
    return f;
  }

  korvelin_cause LastCause() const {
    korvelin_cause cause;
    std::memset(&cause, 'x', sizeof cause);
    EXPECT_EQ(korvelin_last_cause(client_, &cause), KORVELIN_OK);
    return cause;
  }

  int Read() {
    uint8_t out[4];
    return korvelin_read(client_, &kKey, 0, out, sizeof out);
  }

  fake::FakeDaemon daemon_;
  fake::FakeStatusServer status_;
  korvelin_client* client_ = nullptr;
};

TEST_F(CauseTest, AfterA20022TheMatchingFailureIsHandedOver) {
  FailureEntry other = Refused();
  other.op = KORVELIN_OP_CHECK;
  other.cause = "no-key";
  status_.set_document(fake::StatusDocumentWith({Refused(), other}));
  ASSERT_EQ(Read(), KORVELIN_NO_KEY);
  korvelin_cause cause = LastCause();
  EXPECT_STREQ(cause.cause, "refused");
  EXPECT_STREQ(cause.text, Refused().text.c_str());

  // A success forgets it without asking the status socket again.
  const int asked = status_.connections();
  ASSERT_EQ(korvelin_check(client_, &kKey), KORVELIN_OK);
  EXPECT_STREQ(LastCause().cause, "");
  EXPECT_STREQ(LastCause().text, "");
  EXPECT_EQ(status_.connections(), asked);
}

TEST_F(CauseTest, TheEncipheredKindFindsItsOwnEntry) {
  FailureEntry envelope = Refused();
  envelope.kind = 17;
  envelope.identified = false;  // the daemon could not read the request
  envelope.cause = "envelope-failed";
  envelope.text = "the enciphered request could not be deciphered";
  status_.set_document(fake::StatusDocumentWith({Refused(), envelope}));
  ASSERT_EQ(korvelin_set_envelope_key(client_, fake::kFakeDaemonKey.data()), KORVELIN_OK);
  ASSERT_EQ(Read(), KORVELIN_NO_KEY);
  EXPECT_STREQ(LastCause().cause, "envelope-failed");
}

TEST_F(CauseTest, NoCauseWithoutAMatchingEntryOrADocument) {
  FailureEntry old = Refused();
  old.time_unix = fake::NowUnix() - 30;
  FailureEntry long_id = Refused();
  long_id.cause = std::string(KORVELIN_CAUSE_ID_SIZE, 'c');
  for (const std::string& document :
       {fake::StatusDocumentWith({old}), fake::StatusDocumentWith({long_id}),
        std::string("{\"failures\":[") /* cut short */, std::string("not json")}) {
    status_.set_document(document);
    EXPECT_EQ(Read(), KORVELIN_NO_KEY);
    EXPECT_STREQ(LastCause().cause, "") << document;
  }
}

TEST_F(CauseTest, ALongTextIsCutAtACharacterBoundary) {
  FailureEntry f = Refused();
  f.text = std::string(KORVELIN_CAUSE_TEXT_SIZE - 2, 'a') + "\xc3\xa9";  // é at 254..255
  status_.set_document(fake::StatusDocumentWith({f}));
  ASSERT_EQ(Read(), KORVELIN_NO_KEY);
  const korvelin_cause cause = LastCause();
  EXPECT_EQ(std::string(cause.text), std::string(KORVELIN_CAUSE_TEXT_SIZE - 2, 'a'));
}

TEST_F(CauseTest, AHungStatusSocketCostsAtMostASecond) {
  status_.set_silent(true);
  const auto start = steady_clock::now();
  EXPECT_EQ(Read(), KORVELIN_NO_KEY);
  const auto took = steady_clock::now() - start;
  EXPECT_STREQ(LastCause().cause, "");
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(1500));
  // A client with a shorter timeout waits no longer than that.
  ASSERT_EQ(korvelin_set_timeout(client_, 200), KORVELIN_OK);
  const auto again = steady_clock::now();
  EXPECT_EQ(Read(), KORVELIN_NO_KEY);
  EXPECT_LT(steady_clock::now() - again, milliseconds(600));
}

TEST(CauseWithoutStatusSocket, EverythingWorksAsBefore) {
  fake::FakeDaemon daemon([](const fake::Body& request) {
    return fake::AnswerLikeTheDaemon(request, [](const KeyParam&, uint8_t*) { return 1; });
  });
  korvelin_client* client = nullptr;
  ASSERT_EQ(korvelin_open(&client, daemon.path()), KORVELIN_OK);
  const auto start = steady_clock::now();
  EXPECT_EQ(korvelin_check(client, &kKey), KORVELIN_NO_KEY);
  EXPECT_LT(steady_clock::now() - start, milliseconds(200));
  korvelin_cause cause;
  EXPECT_EQ(korvelin_last_cause(client, &cause), KORVELIN_OK);
  EXPECT_STREQ(cause.cause, "");
  EXPECT_EQ(korvelin_last_cause(client, nullptr), KORVELIN_E_ARGUMENT);
  EXPECT_EQ(korvelin_last_cause(nullptr, &cause), KORVELIN_E_ARGUMENT);
  korvelin_close(client);
}

TEST_F(CauseTest, EachThreadAndEachClientSeesItsOwn) {
  status_.set_document(fake::StatusDocumentWith({Refused()}));
  ASSERT_EQ(Read(), KORVELIN_NO_KEY);
  // Another thread that has sent nothing knows no cause.
  std::string seen_elsewhere = "unset";
  std::thread([&] { seen_elsewhere = LastCause().cause; }).join();
  EXPECT_EQ(seen_elsewhere, "");
  // Another client on this thread knows none either.
  korvelin_client* other = nullptr;
  ASSERT_EQ(korvelin_open(&other, daemon_.path()), KORVELIN_OK);
  korvelin_cause cause;
  EXPECT_EQ(korvelin_last_cause(other, &cause), KORVELIN_OK);
  EXPECT_STREQ(cause.cause, "");
  korvelin_close(other);
  EXPECT_STREQ(LastCause().cause, "refused");
}

TEST_F(CauseTest, TheCxxClientCarriesTheCause) {
  status_.set_document(fake::StatusDocumentWith({Refused()}));
  Client client;
  ASSERT_EQ(client.Open(daemon_.path()), KORVELIN_OK);
  uint8_t out[4];
  ASSERT_EQ(client.Read(kKey, 0, out), KORVELIN_NO_KEY);
  const std::optional<Cause> cause = client.LastCause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->cause, "refused");
  EXPECT_EQ(cause->text, Refused().text);
  ASSERT_EQ(client.Check(kKey), KORVELIN_OK);
  EXPECT_FALSE(client.LastCause().has_value());
}

}  // namespace
}  // namespace korvelin
