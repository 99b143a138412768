// korvelin-conformance-gen: writes the conformance cases that every client
// runs (plain.json and envelope.json, see README.md) into the directory given
// on the command line.
//
// Requests are built with the client library's codecs and checked against
// the daemon's decoders; replies are made the way the daemon's dispatcher
// makes them (testing/fake_daemon.h), then broken in the ways a client must
// refuse. Everything is fixed (seeds, nonces, the envelope key, what the key
// answers), so the output is the same on every run.
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/envelope_codec.h"
#include "client/korvelin.h"
#include "client/plain_codec.h"
#include "key/hex.h"
#include "key/protocol/envelope.h"
#include "key/protocol/wire_format.h"
#include "key/wire.h"
#include "testing/fake_daemon.h"

namespace korvelin {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;
using fake::Body;

using korvelin::Hex;
// Adds a vector overload next to the pointer-and-length Hex. The using declaration above keeps
// that overload visible, because declaring this one would otherwise hide it.
std::string Hex(const Bytes& bytes) {
  return Hex(bytes.data(), bytes.size());
}

// Bytes first, first + step, ... (mod 256): recognisable and never all equal.
Bytes Run(std::size_t length, uint8_t first, uint8_t step) {
  // Each byte is first + i * step, truncated to eight bits. For example, Run(4, 0xFE, 3) gives FE
  // 01 04 07.
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i * step);
  return bytes;
}

// Holds the four credential values in the order that KeyJson writes them and that the test reads
// them back into a korvelin_key.
struct TestKey {
  uint32_t serial;
  uint8_t model;
  uint32_t password;
  uint8_t host_id;
};
// The two keys of the end-to-end tests, with credentials that make every
// scrambled field differ from its clear value.
constexpr TestKey kNewer = {900000, 3, 0x11223344, 0x55};
constexpr TestKey kOlder = {871000, 2, 0xA5A5F00D, 0x07};

// One operation as an application calls it: the request that it sends, the
// bytes that the key writes into the output area, and the answer that the
// call returns from the output area.
struct Case {
  // Case fields. The name ends up in every reply's trace in the test. The operation selects the
  // branch in the test's Call, and args holds exactly what that branch reads.
  std::string name;
  std::string operation;
  TestKey key;
  Json args;
  korvelin_request request;
  // answer_length is how many bytes of the output area form the expected answer. Success pads
  // key_output with zeros, or cuts it, to this length, so the key's two bytes in a check case give
  // an empty answer.
  Bytes key_output;  // written by the key from output byte 0 on
  std::size_t answer_length;
  bool answer_is_u32 = false;
};

// Value-initialised, so every field not set here is zero. With credentials false, password and
// host_id stay zero.
korvelin_request RequestFor(const TestKey& key, uint8_t op_code, bool credentials) {
  korvelin_request request{};
  request.op_code = op_code;
  request.serial = key.serial;
  request.model = key.model;
  if (credentials) {
    request.password = key.password;
    request.host_id = key.host_id;
  }
  return request;
}

Case Check(std::string name, const TestKey& key) {
  // Only serial and model travel: the key's credentials stay with the client.
  return {std::move(name), "check", key, Json::object(), RequestFor(key, KORVELIN_OP_CHECK, false),
          {0xAA, 0x55},    0};
}

// The key's bytes start at (0x30 + addr) mod 256. For addr 0x0120 that is 0x150, so the first byte
// is 0x50. The length must fit in a uint16, and the longest case uses 255.
Case Read(std::string name, const TestKey& key, bool upper, uint16_t addr, std::size_t length) {
  korvelin_request request =
      RequestFor(key, upper ? KORVELIN_OP_READ_UPPER : KORVELIN_OP_READ, true);
  request.addr = addr;
  request.bytes = static_cast<uint16_t>(length);
  return {std::move(name),
          upper ? "read_upper" : "read",
          key,
          Json{{"addr", addr}, {"length", length}},
          request,
          Run(length, static_cast<uint8_t>(0x30 + addr), 7),
          length};
}

