// The C library against every conformance case (plain.json, envelope.json),
// over the daemon's datagram socket and over its stream socket: each case's
// call must send the case's request byte for byte and turn each of its
// reply datagrams into the expected answer or result. The seed or nonce
// comes from the case through fixed_random.c, linked in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/korvelin.h"
#include "key/wire.h"
#include "testing/fake_daemon.h"

namespace korvelin {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return bytes;
}

Json Load(const char* name) {
  std::ifstream in(std::string(KORVELIN_SOURCE_DIR) + "/client/conformance/" + name);
  return Json::parse(in);
}

// What one call gave back: its result and the bytes it returned.
struct Outcome {
  int result;
  Bytes output;
};

Outcome Call(korvelin_client* client, const Json& c) {
  const Json& k = c["key"];
  const korvelin_key key = {k["serial"], k["model"], k["password"], k["host_id"]};
  const Json& args = c["args"];
  const std::string operation = c["operation"];
  auto data = [&] { return FromHex(args["data"]); };
  Outcome outcome{KORVELIN_E_ARGUMENT, {}};
  if (operation == "check") {
    outcome.result = korvelin_check(client, &key);
  } else if (operation == "read" || operation == "read_upper") {
    outcome.output.resize(args["length"]);
    auto* read = operation == "read" ? korvelin_read : korvelin_read_upper;
    outcome.result = read(client, &key, args["addr"], outcome.output.data(), outcome.output.size());
  } else if (operation == "write" || operation == "write_upper") {
    auto* write = operation == "write" ? korvelin_write : korvelin_write_upper;
    const Bytes bytes = data();
    outcome.result = write(client, &key, args["addr"], bytes.data(), bytes.size());
  } else if (operation == "compute") {
    const Bytes bytes = data();
    uint32_t answer = 0;
    outcome.result = korvelin_compute(client, &key, bytes.data(), bytes.size(), &answer);
    outcome.output.resize(4);
    StoreLe32(outcome.output.data(), answer);
  } else if (operation == "host_query") {
    outcome.output.resize(16);
    outcome.result = korvelin_host_query(client, &key, outcome.output.data());
  } else if (operation == "host_check") {
    outcome.result = korvelin_host_check(client, &key, data().data());
  } else if (operation == "host_call") {
    const Bytes subcode = FromHex(args["subcode"]);
    const Bytes bytes = data();
    outcome.output.resize(args["out_length"]);
    outcome.result = korvelin_host_call(client, &key, subcode.data(), bytes.data(), bytes.size(),
                                        outcome.output.data(), outcome.output.size());
  } else if (operation == "host_compute") {
    outcome.output.resize(4);
    outcome.result = korvelin_host_compute(client, &key, data().data(), outcome.output.data());
  } else if (operation == "query" || operation == "run") {
    korvelin_request request{};
    request.op_code = args["op_code"];
    request.serial = key.serial;
    request.model = key.model;
    request.password = key.password;
    request.host_id = key.host_id;
    std::size_t length = args.value("length", std::size_t{KORVELIN_OUTPUT_SIZE});
    if (operation == "run") {
      const Bytes head = FromHex(args["head"]);
      const Bytes bytes = data();
      request.head[0] = head[0];
      request.head[1] = head[1];
      request.addr = args["addr"];
      request.bytes = args["count"];
      std::memcpy(request.data, bytes.data(), bytes.size());
    }
    std::array<uint8_t, KORVELIN_OUTPUT_SIZE> output{};
    outcome.result = korvelin_run(client, &request, output.data());
    outcome.output.assign(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(length));
  } else {
    ADD_FAILURE() << "unknown operation " << operation;
  }
  return outcome;
}

// Whether a reply datagram has a form on `endpoint`. A stream carries no
// lengths: of a longer reply the client takes the first 1024 bytes as the
// whole, and never reads the rest on its connection of one request.
bool HasAForm(fake::Endpoint endpoint, const Bytes& datagram) {
  return endpoint == fake::Endpoint::kDatagram || datagram.size() <= kDatagramSize;
}

// Runs every case of one file through a fake daemon on `endpoint` that
// records each request and answers with the reply under test.
void RunCases(const Json& file, bool enciphered, fake::Endpoint endpoint) {
  std::mutex mutex;
  Bytes reply;
  fake::FakeDaemon daemon(
      [&](const fake::Body&) {
        std::lock_guard<std::mutex> lock(mutex);
        fake::Answer answer;
        answer.raw = reply;
        return answer;
      },
      endpoint);
  ASSERT_TRUE(daemon.ok());
  korvelin_client* client = nullptr;
  ASSERT_EQ(korvelin_open(&client, daemon.path()), KORVELIN_OK);
  ASSERT_EQ(korvelin_set_timeout(client, 5000), KORVELIN_OK);
  if (enciphered) {
    const Bytes key = FromHex(file["key"]);
    ASSERT_EQ(korvelin_set_envelope_key(client, key.data()), KORVELIN_OK);
  }

  std::size_t sent = 0;
  for (const Json& c : file["cases"]) {
    const Bytes request = FromHex(c["request"]);
    const std::string random = c["random"];
    ASSERT_EQ(setenv("KORVELIN_TEST_RANDOM", random.c_str(), 1), 0);
    for (const Json& r : c["replies"]) {
      SCOPED_TRACE(std::string(c["name"]) + " / " + std::string(r["name"]));
      const Bytes datagram = FromHex(r["datagram"]);
      if (!HasAForm(endpoint, datagram)) continue;
      {
        std::lock_guard<std::mutex> lock(mutex);
        reply = datagram;
      }
      const Outcome outcome = Call(client, c);
      const auto requests = daemon.Requests();
      ASSERT_EQ(requests.size(), ++sent);
      EXPECT_EQ(Bytes(requests.back().begin(), requests.back().end()), request);

      const Json& expect = r["expect"];
      if (expect.contains("error")) {
        EXPECT_EQ(outcome.result, expect["code"].get<int>()) << expect["error"];
      } else {
        ASSERT_EQ(outcome.result, KORVELIN_OK) << korvelin_strerror(outcome.result);
        EXPECT_EQ(outcome.output, FromHex(expect["output"]));
        if (expect.contains("answer")) {
          EXPECT_EQ(LoadLe32(outcome.output.data()), expect["answer"].get<uint32_t>());
        }
      }
    }
  }
  unsetenv("KORVELIN_TEST_RANDOM");
  korvelin_close(client);
}

class Conformance : public ::testing::TestWithParam<fake::Endpoint> {};

TEST_P(Conformance, PlainCases) {
  const Json file = Load("plain.json");
  ASSERT_EQ(file["format"], 1);
  ASSERT_FALSE(file["cases"].empty());
  RunCases(file, false, GetParam());
}

TEST_P(Conformance, EnvelopeCases) {
  const Json file = Load("envelope.json");
  ASSERT_EQ(file["format"], 1);
  ASSERT_FALSE(file["cases"].empty());
  RunCases(file, true, GetParam());
}

INSTANTIATE_TEST_SUITE_P(BothSockets, Conformance,
                         ::testing::Values(fake::Endpoint::kDatagram, fake::Endpoint::kStream),
                         [](const auto& info) { return fake::EndpointName(info.param); });

}  // namespace
}  // namespace korvelin
