// korvelin-bench-client: the client side of scripts/bench.sh. It runs inside
// the benchmark's private namespaces, with the daemon and the echo server
// already started, and measures in one run:
//
//   1. the echo floor, kind 99 and kind 16 with no key attached, and kind 99
//      over the stream socket, taken in turns so that the machine's noise
//      falls on all four;
//   2. after plugging an emulated key through keysim's control socket, the
//      keyed operations one at a time, with the link blocks each put on the
//      bus counted from keysim's trace;
//   3. kClients clients checking the key at once;
//   4. with 1, 8 and 32 keys attached (plugged one by one), a check of the
//      key and a request for an absent key, which is the probe alone, and
//      the probe's parts on the bus (korvelin-bench-bus).
//
// With --bus-latency US keysim gives every transfer that time, as a real bus
// does: then the client measures only the keyed operations, each against its
// bus floor (its transfers, identity reads included, times the transfer
// time), and phase 4.
//
// It prints a table and writes the same figures as JSON, and says which
// targets the figures meet; only a wrong reply makes it fail (exit 1), never
// a figure.
//
// Every client is one thread with one socket (the stream figure: one
// connection) and waits for each reply before it sends the next request.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_placement.h"
#include "bench/expected_blocks.h"
#include "bench/sample_stats.h"
#include "key/protocol/wire_format.h"
#include "key/wire.h"

namespace korvelin::bench {
namespace {

constexpr int32_t kUnusedKind = 99;
constexpr std::size_t kClients = 16;
// The emulated key of the keyed figures.
constexpr uint32_t kKeySerial = 905000;
constexpr uint8_t kKeyModel = 7;
// The other keys of phase 4 (kKeySerial is the first of them), and a key
// that is never attached.
constexpr uint32_t kOtherKeysSerial = 906000;
constexpr uint8_t kOtherKeysModel = 2;
constexpr uint32_t kAbsentSerial = 999999;
constexpr std::size_t kKeyCounts[] = {1, 8, 32};
using Body = std::array<uint8_t, kDatagramSize>;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string echo_path;
  std::string control_path;
  std::string trace_path;
  std::string json_path;
  std::string commit = "unknown";
  bool quick = false;
  bool keyless = false;        // the first phase only
  std::vector<pid_t> servers;  // the echo server and the daemon, to pin
  double bus_latency_us = 0;   // keysim's transfer time; 0: none
  std::string bus_costs_path;  // korvelin-bench-bus; empty: not run
};

// How many samples each figure takes.
struct Counts {
  int keyless;     // of the echo, kind 99 and kind 16 without a key, each
  int keyed;       // per keyed operation
  int per_client;  // checks per client when all check at once
  int warm_up;
  int many_keys;   // per figure and number of keys in phase 4
  int bus_rounds;  // of korvelin-bench-bus
};

constexpr Counts kFullCounts{5000, 300, 40, 200, 100, 20};
constexpr Counts kQuickCounts{100, 5, 2, 10, 3, 2};

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// One client: an autobound datagram socket that waits up to 30 s for a reply.
class Client {
 public:
  Client() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd_ == -1) return;
    sa_family_t family = AF_UNIX;
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&family), sizeof family) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    timeval timeout{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() {
    if (fd_ != -1) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ != -1; }

  // One round trip; the time from before the send to after the receive in
  // `us`. False when either step fails or the reply is not a whole datagram.
  bool RoundTrip(const sockaddr_un& to, const Body& request, Body* reply, double* us) {
    const auto start = Clock::now();
    if (sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(request.size())) {
      return false;
    }
    const ssize_t got = recv(fd_, reply->data(), reply->size(), 0);
    const auto end = Clock::now();
    *us = std::chrono::duration<double, std::micro>(end - start).count();
    return got == static_cast<ssize_t>(reply->size());
  }

 private:
  int fd_ = -1;
};

