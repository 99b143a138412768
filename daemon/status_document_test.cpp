// The status document: strings escaped whatever they hold, every field in
// place, and the largest document the records allow within 64 KiB.

#include "daemon/status_document.h"

#include <gtest/gtest.h>

#include <string>

#include "key/failure_causes.h"

namespace korvelin {
namespace {

// Each case pairs an input with the exact output expected from JsonString, quotes included.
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
  // On a mismatch, the input is printed next to the failure.
  for (const auto& [in, out] : cases) EXPECT_EQ(JsonString(in), out) << in;
}

// Fills every list to its record bound with the widest values the types allow, so the size check
// covers the largest document.
TEST(StatusDocument, CarriesEveryFieldAndStaysSmall) {
  DaemonIdentity daemon{"0.1.0", 42, 995, "kor\"velin", 1765617000};
  StatusView view;
  for (uint32_t i = 0; i < kKeySlots; ++i) view.keys.push_back({1858575 - i, 15, true, 255, 127});
  for (std::size_t i = 0; i < kSilentKeysKept; ++i)
    view.silent_keys.push_back({255, 127, 1765617064.5});
  view.probe = -99;
  for (std::size_t i = 0; i < kRequestCounters; ++i)
    view.requests.push_back({-2147483647 - 1, 20022, UINT64_MAX});
  // Eight distinct values in field order, so each one can be found under its own name in the
  // expected text.
  view.queue = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t i = 0; i < kFailuresShown; ++i) {
    view.failures.push_back(
        {1765617050.123, 4294967294u, -2147483647, true, 1858575, 255, 255, kStageChecks, ""});
  }
  // Leaves one failure undecoded: the expected text shows its kind followed directly by stage,
  // with no serial, model or op.
  view.failures.front().decoded = false;
  // Every other failure a refusal of the policy, with a rule reference as
  // long as the records keep.
  for (std::size_t i = 1; i < view.failures.size(); i += 2) {
    view.failures[i].stage = kStageDenied;
    view.failures[i].rule = "...r" + std::string(46, 'r') + ".conf:4294967";
  }
  // A policy of many long-named files and rules, every one of which refused.
  for (int i = 0; i < 1000; ++i) {
    const std::string file = "...f" + std::string(48, 'f') + ".conf";
    view.policy.files.push_back(file);
    view.policy.rules.push_back({file + ":" + std::to_string(i), 1000u + i});
  }
  view.policy.reload_error = "/etc/korvelin/access.conf:7: unknown group 'x'";
  view.policy.loaded_unix = 1765617001.5;
  view.policy.refused = 12;
  view.policy.unmatched_refusals = 2;
  // Five causes for each of two kinds give ten entries.
  for (const char* cause : {"no-key", "refused", "link-failed", "envelope-failed", "denied"}) {
    for (int32_t kind : {16, 17}) view.causes.push_back({kind, cause, UINT64_MAX});
  }
  for (const char* klass : {"check", "read", "write", "compute", "manage", "unknown"}) {
    StatusDurations d;
    d.operation_class = klass;
    for (uint64_t& b : d.buckets) b = UINT64_MAX;
    d.count = UINT64_MAX;
    d.sum_seconds = 1e12;
    view.durations.push_back(d);
  }
  const std::string doc = StatusDocument(daemon, view, true);
  EXPECT_LT(doc.size(), 65536u);
  EXPECT_EQ(doc.front(), '{');
  EXPECT_EQ(doc.back(), '}');
  // Adjacent parts share a field, as "probe" ends one part and starts the next, which also checks
  // the order of sections.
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
        "\"kind\":-2147483647,\"serial\":1858575,\"model\":255,\"op\":255,\"stage\":17,",
        "\"stage\":18,\"cause\":\"denied\",\"text\":\"the daemon's access policy refuses this "
        "user this operation on this key: rule ...rrr",
        "rrr.conf:4294967 decides\"}", "\"policy\":{\"files\":[\"...fff",
        "],\"file_count\":1000,\"rules\":1000,\"loaded_unix\":1765617001.500,\"refused\":12,"
        "\"refused_unmatched\":2,\"refusals\":[{\"rule\":\"...fff",
        ".conf:999\",\"count\":1999}",  // the most first
        "\"reload_error\":\"/etc/korvelin/access.conf:7: unknown group 'x'\",",
        "\"request_causes\":[{\"kind\":16,\"cause\":\"no-key\",\"count\":18446744073709551615}",
        "\"durations\":{\"bounds_seconds\":[0.001,0.005,",
        ",10.000],\"classes\":[{\"class\":\"check\",\"buckets\":[18446744073709551615,",
        "\"count\":18446744073709551615,\"sum_seconds\":1000000000000.000000}"}) {
    EXPECT_NE(doc.find(part), std::string::npos) << part;
  }
  // An empty view with `all` false still forms a document and is labelled "own".
  EXPECT_NE(StatusDocument(daemon, StatusView{}, false).find("\"failures_of\":\"own\""),
            std::string::npos);
}

}  // namespace
}  // namespace korvelin
