// The status document as the client reads it: the JSON reader's refusals,
// the fields of a whole document, and which failure belongs to a request.
#include "client/status_query.h"

#include <gtest/gtest.h>

#include <string>

#include "client/json_reader.h"
#include "testing/fake_status_server.h"

namespace korvelin::client {
namespace {

// Each case states whether ParseJson accepts the text; the cases cover escapes, surrogate pairs,
// number forms, trailing commas, trailing bytes and the depth limit, where 16 nested arrays pass
// and 17 fail.
TEST(JsonReader, AcceptsJsonAndRefusesWhatIsNot) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":[1,-2.5e3,true,false,null,"x\"\\\/\u00e9\ud83d\ude00"],"b":{}})", true},
      {" [ ] ", true},
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {"[1 2]", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {R"("\x")", false},
      {R"("\ud800")", false},                                // a lone high surrogate
      {R"("\udc00")", false},                                // a lone low surrogate
      {"\"a\nb\"", false},                                   // a control character in a string
      {"{} {}", false},                                      // trailing bytes
      {std::string(17, '[') + std::string(17, ']'), false},  // too deep
      {std::string(16, '[') + std::string(16, ']'), true},
  };
  for (const Case& c : cases) {
    JsonValue value;
    EXPECT_EQ(ParseJson(c.text, &value) == 0, c.ok) << c.text;
  }
  JsonValue value;
  // The key s appears twice: StringOr must give the last value, while members keeps source order,
  // so members[0] is still the first s.
  ASSERT_EQ(ParseJson(R"({"s":"\u00e9\ud83d\ude00","n":[1,2],"s":"last"})", &value), 0);
  EXPECT_EQ(value.StringOr("s"), "last");
  // raw holds the member's text exactly as written in the source.
  EXPECT_EQ(value.Find("n")->raw, "[1,2]");
  EXPECT_EQ(value.members[0].second.string, "\xc3\xa9\xf0\x9f\x98\x80");
}

// The first document comes from the fake server with one failure, its other fields being the
// values asserted below; the second checks the lenient parse on a hand-written document.
TEST(StatusDocument, ReadsEveryFieldAndToleratesMissingOnes) {
  fake::FailureEntry failure;
  failure.time_unix = 1765617050.125;
  failure.uid = 1000;
  failure.serial = 900001;
  failure.op = 8;
  failure.stage = 3;
  failure.cause = "no-key";
  failure.text = "no key 900001 (model 3) attached";
  StatusDocument d;
  ASSERT_EQ(ParseStatusDocument(fake::StatusDocumentWith({failure}), &d), 0);
  EXPECT_EQ(d.version, "0.1.0");
  EXPECT_EQ(d.pid, 4321);
  EXPECT_EQ(d.uid, 995);
  EXPECT_EQ(d.user, "korvelin");
  EXPECT_EQ(d.started_unix, 1765617000);
  ASSERT_EQ(d.keys.size(), 1u);
  EXPECT_EQ(d.keys[0].serial, 900000u);
  EXPECT_EQ(d.keys[0].model, 3);
  EXPECT_EQ(d.keys[0].generation, "newer");
  EXPECT_EQ(d.keys[0].bus, 1);
  EXPECT_EQ(d.keys[0].address, 2);
  ASSERT_EQ(d.silent_keys.size(), 1u);
  EXPECT_EQ(d.silent_keys[0].bus, 1);
  EXPECT_EQ(d.silent_keys[0].address, 3);
  EXPECT_DOUBLE_EQ(d.silent_keys[0].until_unix, 1765617064);
  EXPECT_EQ(d.probe, 1);
  ASSERT_EQ(d.requests.size(), 2u);
  EXPECT_EQ(d.requests[1].result, 20022);
  EXPECT_EQ(d.requests[1].count, 3);
  EXPECT_EQ(d.dropped, 2);
  EXPECT_EQ(d.throttled, 1);
  EXPECT_EQ(d.failures_of, "own");
  ASSERT_EQ(d.failures.size(), 1u);
  EXPECT_DOUBLE_EQ(d.failures[0].time_unix, 1765617050.125);
  EXPECT_EQ(d.failures[0].uid, 1000);
  EXPECT_EQ(d.failures[0].kind, 16);
  EXPECT_EQ(d.failures[0].serial, 900001u);
  EXPECT_EQ(d.failures[0].op, 8);
  EXPECT_EQ(d.failures[0].stage, 3);
  EXPECT_TRUE(d.failures[0].identified);
  EXPECT_EQ(d.failures[0].cause, "no-key");
  EXPECT_EQ(d.failures[0].text, "no key 900001 (model 3) attached");

  // Fields of the wrong type or range keep their defaults; extra ones are
  // ignored; a negative probe is kept (USB cannot be listed).
  ASSERT_EQ(ParseStatusDocument(
                R"({"pid":"1","probe":-1,"new":{},"keys":[{"serial":4294967296,"model":3.5},7],
                    "failures":[{"uid":-1,"cause":"refused"}]})",
                &d),
            0);
  // pid given as a string keeps -1; the array element 7 is not an object and is skipped, which
  // leaves one key.
  EXPECT_EQ(d.pid, -1);
  EXPECT_EQ(d.probe, -1);
  ASSERT_EQ(d.keys.size(), 1u);
  // 4294967296 exceeds UINT32_MAX and 3.5 is not whole, so both fall back to their defaults.
  EXPECT_EQ(d.keys[0].serial, 0u);
  EXPECT_EQ(d.keys[0].model, -1);
  ASSERT_EQ(d.failures.size(), 1u);
  // -1 lies below the uid range and falls back to -1 anyway; the missing serial, model and op
  // leave identified false.
  EXPECT_EQ(d.failures[0].uid, -1);
  EXPECT_FALSE(d.failures[0].identified);
  // Only a non-object or unparseable text makes the parse fail.
  EXPECT_NE(ParseStatusDocument("[]", &d), 0);
  EXPECT_NE(ParseStatusDocument("{\"version\":", &d), 0);
}