// One client of the stream socket: one connection that carries every
// request, as the clients keep theirs.
class StreamClient {
 public:
  StreamClient() {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd_ == -1) return;
    const sockaddr_un to = Address(kStreamSocketPath);
    timeval timeout{30, 0};
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~StreamClient() {
    if (fd_ != -1) close(fd_);
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool ok() const { return fd_ != -1; }

  // As Client::RoundTrip: the request written whole, then the 1024 bytes
  // of its reply read whole.
  bool RoundTrip(const Body& request, Body* reply, double* us) {
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    for (std::size_t got = 0; got < reply->size();) {
      const ssize_t n = recv(fd_, reply->data() + got, reply->size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    *us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return true;
  }

 private:
  int fd_ = -1;
};

Body KindOnly(int32_t kind) {
  Body body{};
  StoreLe32(body.data(), static_cast<uint32_t>(kind));
  return body;
}

// A keyed operation of the benchmark.
struct Operation {
  const char* name;
  uint8_t op;
  uint16_t addr;
  uint16_t bytes;
};

constexpr Operation kCheck{"check", 1, 0, 0};
constexpr Operation kKeyedOperations[] = {
    kCheck,
    {"read 16 bytes", 2, 0, 16},
    {"write 16 bytes", 3, 16, 16},
    {"compute", 4, 0, 16},
};

Body PlainRequest(const Operation& operation, uint32_t seed, uint32_t serial = kKeySerial,
                  uint8_t model = kKeyModel) {
  KeyParam param{};
  param.Head[0] = 0x4B;
  param.Head[1] = 0x56;
  param.OpCode = operation.op;
  param.Model = model;
  param.Serial = serial;
  param.Seed = seed;
  param.VokAddr = operation.addr;
  param.VokBytes = operation.bytes;
  for (std::size_t i = 0; i < operation.bytes; ++i) param.Data[i] = static_cast<uint8_t>(i * 13);
  ScrambleKeyParam(&param);
  Body body{};
  StoreLe32(body.data(), static_cast<uint32_t>(kPlainRequestKind));
  WriteKeyParamImage(param, body.data() + kRequestBlockOffset);
  return body;
}

int32_t ResultOf(const Body& reply) {
  return static_cast<int32_t>(LoadLe32(reply.data()));
}

// keysim's line protocol: one command, one reply line.
bool ControlCommand(const std::string& path, const std::string& line, std::string* reply) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd == -1) return false;
  const sockaddr_un address = Address(path);
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const std::string sent = line + "\n";
  ok = ok && write(fd, sent.data(), sent.size()) == static_cast<ssize_t>(sent.size());
  reply->clear();
  char c = 0;
  while (ok && read(fd, &c, 1) == 1 && c != '\n') reply->push_back(c);
  close(fd);
  return ok && reply->rfind("ok", 0) == 0;
}

// Transfers of keysim's trace from a mark on, by kind.
struct Transfers {
  long out = 0;       // vendor OUT link blocks
  long in = 0;        // vendor IN link blocks
  long identity = 0;  // identity reads of the daemon's probe
  long failed = 0;    // any transfer whose outcome is not ok
};

long FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

Transfers CountTransfers(const std::string& path, long from) {
  Transfers t;
  std::ifstream trace(path);
  trace.seekg(from);
  std::string line;
  while (std::getline(trace, line)) {
    std::istringstream fields(line);
    std::string serial, direction, setup, data, outcome;
    if (!(fields >> serial >> direction >> setup >> data >> outcome)) continue;
    if (outcome != "ok") ++t.failed;
    if (setup.rfind("40", 0) == 0) {
      ++t.out;
    } else if (setup.rfind("c0", 0) == 0) {
      ++t.in;
    } else if (setup.rfind("80", 0) == 0) {
      ++t.identity;
    }
  }
  return t;
}

struct Row {
  std::string name;
  Summary summary;
  bool keyed = false;
  double out_blocks = 0;
  double expected_out_blocks = 0;  // by the in-memory run of the same requests
  double in_blocks = 0;
  double identity_reads = 0;
  long failed_transfers = 0;
  double bus_floor_us = 0;  // at bus speed: transfers x the transfer time
};

// The probe's parts on the bus, medians in microseconds
// (korvelin-bench-bus).
struct BusCosts {
  double list = 0;
  double open_close = 0;
  double one_by_one = 0;
  double probe = 0;
};

// Phase 4 with one number of keys attached.
struct ManyKeysRow {
  std::size_t keys = 0;
  Summary check;           // of the bench key
  Summary probe;           // a request for an absent key
  double probe_reads = 0;  // identity reads per such request
  std::optional<BusCosts> costs;
};

struct Concurrent {
  std::size_t clients = kClients;
  Summary summary;
  double seconds = 0;
  double per_second = 0;
  // Requests answered after one that was sent at least kClearlyLater after
  // them: arrival order broken (0 when the daemon keeps it).
  std::size_t overtaken = 0;

