// The status document: strings escaped whatever they hold, every field in
// place, and the largest document the records allow within 64 KiB.

#include "daemon/status_document.h"

#include <gtest/gtest.h>

#include <string>

#include "key/failure_causes.h"

namespace korvelin {
namespace {

TEST(StatusDocument, StringsAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("nl\n\t\x01\x7f", 6), "\"nl\\u000a\\u0009\\u0001\\u007f\""},
      {"gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\""},              // valid UTF-8 kept
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},            // invalid bytes replaced
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // nor an overlong form
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(JsonString(in), out) << in;
}

TEST(StatusDocument, CarriesEveryFieldAndStaysSmall) {
  DaemonIdentity daemon{"0.1.0", 42, 995, "kor\"velin", 1765617000};
  StatusView view;
  for (uint32_t i = 0; i < kKeySlots; ++i) view.keys.push_back({1858575 - i, 15, true, 255, 127});
  for (std::size_t i = 0; i < kSilentKeysKept; ++i)
    view.silent_keys.push_back({255, 127, 1765617064.5});
  view.probe = -99;
  for (std::size_t i = 0; i < kRequestCounters; ++i)
    view.requests.push_back({-2147483647 - 1, 20022, UINT64_MAX});
  view.queue = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t i = 0; i < kFailuresShown; ++i) {
    view.failures.push_back(
        {1765617050.123, 4294967294u, -2147483647, true, 1858575, 255, 255, kStageChecks});
  }
  view.failures.front().decoded = false;
  const std::string doc = StatusDocument(daemon, view, true);
  EXPECT_LT(doc.size(), 65536u);
  EXPECT_EQ(doc.front(), '{');
  EXPECT_EQ(doc.back(), '}');
  for (const char* part :
       {"\"version\":\"0.1.0\",\"pid\":42,\"uid\":995,\"user\":\"kor\\\"velin\",",
        "\"started_unix\":1765617000,\"keys\":[{\"serial\":1858575,\"model\":15,"
        "\"generation\":\"newer\",\"bus\":255,\"address\":127}",
        "],\"silent_keys\":[{\"bus\":255,\"address\":127,\"until_unix\":1765617064.500},",
        "\"until_unix\":1765617064.500}],\"probe\":-99,",
        "\"probe\":-99,\"requests\":[{\"kind\":-2147483648,\"result\":20022,"
        "\"count\":18446744073709551615}",
        "\"queue\":{\"waiting\":1,\"dropped\":2,\"throttled\":3,\"unread_blocked\":4,"
        "\"undeliverable\":5},\"stream\":{\"connections\":6,\"refused\":7,\"stalled\":8}",
        "\"failures_of\":\"all\",\"failures\":[{\"time_unix\":1765617050.123,\"uid\":4294967294,"
        "\"kind\":-2147483647,\"stage\":17,\"cause\":\"checks-refused\",\"text\":\"",
        "\"kind\":-2147483647,\"serial\":1858575,\"model\":255,\"op\":255,\"stage\":17,"}) {
    EXPECT_NE(doc.find(part), std::string::npos) << part;
  }
  EXPECT_NE(StatusDocument(daemon, StatusView{}, false).find("\"failures_of\":\"own\""),
            std::string::npos);
}

}  // namespace
}  // namespace korvelin