// Each case changes one field of a failure that otherwise matches, recorded 0.01 s after sending,
// and checks whether FindFailure accepts it.
TEST(StatusDocument, FindsTheNewestFailureOfTheRequestOnly) {
  const double sent = 1765617050.0;
  const FailedRequest request{1000, 16, 900001, 3, 8, sent};
  struct Case {
    const char* what;
    fake::FailureEntry entry;
    bool matches;
  };
  // entry builds the matching failure, lets the given lambda change it, and returns it by value.
  const auto entry = [&](auto change) {
    fake::FailureEntry f{sent + 0.01, 1000, 16, 900001, 3, 8, 3, true, "no-key", "text"};
    change(f);
    return f;
  };
  const Case cases[] = {
      {"the same request", entry([](auto&) {}), true},
      {"recorded 0.9 s before sending", entry([&](auto& f) { f.time_unix = sent - 0.9; }), true},
      {"recorded 1.5 s before sending", entry([&](auto& f) { f.time_unix = sent - 1.5; }), false},
      {"another user", entry([](auto& f) { f.uid = 0; }), false},
      {"another kind", entry([](auto& f) { f.kind = 17; }), false},
      {"another serial", entry([](auto& f) { f.serial = 900000; }), false},
      {"another model", entry([](auto& f) { f.model = 2; }), false},
      {"another operation", entry([](auto& f) { f.op = 2; }), false},
      {"no cause", entry([](auto& f) { f.cause = ""; }), false},
      // An enciphered request that did not decipher has no serial, model or
      // operation: uid, kind and time decide.
      {"unread request", entry([](auto& f) { f.identified = false, f.serial = 1; }), true},
      {"unread request of another user", entry([](auto& f) { f.identified = false, f.uid = 0; }),
       false},
      {"unread request of another kind", entry([](auto& f) { f.identified = false, f.kind = 17; }),
       false},
      {"unread request, too old",
       entry([&](auto& f) { f.identified = false, f.time_unix = sent - 2; }), false},
  };
  for (const Case& c : cases) {
    StatusDocument d;
    // The all document makes the uid count, unlike the own-only document of the next loop.
    ASSERT_EQ(ParseStatusDocument(fake::StatusDocumentWith({c.entry}, "", "all"), &d), 0);
    EXPECT_EQ(FindFailure(d, request) != nullptr, c.matches) << c.what;
  }
  // A document of the connecting user's own failures names that user as the
  // daemon saw it (over an ssh forward the login, in a container the user
  // its root maps to): its uid need not be ours, the rest must match.
  const Case own_cases[] = {
      {"the login's failure of the request", entry([](auto& f) { f.uid = 1234; }), true},
      {"the login's, another serial", entry([](auto& f) { f.uid = 1234, f.serial = 900000; }),
       false},
      {"the login's, another kind", entry([](auto& f) { f.uid = 1234, f.kind = 17; }), false},
      {"the login's, too old", entry([&](auto& f) { f.uid = 1234, f.time_unix = sent - 1.5; }),
       false},
  };
  // The default fake document is own-only, so a uid of 1234 still matches when everything else
  // does.
  for (const Case& c : own_cases) {
    StatusDocument d;
    ASSERT_EQ(ParseStatusDocument(fake::StatusDocumentWith({c.entry}), &d), 0);
    EXPECT_EQ(FindFailure(d, request) != nullptr, c.matches) << c.what;
  }

  // Four failures with causes: the one at sent+0.9 belongs to uid 1001 and drops out, which leaves
  // link-failed at sent+0.5 newest, ahead of no-key at sent+0.2 and refused at sent+0.01.
  StatusDocument d;
  ASSERT_EQ(ParseStatusDocument(
                fake::StatusDocumentWith(
                    {entry([&](auto& f) { f.cause = "refused"; }),
                     entry([&](auto& f) { f.time_unix = sent + 0.5, f.cause = "link-failed"; }),
                     entry([&](auto& f) { f.time_unix = sent + 0.2, f.cause = "no-key"; }),
                     entry([&](auto& f) { f.uid = 1001, f.time_unix = sent + 0.9; })},
                    "", "all"),
                &d),
            0);
  ASSERT_NE(FindFailure(d, request), nullptr);
  EXPECT_EQ(FindFailure(d, request)->cause, "link-failed");
}

TEST(StatusSocketPath, BesideTheRequestSocket) {
  char out[64];
  ASSERT_TRUE(StatusSocketBeside("/var/run/korvelin/u.daemon", out, sizeof out));
  EXPECT_STREQ(out, "/var/run/korvelin/status");
  ASSERT_TRUE(StatusSocketBeside("u.daemon", out, sizeof out));
  EXPECT_STREQ(out, "status");
  // The 28-byte directory plus 7 bytes for status needs 35, but only 20 are given.
  EXPECT_FALSE(StatusSocketBeside("/a/very/long/directory/name/u.daemon", out, 20));
}

}  // namespace
}  // namespace korvelin::client