  // The longest latency in units of clients x the mean time the daemon took
  // per check in this phase: about 1 when arrival order is kept, whatever
  // the machine's speed while the phase ran.
  double max_in_services() const {
    return summary.max_us / (static_cast<double>(clients) * 1e6 / per_second);
  }
};

// Sends from different clients closer together than this may reach the
// socket in either order.
constexpr double kClearlyLaterUs = 1000;

// One request of the concurrent phase, in microseconds from the common start.
struct Span {
  double sent;
  double answered;
};

std::size_t CountOvertaken(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.sent < b.sent; });
  std::size_t overtaken = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    for (std::size_t j = i + 1; j < spans.size(); ++j) {
      if (spans[j].sent < spans[i].sent + kClearlyLaterUs) continue;
      if (spans[j].answered < spans[i].answered) {
        ++overtaken;
        break;
      }
    }
  }
  return overtaken;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "korvelin-bench-client: %s\n", why.c_str());
  std::exit(1);
}

// Waits until `request` to `to` is answered with `result`.
bool WaitForAnswer(const sockaddr_un& to, const Body& request, int32_t result, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    Client client;
    Body reply{};
    double us = 0;
    if (client.ok() && client.RoundTrip(to, request, &reply, &us) && ResultOf(reply) == result)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Phase 1: the floor, kind 99 and kind 16 without a key, and kind 99 over
// the stream socket, in turns of kRun round trips each, so that the
// machine's noise falls on all four alike.
// Strict alternation would not do: a round trip to another peer than the last
// one pays for waking a process that has gone cold, which is no cost of the
// request path. The first kSettle round trips of every turn are not counted.
constexpr int kRun = 200;
constexpr int kSettle = 10;

std::vector<Row> MeasureKeyless(const Options& options, const Counts& counts) {
  Client client;
  if (!client.ok()) Fail("cannot make a client socket");
  StreamClient stream;
  if (!stream.ok()) Fail(std::string("cannot connect to ") + kStreamSocketPath);
  using RoundTrip = std::function<bool(const Body&, Body*, double*)>;
  auto datagram_to = [&client](const std::string& path) -> RoundTrip {
    return [&client, to = Address(path)](const Body& request, Body* reply, double* us) {
      return client.RoundTrip(to, request, reply, us);
    };
  };
  struct Target {
    const char* name;
    RoundTrip round_trip;
    Body request;
    int32_t result;  // what the reply's first four bytes must hold
    std::vector<double> samples;
  };
  Target targets[] = {
      {"echo floor", datagram_to(options.echo_path), KindOnly(kUnusedKind), kUnusedKind, {}},
      {"kind 99", datagram_to(kSocketPath), KindOnly(kUnusedKind), kResultUnknownKind, {}},
      {"kind 16, no key",
       datagram_to(kSocketPath),
       PlainRequest(kCheck, 0x1234567),
       kResultNoKey,
       {}},
      {"kind 99, stream",
       [&stream](const Body& request, Body* reply, double* us) {
         return stream.RoundTrip(request, reply, us);
       },
       KindOnly(kUnusedKind),
       kResultUnknownKind,
       {}},
  };
  const int turns = (counts.warm_up + counts.keyless + kRun - kSettle - 1) / (kRun - kSettle);
  for (int turn = 0; turn < turns; ++turn) {
    for (Target& t : targets) {
      for (int i = 0; i < kRun; ++i) {
        Body reply{};
        double us = 0;
        if (!t.round_trip(t.request, &reply, &us) || ResultOf(reply) != t.result)
          Fail(std::string(t.name) + ": wrong reply");
        if (i >= kSettle) t.samples.push_back(us);
      }
    }
  }
  std::vector<Row> rows;
  for (Target& t : targets) {
    // The first turns warm everything up.
    t.samples.erase(t.samples.begin(),
                    t.samples.begin() + std::min<std::ptrdiff_t>(counts.warm_up, t.samples.size()));
    if (t.samples.size() > static_cast<std::size_t>(counts.keyless))
      t.samples.resize(static_cast<std::size_t>(counts.keyless));
    rows.push_back(Row{t.name, Summarise(t.samples)});
  }
  return rows;
}

// Phase 2: each keyed operation alone, with its link blocks from the trace.
Row MeasureKeyed(const Options& options, const Counts& counts, const Operation& operation) {
  const sockaddr_un daemon = Address(kSocketPath);
  Client client;
  if (!client.ok()) Fail("cannot make a client socket");
  long expected_out = 0;
  auto run = [&](int n, std::vector<double>* samples) {
    for (int i = 0; i < n; ++i) {
      const Body request = PlainRequest(operation, 0x9E3779B9u * static_cast<uint32_t>(i));
      if (samples != nullptr) {
        const long blocks =
            ExpectedOutBlocks(request.data() + kRequestBlockOffset, kKeySerial, kKeyModel);
        if (blocks < 0) Fail(std::string(operation.name) + " fails in memory");
        expected_out += blocks;
      }
      Body reply{};
      double us = 0;
      if (!client.RoundTrip(daemon, request, &reply, &us) || ResultOf(reply) != 0)
        Fail(std::string(operation.name) + " failed on the emulated key");
      if (samples != nullptr) samples->push_back(us);
    }
  };
  run(std::min(counts.warm_up, 5), nullptr);
  const long mark = FileSize(options.trace_path);
  std::vector<double> samples;
  run(counts.keyed, &samples);
  const Transfers t = CountTransfers(options.trace_path, mark);
  Row row{operation.name, Summarise(samples), true};
  const double n = counts.keyed;
  row.out_blocks = static_cast<double>(t.out) / n;
  row.expected_out_blocks = static_cast<double>(expected_out) / n;
  row.in_blocks = static_cast<double>(t.in) / n;
  row.identity_reads = static_cast<double>(t.identity) / n;
  row.failed_transfers = t.failed;
  row.bus_floor_us = (row.out_blocks + row.in_blocks + row.identity_reads) * options.bus_latency_us;
  return row;
}

// Phase 3: every client checks the key at once, from a common start.
Concurrent MeasureConcurrent(const Counts& counts) {
  const sockaddr_un daemon = Address(kSocketPath);
  std::vector<std::vector<double>> samples(kClients);
  std::vector<std::vector<Span>> spans(kClients);
  std::atomic<bool> failed{false};
  Clock::time_point begin;
  std::barrier start(static_cast<std::ptrdiff_t>(kClients + 1));
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Client client;
      start.arrive_and_wait();
      for (int i = 0; i < counts.per_client && client.ok(); ++i) {
        const Body request =
            PlainRequest(kCheck, static_cast<uint32_t>(c << 20 | static_cast<unsigned>(i)));
        Body reply{};
        double us = 0;
        const double sent = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
        if (!client.RoundTrip(daemon, request, &reply, &us) || ResultOf(reply) != 0) {
          failed = true;
          return;
        }
        samples[c].push_back(us);
        spans[c].push_back(Span{sent, sent + us});
      }
      if (!client.ok()) failed = true;
    });
  }
  begin = Clock::now();
  start.arrive_and_wait();
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (failed) Fail("a concurrent check failed");
  std::vector<double> all;
  for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  Concurrent result;
  result.summary = Summarise(all);
  result.seconds = seconds;
  result.per_second = static_cast<double>(all.size()) / seconds;
  std::vector<Span> every;
  for (const auto& s : spans) every.insert(every.end(), s.begin(), s.end());
  result.overtaken = CountOvertaken(std::move(every));
  return result;
}