// The key writes nothing and the answer length is 0, so a successful write expects an empty
// output. The data must fit in request.data; the longest case copies 256 bytes.
Case Write(std::string name, const TestKey& key, bool upper, uint16_t addr, const Bytes& data) {
  korvelin_request request =
      RequestFor(key, upper ? KORVELIN_OP_WRITE_UPPER : KORVELIN_OP_WRITE, true);
  request.addr = addr;
  request.bytes = static_cast<uint16_t>(data.size());
  if (!data.empty()) std::memcpy(request.data, data.data(), data.size());
  return {std::move(name),
          upper ? "write_upper" : "write",
          key,
          Json{{"addr", addr}, {"data", Hex(data)}},
          request,
          {},
          0};
}

// The given answer bytes are what the key writes. Success reads them little-endian, so {01 02 03
// 84} gives 0x84030201.
Case Compute(std::string name, const TestKey& key, const Bytes& data, const Bytes& answer) {
  korvelin_request request = RequestFor(key, KORVELIN_OP_COMPUTE, true);
  request.bytes = static_cast<uint16_t>(data.size());
  if (!data.empty()) std::memcpy(request.data, data.data(), data.size());
  Case c{std::move(name), "compute", key, Json{{"data", Hex(data)}}, request, answer, 4};
  c.answer_is_u32 = true;
  return c;
}

// The key answers with 16 bytes F0 F3 F6 ... FD, all of which form the expected answer.
Case HostQuery(std::string name, const TestKey& key) {
  return {std::move(name),
          "host_query",
          key,
          Json::object(),
          RequestFor(key, KORVELIN_OP_HOST_QUERY, true),
          Run(16, 0xF0, 3),
          16};
}

// Only the data is copied; request.bytes stays zero. The key writes nothing, so success expects an
// empty output.
Case HostCheck(std::string name, const TestKey& key, const Bytes& data) {
  korvelin_request request = RequestFor(key, KORVELIN_OP_HOST_CHECK, true);
  if (!data.empty()) std::memcpy(request.data, data.data(), data.size());
  return {std::move(name), "host_check", key, Json{{"data", Hex(data)}}, request, {}, 0};
}

// Packs data as subcode bytes 0 and 1, the input length in byte 2, out_length in byte 3, and the
// input from byte 4 on. So host-call-longest fills 4 + 252 = 256 bytes. The subcode needs at least
// two bytes, and both lengths must fit in a byte.
Case HostCall(std::string name, const TestKey& key, const Bytes& subcode, const Bytes& input,
              std::size_t out_length) {
  korvelin_request request = RequestFor(key, KORVELIN_OP_HOST_CALL, true);
  request.data[0] = subcode[0];
  request.data[1] = subcode[1];
  request.data[2] = static_cast<uint8_t>(input.size());
  request.data[3] = static_cast<uint8_t>(out_length);
  if (!input.empty()) std::memcpy(request.data + 4, input.data(), input.size());
  return {std::move(name),
          "host_call",
          key,
          Json{{"subcode", Hex(subcode)}, {"data", Hex(input)}, {"out_length", out_length}},
          request,
          Run(out_length, 0x61, 1),
          out_length};
}

// bytes is fixed at 16 whatever the data's size. The answer DE AD BE EF is not flagged as a u32,
// so its JSON has no "answer" field.
Case HostCompute(std::string name, const TestKey& key, const Bytes& data) {
  korvelin_request request = RequestFor(key, KORVELIN_OP_HOST_COMPUTE, true);
  request.bytes = 16;
  if (!data.empty()) std::memcpy(request.data, data.data(), data.size());
  return {std::move(name), "host_compute",           key, Json{{"data", Hex(data)}},
          request,         {0xDE, 0xAD, 0xBE, 0xEF}, 4};
}

// A named query: operation `op_code` with nothing but the key's fields; the
// answer is the first `length` bytes of the output area.
Case Query(std::string name, const TestKey& key, const char* query, uint8_t op_code,
           std::size_t length) {
  // The test's Call reads only op_code and length from args; "name" is just recorded in the file.
  return {std::move(name),
          "query",
          key,
          Json{{"name", query}, {"op_code", op_code}, {"length", length}},
          RequestFor(key, op_code, true),
          Run(length, 0x90, 5),
          length};
}