// Phase 4: more keys on the bus.

// Plugs a key through keysim and waits until the daemon serves it. One at a
// time: a process's queue of device events is short, and keysim may not
// overrun it.
void PlugAndWait(const Options& options, uint32_t serial, uint8_t model) {
  std::string reply;
  const std::string plug =
      "plug serial=" + std::to_string(serial) + ",model=" + std::to_string(model);
  if (!ControlCommand(options.control_path, plug, &reply)) Fail("keysim: " + plug + ": " + reply);
  if (!WaitForAnswer(Address(kSocketPath), PlainRequest(kCheck, serial, serial, model), 0, 15))
    Fail("the plugged key " + std::to_string(serial) + " does not answer a check");
}

// `n` round trips of `request` (after a few that are not counted), each
// answered with `result`; the identity reads per request from the trace.
Summary Repeat(const Options& options, const Counts& counts, const Body& request, int32_t result,
               int n, double* identity_reads) {
  const sockaddr_un daemon = Address(kSocketPath);
  Client client;
  if (!client.ok()) Fail("cannot make a client socket");
  std::vector<double> samples;
  long mark = 0;
  const int warm_up = std::min(counts.warm_up, 5);
  for (int i = 0; i < warm_up + n; ++i) {
    if (i == warm_up) mark = FileSize(options.trace_path);
    Body reply{};
    double us = 0;
    if (!client.RoundTrip(daemon, request, &reply, &us) || ResultOf(reply) != result)
      Fail("wrong reply with more keys attached");
    if (i >= warm_up) samples.push_back(us);
  }
  *identity_reads =
      static_cast<double>(CountTransfers(options.trace_path, mark).identity) / std::max(n, 1);
  return Summarise(samples);
}

// The line of korvelin-bench-bus with `keys` keys attached.
BusCosts MeasureBusCosts(const Options& options, const Counts& counts, std::size_t keys) {
  const std::string command =
      options.bus_costs_path + " --rounds " + std::to_string(counts.bus_rounds);
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) Fail("cannot run " + options.bus_costs_path);
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  const int status = pclose(out);
  BusCosts costs;
  std::size_t listed = 0;
  if (!read || status != 0 ||
      std::sscanf(line, "keys %zu list %lf open_close %lf one_by_one %lf probe %lf", &listed,
                  &costs.list, &costs.open_close, &costs.one_by_one, &costs.probe) != 5 ||
      listed != keys) {
    Fail(options.bus_costs_path + " failed: " + line);
  }
  return costs;
}

// The bench key is attached already; the others are plugged up to each count.
std::vector<ManyKeysRow> MeasureManyKeys(const Options& options, const Counts& counts) {
  std::vector<ManyKeysRow> rows;
  std::size_t attached = 1;
  for (const std::size_t keys : kKeyCounts) {
    for (; attached < keys; ++attached)
      PlugAndWait(options, kOtherKeysSerial + static_cast<uint32_t>(attached), kOtherKeysModel);
    ManyKeysRow row;
    row.keys = keys;
    double reads = 0;
    row.check =
        Repeat(options, counts, PlainRequest(kCheck, 0x2545F491u), 0, counts.many_keys, &reads);
    row.probe = Repeat(options, counts, PlainRequest(kCheck, 0x2545F491u, kAbsentSerial, kKeyModel),
                       kResultNoKey, counts.many_keys, &row.probe_reads);
    if (!options.bus_costs_path.empty()) row.costs = MeasureBusCosts(options, counts, keys);
    rows.push_back(row);
  }
  return rows;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// What one run measured; the keyed figures are missing after --keyless. At
// bus speed only the keyed figures (against their bus floor) and phase 4
// are taken.
struct Results {
  // The floor, kind 99, kind 16 without a key, kind 99 over the stream
  // socket, then the keyed.
  std::vector<Row> rows;
  bool pinned = false;  // the keyless figures taken with the servers pinned
  std::optional<Concurrent> concurrent;
  double bus_latency_us = 0;
  std::vector<Row> bus_rows;  // the keyed operations at bus speed
  std::vector<ManyKeysRow> many_keys;

  bool at_bus_speed() const { return bus_latency_us > 0; }
  double floor() const { return rows[0].summary.median_us; }
  const Row* check() const { return rows.size() > 4 ? &rows[4] : nullptr; }
  double concurrent_bound() const {
    return 1.2 * static_cast<double>(kClients) * check()->summary.median_us;
  }
  const ManyKeysRow* with_keys(std::size_t keys) const {
    for (const ManyKeysRow& row : many_keys)
      if (row.keys == keys) return &row;
    return nullptr;
  }
};

// The targets that the table is checked against; those of figures that
// the run did not take are missing.
struct Verdicts {
  std::optional<bool> unused_kind_median;  // kind 99 median <= 1.5 x floor median
  std::optional<bool> no_key_median;       // kind 16 without a key <= 2.5 x floor median
  std::optional<bool> keyless_p99;         // p99 of both <= 5 x floor median
  std::optional<bool> stream_median;       // kind 99 on the stream <= 1.1 x its datagram median
  std::optional<bool> concurrent_max;      // max with 16 clients <= 1.2 x 16 x single check
  // At bus speed, with 32 keys against 1: a check within 1.5 times, the
  // probe alone within 3 times.
  std::optional<bool> many_keys_check;
  std::optional<bool> many_keys_probe;
};

constexpr double kManyKeysCheckBound = 1.5;
constexpr double kManyKeysProbeBound = 3.0;

Verdicts Judge(const Results& r) {
  Verdicts v;
  if (!r.rows.empty()) {
    const double floor = r.floor();
    v.unused_kind_median = r.rows[1].summary.median_us <= 1.5 * floor;
    v.no_key_median = r.rows[2].summary.median_us <= 2.5 * floor;
    v.keyless_p99 = r.rows[1].summary.p99_us <= 5 * floor && r.rows[2].summary.p99_us <= 5 * floor;
    v.stream_median = r.rows[3].summary.median_us <= 1.1 * r.rows[1].summary.median_us;
  }
  if (r.concurrent && r.check())
    v.concurrent_max = r.concurrent->summary.max_us <= r.concurrent_bound();
  const ManyKeysRow* one = r.with_keys(1);
  const ManyKeysRow* most = r.with_keys(32);
  if (r.at_bus_speed() && one != nullptr && most != nullptr) {
    v.many_keys_check = most->check.median_us <= kManyKeysCheckBound * one->check.median_us;
    v.many_keys_probe = most->probe.median_us <= kManyKeysProbeBound * one->probe.median_us;
  }
  return v;
}

void PrintManyKeys(const Results& r) {
  const ManyKeysRow* one = r.with_keys(1);
  if (one == nullptr) return;
  std::printf(
      "\nkeys attached%s: a check of key %u, and a request for an absent key (the probe "
      "alone); the probe's parts by korvelin-bench-bus (us)\n",
      r.at_bus_speed() ? " at bus speed" : "", kKeySerial);
  std::printf("%5s %10s %8s %10s %8s %8s %8s %11s %11s %11s\n", "keys", "check us", "/1 key",
              "probe us", "/1 key", "reads", "list", "open+close", "one by one", "probe");
  for (const ManyKeysRow& row : r.many_keys) {
    std::printf("%5zu %10.1f %8.2f %10.1f %8.2f %8.2f", row.keys, row.check.median_us,
                row.check.median_us / one->check.median_us, row.probe.median_us,
                row.probe.median_us / one->probe.median_us, row.probe_reads);
    if (row.costs) {
      std::printf(" %8.1f %11.1f %11.1f %11.1f", row.costs->list, row.costs->open_close,
                  row.costs->one_by_one, row.costs->probe);
    }
    std::printf("\n");
  }
}

void PrintTable(const Options& options, const Results& r, const Verdicts& v,
                const std::string& date) {
  std::printf("korvelin end-to-end benchmark, %s, commit %s%s\n", date.c_str(),
              options.commit.c_str(), options.quick ? " (quick: too few samples to judge)" : "");
  if (!r.rows.empty()) {
    const double floor = r.floor();
    if (r.pinned)
      std::printf("keyless round trips: client on processor 0, echo server and daemon on 1\n");
    std::printf("%-18s %8s %10s %10s %9s %9s %7s %7s %7s %9s\n", "request", "samples", "median us",
                "p99 us", "median/fl", "p99/fl", "out", "out exp", "in", "identity");
    for (const Row& row : r.rows) {
      std::printf("%-18s %8zu %10.1f %10.1f %9.2f %9.2f", row.name.c_str(), row.summary.count,
                  row.summary.median_us, row.summary.p99_us, row.summary.median_us / floor,
                  row.summary.p99_us / floor);
      if (row.keyed) {
        std::printf(" %7.2f %7.2f %7.2f %9.2f", row.out_blocks, row.expected_out_blocks,
                    row.in_blocks, row.identity_reads);
      }
      std::printf("\n");
    }
  }
  if (r.concurrent && r.check()) {
    const Concurrent& con = *r.concurrent;
    std::printf(
        "%zu clients checking: %zu checks in %.2f s, %.1f checks/s; median %.1f us, "
        "p99 %.1f us, max %.1f us (bound 1.2 x %zu x %.1f us = %.1f us); max / (%zu x mean "
        "service time) %.2f; overtaken %zu\n",
        con.clients, con.summary.count, con.seconds, con.per_second, con.summary.median_us,
        con.summary.p99_us, con.summary.max_us, con.clients, r.check()->summary.median_us,
        r.concurrent_bound(), con.clients, con.max_in_services(), con.overtaken);
  }
  if (!r.bus_rows.empty()) {
    std::printf(
        "at bus speed: every transfer takes %.0f us; bus floor = transfers (out, in and "
        "identity reads) x %.0f us\n",
        r.bus_latency_us, r.bus_latency_us);
    std::printf("%-18s %8s %10s %10s %7s %7s %7s %9s %10s %9s\n", "request", "samples", "median us",
                "p99 us", "out", "out exp", "in", "identity", "bus us", "median/bus");
    for (const Row& row : r.bus_rows) {
      std::printf("%-18s %8zu %10.1f %10.1f %7.2f %7.2f %7.2f %9.2f %10.1f %9.2f\n",
                  row.name.c_str(), row.summary.count, row.summary.median_us, row.summary.p99_us,
                  row.out_blocks, row.expected_out_blocks, row.in_blocks, row.identity_reads,
                  row.bus_floor_us, row.summary.median_us / row.bus_floor_us);
    }
  }
  PrintManyKeys(r);
  auto mark = [](bool met) { return met ? "met" : "MISSED"; };
  std::string targets;
  auto add = [&](const std::string& text, const std::optional<bool>& verdict) {
    if (!verdict) return;
    targets += (targets.empty() ? "" : "; ") + text + ": " + mark(*verdict);
  };
  add("kind 99 median <= 1.5 x floor", v.unused_kind_median);
  add("kind 16 without a key <= 2.5 x floor", v.no_key_median);
  add("p99 of both <= 5 x floor", v.keyless_p99);
  if (!r.rows.empty()) {
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "kind 99 on the stream <= 1.1 x on datagrams (%.2f)",
                  r.rows[3].summary.median_us / r.rows[1].summary.median_us);
    add(ratio, v.stream_median);
  }
  add("16-client max <= 1.2 x 16 x check", v.concurrent_max);
  add("check with 32 keys <= 1.5 x with 1", v.many_keys_check);
  add("probe with 32 keys <= 3 x with 1", v.many_keys_probe);
  std::printf("targets: %s\n", targets.c_str());
}