// count is set independently of the data, as in run-short-data with 0xFFFF and two bytes. The key
// writes 40 bytes, but the answer is the whole output area, so Success pads the rest with zeros.
// This matches the test, which defaults the length to KORVELIN_OUTPUT_SIZE because args has no
// "length".
Case RunAny(std::string name, const TestKey& key, uint8_t op_code, const Bytes& head, uint16_t addr,
            uint16_t count, const Bytes& data) {
  korvelin_request request = RequestFor(key, op_code, true);
  request.head[0] = head[0];
  request.head[1] = head[1];
  request.addr = addr;
  request.bytes = count;
  if (!data.empty()) std::memcpy(request.data, data.data(), data.size());
  return {std::move(name),
          "run",
          key,
          Json{{"op_code", op_code},
               {"head", Hex(head)},
               {"addr", addr},
               {"count", count},
               {"data", Hex(data)}},
          request,
          Run(40, 0x01, 11),
          kOutputSize};
}

// Order matters: main derives each seed and nonce from the index. The first case gets seed 0 and
// nonce byte 0x7F, and the last gets seed 0xFFFFFFFF. Appending a case therefore changes the
// previous last case's seed.
std::vector<Case> AllCases() {
  return {
      Check("check-newer-key", kNewer),
      Check("check-older-key", kOlder),
      Read("read", kNewer, false, 16, 8),
      Read("read-one-byte-older-key", kOlder, false, 199, 1),
      Read("read-upper-longest", kNewer, true, 0x0120, 255),
      Write("write", kNewer, false, 16, {0xC0, 0xFF, 0xEE}),
      Write("write-upper-longest", kNewer, true, 0, Run(256, 0xFF, 3)),
      Compute("compute", kNewer, {1, 2, 3, 4, 5}, {0x01, 0x02, 0x03, 0x84}),
      Compute("compute-longest-older-key", kOlder, Run(64, 0x80, 1), {0xFF, 0xFF, 0xFF, 0xFF}),
      HostQuery("host-query", kNewer),
      HostCheck("host-check", kNewer, Run(16, 0x10, 1)),
      HostCall("host-call", kNewer, {0x0A, 0x0B}, {0x01, 0x02, 0x03}, 5),
      HostCall("host-call-empty", kOlder, {0x00, 0xFF}, {}, 0),
      HostCall("host-call-longest", kNewer, {0x7F, 0x80}, Run(252, 0x00, 1), 252),
      HostCompute("host-compute", kNewer, Run(16, 0xA0, 2)),
      Query("query-serial", kNewer, "serial", 11, 4),
      Query("query-label-older-key", kOlder, "label", 20, 8),
      RunAny("run-every-field", kNewer, 26, {0x12, 0x34}, 0xBEEF, 0x0102, Run(256, 0x55, 0x0D)),
      RunAny("run-short-data", kOlder, 200, {0xFF, 0x00}, 0, 0xFFFF, {0x01, 0x02}),
  };
}

// These keys are the ones the test's Call reads when it builds its korvelin_key.
Json KeyJson(const TestKey& key) {
  return Json{{"serial", key.serial},
              {"model", key.model},
              {"password", key.password},
              {"host_id", key.host_id}};
}

// The test compares only "code"; "error" is printed when the comparison fails.
Json Error(const char* id, int code) {
  return Json{{"error", id}, {"code", code}};
}

Json Reply(const char* name, const uint8_t* datagram, std::size_t length, Json expect) {
  return Json{{"name", name}, {"datagram", Hex(datagram, length)}, {"expect", std::move(expect)}};
}
Json Reply(const char* name, const Body& body, Json expect) {
  return Reply(name, body.data(), body.size(), std::move(expect));
}

// Sets "result" to 0, but the test checks KORVELIN_OK and the hex "output". "answer" is added only
// for cases flagged as u32, read from the first four answer bytes.
Json Success(const Case& c) {
  Bytes answer = c.key_output;
  answer.resize(c.answer_length, 0);
  Json expect{{"result", 0}, {"output", Hex(answer)}};
  if (c.answer_is_u32) expect["answer"] = LoadLe32(answer.data());
  return expect;
}