std::string SummaryJson(const Summary& s) {
  return "\"samples\": " + std::to_string(s.count) + ", \"median_us\": " + Fixed(s.median_us, 1) +
         ", \"p99_us\": " + Fixed(s.p99_us, 1) + ", \"max_us\": " + Fixed(s.max_us, 1);
}

const char* Bool(bool b) {
  return b ? "true" : "false";
}

const char* Verdict(const std::optional<bool>& v) {
  return v ? Bool(*v) : "null";
}

std::string KeyedJson(const Row& row) {
  return ", \"out_blocks\": " + Fixed(row.out_blocks, 2) +
         ", \"expected_out_blocks\": " + Fixed(row.expected_out_blocks, 2) +
         ", \"in_blocks\": " + Fixed(row.in_blocks, 2) +
         ", \"identity_reads\": " + Fixed(row.identity_reads, 2) +
         ", \"failed_transfers\": " + std::to_string(row.failed_transfers);
}

bool WriteJson(const Options& options, const Results& r, const Verdicts& v,
               const std::string& date) {
  std::ostringstream j;
  j << "{\n  \"date\": \"" << date << "\",\n  \"commit\": \"" << options.commit
    << "\",\n  \"quick\": " << Bool(options.quick) << ",\n  \"keyless_pinned\": " << Bool(r.pinned)
    << ",\n  \"transfer_latency_us\": " << Fixed(r.bus_latency_us, 0) << ",\n  \"requests\": [\n";
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    const Row& row = r.rows[i];
    const double floor = r.floor();
    j << "    {\"name\": \"" << row.name << "\", " << SummaryJson(row.summary)
      << ", \"median_to_floor\": " << Fixed(row.summary.median_us / floor, 2)
      << ", \"p99_to_floor\": " << Fixed(row.summary.p99_us / floor, 2);
    if (row.keyed) j << KeyedJson(row);
    j << "}" << (i + 1 < r.rows.size() ? "," : "") << "\n";
  }
  j << "  ],\n  \"concurrent\": ";
  if (r.concurrent && r.check()) {
    const Concurrent& con = *r.concurrent;
    j << "{\"clients\": " << con.clients << ", " << SummaryJson(con.summary)
      << ", \"seconds\": " << Fixed(con.seconds, 3)
      << ", \"checks_per_second\": " << Fixed(con.per_second, 1)
      << ", \"max_bound_us\": " << Fixed(r.concurrent_bound(), 1)
      << ", \"max_in_services\": " << Fixed(con.max_in_services(), 2)
      << ", \"overtaken\": " << con.overtaken << "}";
  } else {
    j << "null";
  }
  j << ",\n  \"at_bus_speed\": [\n";
  for (std::size_t i = 0; i < r.bus_rows.size(); ++i) {
    const Row& row = r.bus_rows[i];
    j << "    {\"name\": \"" << row.name << "\", " << SummaryJson(row.summary) << KeyedJson(row)
      << ", \"bus_floor_us\": " << Fixed(row.bus_floor_us, 1)
      << ", \"median_to_bus\": " << Fixed(row.summary.median_us / row.bus_floor_us, 2) << "}"
      << (i + 1 < r.bus_rows.size() ? "," : "") << "\n";
  }
  j << "  ],\n  \"keys_attached\": [\n";
  for (std::size_t i = 0; i < r.many_keys.size(); ++i) {
    const ManyKeysRow& row = r.many_keys[i];
    j << "    {\"keys\": " << row.keys << ", \"check\": {" << SummaryJson(row.check)
      << "}, \"probe\": {" << SummaryJson(row.probe)
      << "}, \"probe_identity_reads\": " << Fixed(row.probe_reads, 2) << ", \"bus_costs_us\": ";
    if (row.costs) {
      j << "{\"list\": " << Fixed(row.costs->list, 1)
        << ", \"open_close\": " << Fixed(row.costs->open_close, 1)
        << ", \"one_by_one\": " << Fixed(row.costs->one_by_one, 1)
        << ", \"probe\": " << Fixed(row.costs->probe, 1) << "}";
    } else {
      j << "null";
    }
    j << "}" << (i + 1 < r.many_keys.size() ? "," : "") << "\n";
  }
  j << "  ],\n  \"targets_met\": {\"kind99_median\": " << Verdict(v.unused_kind_median)
    << ", \"kind16_no_key_median\": " << Verdict(v.no_key_median)
    << ", \"keyless_p99\": " << Verdict(v.keyless_p99)
    << ", \"kind99_stream_median\": " << Verdict(v.stream_median)
    << ", \"concurrent_max\": " << Verdict(v.concurrent_max)
    << ", \"many_keys_check\": " << Verdict(v.many_keys_check)
    << ", \"many_keys_probe\": " << Verdict(v.many_keys_probe) << "}\n}\n";
  std::ofstream out(options.json_path);
  out << j.str();
  return static_cast<bool>(out);
}

// Plugs the bench key and waits until the daemon serves it.
void PlugBenchKey(const Options& options) {
  const sockaddr_un daemon = Address(kSocketPath);
  std::string reply;
  const std::string plug =
      "plug serial=" + std::to_string(kKeySerial) + ",model=" + std::to_string(kKeyModel);
  if (!ControlCommand(options.control_path, plug, &reply)) Fail("keysim: " + plug + ": " + reply);
  if (!WaitForAnswer(daemon, PlainRequest(kCheck, 1), 0, 15))
    Fail("the plugged key does not answer a check");
}

// Phases 2, 3 and 4: the key is plugged, then measured alone and under
// load, then with more keys beside it.
void MeasureWithKey(const Options& options, const Counts& counts, Results* results) {
  PlugBenchKey(options);
  for (const Operation& operation : kKeyedOperations)
    results->rows.push_back(MeasureKeyed(options, counts, operation));
  results->concurrent = MeasureConcurrent(counts);
  results->many_keys = MeasureManyKeys(options, counts);
}

// At bus speed: the keyed operations against their bus floor, then phase 4.
void MeasureAtBusSpeed(const Options& options, const Counts& counts, Results* results) {
  PlugBenchKey(options);
  for (const Operation& operation : kKeyedOperations)
    results->bus_rows.push_back(MeasureKeyed(options, counts, operation));
  results->many_keys = MeasureManyKeys(options, counts);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--quick" || name == "--keyless") {
      (name == "--quick" ? o->quick : o->keyless) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--echo") {
      o->echo_path = value;
    } else if (name == "--control") {
      o->control_path = value;
    } else if (name == "--trace") {
      o->trace_path = value;
    } else if (name == "--json") {
      o->json_path = value;
    } else if (name == "--commit") {
      o->commit = value;
    } else if (name == "--server-pid") {
      o->servers.push_back(static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10)));
    } else if (name == "--bus-latency") {
      o->bus_latency_us = std::strtod(value.c_str(), nullptr);
    } else if (name == "--bus-costs") {
      o->bus_costs_path = value;
    } else {
      return false;
    }
  }
  return !o->echo_path.empty() && !o->control_path.empty() && !o->trace_path.empty() &&
         !o->json_path.empty() && o->bus_latency_us >= 0;
}