// The key's side for `c`, as the fake daemon's key action.
fake::KeyAction KeyFor(const Case& c) {
  // Captures the case by reference, so the action must not outlive it. AnswerLikeTheDaemon calls
  // it before PlainCase or EnvelopeCase return. It copies key_output from output byte 0 and
  // returns 0.
  return [&c](const KeyParam&, uint8_t* output) {
    if (!c.key_output.empty()) std::memcpy(output, c.key_output.data(), c.key_output.size());
    return 0;
  };
}

// Replaces the first four bytes with the result, little-endian. The body is taken by value, so the
// caller's copy stays untouched.
Body WithResult(Body body, int32_t result) {
  StoreLe32(body.data(), static_cast<uint32_t>(result));
  return body;
}

// Toggles the lowest bit of one byte in a copy; the offset must lie inside the body.
Body Flipped(Body body, std::size_t offset) {
  body[offset] ^= 0x01;
  return body;
}

// The replies that every case gets in both kinds: the success, the daemon's
// two failures, and the datagrams of the wrong size or with a result the
// daemon never sends.
Json CommonReplies(const Case& c, const Body& request, const Body& success) {
  Json replies = Json::array();
  replies.push_back(Reply("success", success, Success(c)));
  // A failure reply is the request itself with the result word replaced. Its expected codes are
  // 20022 here and -1 for unknown-kind.
  replies.push_back(Reply("no-key", WithResult(request, kResultNoKey), Error("no-key", 20022)));
  replies.push_back(
      Reply("unknown-kind", WithResult(request, kResultUnknownKind), Error("unknown-kind", -1)));
  // Only the first 512 bytes of the success reply are sent.
  replies.push_back(Reply("short", success.data(), 512, Error("bad-reply", KORVELIN_E_BAD_REPLY)));
  // One byte longer than the success reply. On the stream socket the test skips any datagram
  // longer than kDatagramSize.
  Bytes longer(success.begin(), success.end());
  longer.push_back(0);
  replies.push_back(Reply("wrong-length", longer.data(), longer.size(),
                          Error("bad-reply", KORVELIN_E_BAD_REPLY)));
  // Result 1 is neither success nor one of the daemon's failures, so the client must report a bad
  // reply.
  replies.push_back(
      Reply("unknown-result", WithResult(success, 1), Error("bad-reply", KORVELIN_E_BAD_REPLY)));
  // A failure must carry the request block back unchanged (byte 8 of the
  // block lies in the seed of a plain request and in the nonce of an
  // enciphered one).
  replies.push_back(Reply("no-key-altered-block",
                          Flipped(WithResult(request, kResultNoKey), kRequestBlockOffset + 8),
                          Error("bad-reply", KORVELIN_E_BAD_REPLY)));
  return replies;
}

// Exits with 1, apart from the usage error's 2, so a build step that runs the generator stops on
// any mismatch.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "korvelin-conformance-gen: %s\n", what.c_str());
  std::exit(1);
}

// Checks that the daemon decodes `block` into the fields of `request`.
void ExpectDecodes(const Case& c, const KeyParam& param) {
  // Compares all ten fields, including every kDataSize byte of data. The bytes past a case's data
  // must therefore decode as zero too.
  const korvelin_request& r = c.request;
  if (param.Head[0] != r.head[0] || param.Head[1] != r.head[1] || param.OpCode != r.op_code ||
      param.Model != r.model || param.Serial != r.serial || param.VokAddr != r.addr ||
      param.VokBytes != r.bytes || std::memcmp(param.Data, r.data, kDataSize) != 0 ||
      param.Password != r.password || param.HostID != r.host_id) {
    Fail("the daemon decodes case " + c.name + " into other fields");
  }
}