int Main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --echo PATH --control PATH --trace FILE --json FILE [--quick] "
                 "[--keyless] [--commit TEXT] [--server-pid PID]... [--bus-latency US] "
                 "[--bus-costs PROGRAM]\n",
                 argv[0]);
    return 2;
  }
  const Counts counts = options.quick ? kQuickCounts : kFullCounts;
  const sockaddr_un daemon = Address(kSocketPath);
  if (!WaitForAnswer(daemon, KindOnly(kUnusedKind), kResultUnknownKind, 15))
    Fail("the daemon does not answer");
  if (!WaitForAnswer(Address(options.echo_path), KindOnly(kUnusedKind), kUnusedKind, 15))
    Fail("the echo server does not answer");

  Results results;
  results.bus_latency_us = options.bus_latency_us;
  if (results.at_bus_speed()) {
    MeasureAtBusSpeed(options, counts, &results);
  } else {
    results.pinned = !options.servers.empty() && PinForRoundTrips(options.servers);
    results.rows = MeasureKeyless(options, counts);
    // The keyed figures and the concurrent clients run where the scheduler
    // puts them, as the daemon runs in service.
    if (results.pinned) UnpinAll(options.servers);
    if (!options.keyless) MeasureWithKey(options, counts, &results);
  }
  const Verdicts verdicts = Judge(results);
  const std::string date = UtcNow();
  PrintTable(options, results, verdicts, date);
  if (!WriteJson(options, results, verdicts, date)) Fail("cannot write " + options.json_path);
  return 0;
}

}  // namespace
}  // namespace korvelin::bench

int main(int argc, char** argv) {
  return korvelin::bench::Main(argc, argv);
}