// Writes the plain kind word, then the client codec's block at kRequestBlockOffset. It decodes
// that block with the daemon's DecodeInParam before making any reply, so a codec mismatch stops
// the generator.
Json PlainCase(const Case& c, uint32_t seed) {
  Body request{};
  StoreLe32(request.data(), static_cast<uint32_t>(kPlainRequestKind));
  client::BuildPlainBlock(c.request, seed, request.data() + kRequestBlockOffset);
  KeyParam param{};
  DecodeInParam(request.data() + kRequestBlockOffset, &param);
  ExpectDecodes(c, param);
  const Body success = fake::AnswerLikeTheDaemon(request, KeyFor(c)).body;

  Json replies = CommonReplies(c, request, success);
  // Each extra plain reply flips one bit of the success reply: the seed, an echoed byte, or the
  // result inside the block.
  constexpr std::size_t kBlock = kRequestBlockOffset;
  replies.push_back(Reply("success-other-seed", Flipped(success, kBlock + 8),
                          Error("bad-reply", KORVELIN_E_BAD_REPLY)));
  replies.push_back(Reply("success-wrong-echo", Flipped(success, kBlock + kPlainReplyOffset + 2),
                          Error("bad-reply", KORVELIN_E_BAD_REPLY)));
  replies.push_back(Reply("success-result-in-block", Flipped(success, kBlock + kPlainResultOffset),
                          Error("bad-reply", KORVELIN_E_BAD_REPLY)));

  // "random" holds the seed's little-endian bytes, which fixed_random.c feeds to the client's
  // getrandom so that it picks this seed. Seed 0x9E3779B9 gives B9 79 37 9E.
  std::array<uint8_t, 4> seed_bytes;
  StoreLe32(seed_bytes.data(), seed);
  return Json{{"name", c.name},
              {"operation", c.operation},
              {"key", KeyJson(c.key)},
              {"args", c.args},
              {"seed", seed},
              {"random", Hex(seed_bytes.data(), seed_bytes.size())},
              {"request", Hex(request.data(), request.size())},
              {"replies", std::move(replies)}};
}

// Seals the client's record under the fake daemon's key. It then opens the block with the daemon's
// own code, which checks the seal and also yields the state (key and nonce) needed to seal replies
// below.
Json EnvelopeCase(const Case& c, const std::array<uint8_t, kEnvelopeNonceSize>& nonce) {
  const uint8_t* key = fake::kFakeDaemonKey.data();
  std::array<uint8_t, kRecordSize> record;
  client::BuildInRecord(c.request, record.data());
  Body request{};
  StoreLe32(request.data(), static_cast<uint32_t>(kEnvelopeRequestKind));
  if (client::SealRequest(key, nonce.data(), record.data(), request.data() + kRequestBlockOffset) !=
      KORVELIN_OK) {
    Fail("cannot seal case " + c.name);
  }
  std::array<uint8_t, kRecordSize> opened{};
  EnvelopeState state{};
  if (OpenRequestBlock(key, request.data() + kRequestBlockOffset, opened.data(), &state) != 0) {
    Fail("the daemon cannot open case " + c.name);
  }
  KeyParam param{};
  ReadInRecord(opened.data(), &param);
  ExpectDecodes(c, param);
  const Body success = fake::AnswerLikeTheDaemon(request, KeyFor(c)).body;

  // A reply sealed properly under the key but saying something else.
  auto resealed = [&](const std::function<void(uint8_t*)>& change) {
    // Resealed replies carry a valid tag, so the client must refuse them for what they say rather
    // than for a broken seal.
    std::array<uint8_t, kRecordSize> out{};
    if (!c.key_output.empty())
      std::memcpy(out.data() + kOutRecordOutputOffset, c.key_output.data(), c.key_output.size());
    // The success fields are written after the key's bytes are copied and before the change is
    // applied, so each change alters a reply that would otherwise pass.
    WriteOutRecordSuccess(c.request.op_code, out.data());
    change(out.data());
    Body body = success;
    if (SealReplyBlock(state.Key, state.Nonce, out.data(),
                       body.data() + kRequestBlockOffset + kEnvelopeReplyOffset) != 0) {
      Fail("cannot seal a reply of case " + c.name);
    }
    return body;
  };

  Json replies = CommonReplies(c, request, success);
  // Where the sealed reply starts within the body; the tag follows its sealed part.
  constexpr std::size_t kReply = kRequestBlockOffset + kEnvelopeReplyOffset;
  const Json bad = Error("bad-reply", KORVELIN_E_BAD_REPLY);
  replies.push_back(
      Reply("tampered-tag",
            Flipped(success, kReply + kEnvelopeReplySealedSize + kEnvelopeReplyTagSize - 1), bad));
  // Flips byte 20 of the sealed reply.
  replies.push_back(Reply("tampered-record", Flipped(success, kReply + 20), bad));
  // Flips byte 100 of the request block carried in the reply, so the reply no longer matches the
  // request that was sent.
  replies.push_back(
      Reply("success-other-request", Flipped(success, kRequestBlockOffset + 100), bad));
  replies.push_back(Reply("sealed-other-op-code", resealed([](uint8_t* r) {
                            // Adds one to the op code, wrapping at 256.
                            r[kOutRecordOpCode] = static_cast<uint8_t>(r[kOutRecordOpCode] + 1);
                          }),
                          bad));
  replies.push_back(Reply("sealed-failure-result",
                          resealed([](uint8_t* r) { StoreLe32(r + kOutRecordResult, 20022); }),
                          bad));
  // Clears byte 0 of the reply record.
  replies.push_back(Reply("sealed-without-marker", resealed([](uint8_t* r) { r[0] = 0; }), bad));

  // "random" repeats the nonce, so fixed_random.c makes the client use exactly this nonce.
  return Json{{"name", c.name},
              {"operation", c.operation},
              {"key", KeyJson(c.key)},
              {"args", c.args},
              {"nonce", Hex(nonce.data(), nonce.size())},
              {"random", Hex(nonce.data(), nonce.size())},
              {"record", Hex(record.data(), record.size())},
              {"request", Hex(request.data(), request.size())},
              {"replies", std::move(replies)}};
}

// ordered_json keeps the keys in insertion order and dump(1) indents by one space, so repeated
// runs write identical files. The stream state is checked after the write.
void WriteFile(const std::string& path, const Json& json) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json.dump(1) << '\n';
  if (!out) Fail("cannot write " + path);
}

}  // namespace
}  // namespace korvelin

int main(int argc, char** argv) {
  using namespace korvelin;
  // Anything other than exactly one directory argument exits with 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvelin-conformance-gen DIRECTORY\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<Case> cases = AllCases();

  Json plain = Json::array();
  Json envelope = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Seeds from 0 up to the one whose mask wraps around (0xFFFFFFFF).
    const auto n = static_cast<uint32_t>(i);
    // Index 0 gets 0 and the last index 0xFFFFFFFF. The rest get 0x9E3779B9 * i mod 2^32, so i = 2
    // gives 0x3C6EF372.
    const uint32_t seed = i == 0 ? 0 : i + 1 == cases.size() ? 0xFFFFFFFFu : 0x9E3779B9u * n;
    plain.push_back(PlainCase(cases[i], seed));
    // Nonces with bit 7 of byte 0 clear, the first at its highest value.
    std::array<uint8_t, kEnvelopeNonceSize> nonce;
    for (std::size_t k = 0; k < nonce.size(); ++k) {
      // Byte k is (0xC3 * (n + 1) + 0x1D * k) mod 256. For n = 1, byte 0 is 0x86 and byte 1 is
      // 0xA3.
      nonce[k] = static_cast<uint8_t>(0xC3 * (n + 1) + 0x1D * k);
    }
    // For n = 1, byte 0 becomes 0x86 & 0x7F = 0x06.
    nonce[0] = i == 0 ? 0x7F : static_cast<uint8_t>(nonce[0] & 0x7F);
    envelope.push_back(EnvelopeCase(cases[i], nonce));
  }
  // The test asserts format 1 and a non-empty case list. envelope.json also carries the key that
  // the test passes to korvelin_set_envelope_key.
  WriteFile(dir + "/plain.json",
            Json{{"format", 1}, {"kind", kPlainRequestKind}, {"cases", plain}});
  WriteFile(dir + "/envelope.json",
            Json{{"format", 1},
                 {"kind", kEnvelopeRequestKind},
                 {"key", Hex(fake::kFakeDaemonKey.data(), fake::kFakeDaemonKey.size())},
                 {"cases", envelope}});
  return 0;
}
