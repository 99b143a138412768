/*
 * Reads the daemon's status document from the status socket beside the request socket, then prints
 * it for kvctl status and kvctl keys as aligned text tables or as JSON. ReadDaemonStatus derives
 * the status path, reads the socket and parses the reply, and both subcommands start from it. If
 * the read fails, ShowDaemonStatus falls back to ShowStatus's ping. ListDaemonKeys instead reports
 * the failure through StatusFailure, and with --usb it skips the daemon and goes to ListKeys
 * before any read. Every table goes through PrintTable, so all columns share one layout.
 */
#include "client/kvctl_status.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "client/korvelin.h"
#include "client/kvctl_keyless.h"

namespace korvelin::kvctl {
namespace {

// An empty result stands for "StatusSocketBeside could not form a path that fits in 4096 bytes".
// ReadDaemonStatus turns that into KORVELIN_E_ARGUMENT.
std::string StatusPath(const std::string& socket_path) {
  char path[4096];
  if (!client::StatusSocketBeside(socket_path.c_str(), path, sizeof path)) return "";
  return path;
}

// The cast drops the fraction of a second. For example, 1765617050.5 prints as 2025-12-13 09:10:50
// UTC, as the status test expects.
std::string UtcTime(double seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// Rows of columns, each column as wide as its widest cell, two blanks apart.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  // Widths grow to the longest row, so rows of different lengths are fine. A short row just leaves
  // the later columns out.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    // Each cell gets a leading blank, so every line begins with two blanks. Padding of
    // widths[i]-size+1 before the next cell's blank leaves two blanks past the widest cell. For
    // example, with a column header "bus" and a cell "1", four blanks follow the "1". The last
    // cell is not padded, so lines have no trailing blanks.
    std::string line = " ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += " " + row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
}

// Any negative number prints as "-", so a negative field shows as a dash in every table that uses
// this.
std::string Number(int64_t n) {
  return n < 0 ? "-" : std::to_string(n);
}

// A negative probe means the daemon could not list USB. It is reported in place of the table, even
// if keys were sent.
void PrintKeys(const client::StatusDocument& d) {
  if (d.probe < 0) {
    std::printf("keys: the daemon cannot list USB (probe %lld)\n", static_cast<long long>(d.probe));
    return;
  }
  if (d.keys.empty()) {
    std::printf("keys: none attached\n");
    return;
  }
  std::printf("keys (found by the last probe: %lld):\n", static_cast<long long>(d.probe));
  std::vector<std::vector<std::string>> rows = {
      {"serial", "model", "generation", "bus", "address"}};
  for (const client::StatusKey& k : d.keys) {
    rows.push_back({std::to_string(k.serial), Number(k.model), k.generation, Number(k.bus),
                    Number(k.address)});
  }
  PrintTable(rows);
}

// Prints nothing at all when no key was passed over. Each row's time is when the daemon will ask
// that key again.
void PrintSilentKeys(const client::StatusDocument& d) {
  if (d.silent_keys.empty()) return;
  std::printf("keys passed over (they did not answer the identity request):\n");
  std::vector<std::vector<std::string>> rows = {{"bus", "address", "asked again after"}};
  for (const client::StatusSilentKey& k : d.silent_keys)
    rows.push_back({Number(k.bus), Number(k.address), UtcTime(k.until_unix)});
  PrintTable(rows);
}

// The same text goes to standard error in both modes. With --json it is also written to standard
// output as {"result":N,"error":"..."}. The exit status comes from the library result through
// ExitStatusFor.
int StatusFailure(const Command& c, const std::string& status_path, int result,
                  const std::string& what) {
  const std::string text = what + " (" + status_path + ") [" + std::to_string(result) + "]";
  if (c.json) {
    std::printf("{\"result\":%d,\"error\":%s}\n", result, JsonString(text).c_str());
  }
  std::fprintf(stderr, "kvctl: %s\n", text.c_str());
  return ExitStatusFor(result);
}

}  // namespace

// json is filled before parsing, so the caller can echo the raw text. A read failure is passed
// through unchanged, and only a parse failure becomes KORVELIN_E_BAD_REPLY.
int ReadDaemonStatus(const std::string& socket_path, int timeout_ms, std::string* json,
                     client::StatusDocument* document) {
  const std::string path = StatusPath(socket_path);
  if (path.empty()) return KORVELIN_E_ARGUMENT;
  const int read = client::ReadStatusSocket(path.c_str(), timeout_ms, json);
  if (read != KORVELIN_OK) return read;
  return client::ParseStatusDocument(*json, document) == 0 ? KORVELIN_OK : KORVELIN_E_BAD_REPLY;
}

int ShowDaemonStatus(const Command& c) {
  std::string json;
  client::StatusDocument d;
  const int result = ReadDaemonStatus(c.socket_path, c.timeout_ms, &json, &d);
  if (result != KORVELIN_OK) {
    // An older daemon has no status socket; a broken one is said so before
    // the ping tells whether the daemon answers at all.
    if (result != KORVELIN_E_NO_DAEMON) {
      std::fprintf(stderr, "kvctl: status socket %s: %s [%d]; asking the request socket\n",
                   StatusPath(c.socket_path).c_str(), korvelin_strerror(result), result);
    }
    // The ping's exit status and messages are what the user gets, so a missing daemon is still
    // reported by the request socket's not-running text.
    return ShowStatus(c);
  }
  if (c.json) {
    // The document is echoed as read. A newline is added only when it does not already end with
    // one.
    std::printf("%s%s", json.c_str(), !json.empty() && json.back() == '\n' ? "" : "\n");
    return kExitOk;
  }
  std::printf("ziravudoz %s, pid %s, user %s (uid %s), started %s\n", d.version.c_str(),
              Number(d.pid).c_str(), d.user.c_str(), Number(d.uid).c_str(),
              UtcTime(static_cast<double>(d.started_unix)).c_str());
  std::printf("socket %s, status %s\n", c.socket_path.c_str(), StatusPath(c.socket_path).c_str());
  PrintKeys(d);
  PrintSilentKeys(d);
  if (d.requests.empty()) {
    std::printf("requests: none yet\n");
  } else {
    std::printf("requests since the start:\n");
    std::vector<std::vector<std::string>> rows = {{"kind", "result", "count"}};
    for (const client::StatusCounter& r : d.requests) {
      rows.push_back({std::to_string(r.kind), std::to_string(r.result), std::to_string(r.count)});
    }
    PrintTable(rows);
  }
  std::printf(
      "queue: %lld waiting, %lld dropped, %lld throttled, %lld unread and blocked, %lld not run "
      "(reply undeliverable)\n",
      static_cast<long long>(d.waiting), static_cast<long long>(d.dropped),
      static_cast<long long>(d.throttled), static_cast<long long>(d.unread_blocked),
      static_cast<long long>(d.undeliverable));
  if (d.has_stream) {
    std::printf("stream socket: %lld connections, %lld refused, %lld closed for stalling\n",
                static_cast<long long>(d.stream_connections),
                static_cast<long long>(d.stream_refused), static_cast<long long>(d.stream_stalled));
  }
  // The policy lines appear only when the document marks the policy as known. Zero files means no
  // policy is in force.
  if (d.policy.known) {
    if (d.policy.file_count == 0) {
      std::printf("access policy: none, every user may use every key\n");
    } else {
      // Picks the singular only for exactly one: count(1, "rule", "rules") gives "1 rule", and 0
      // gives "0 rules".
      const auto count = [](int64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
      };
      std::printf("access policy: %s from %s, loaded %s; %s refused\n",
                  count(d.policy.rules, "rule", "rules").c_str(),
                  count(d.policy.file_count, "file", "files").c_str(),
                  UtcTime(d.policy.loaded_unix).c_str(),
                  count(d.policy.refused, "request", "requests").c_str());
    }
    // A failed reload is reported whether or not a policy is in force.
    if (!d.policy.reload_error.empty()) {
      std::printf("access policy not reloaded at %s, the one in force is kept: %s\n",
                  UtcTime(d.policy.reload_error_unix).c_str(), d.policy.reload_error.c_str());
    }
  }
  // Only "all" means the daemon listed every user's failures. Any other value is worded as the
  // caller's own.
  const std::string whose = d.failures_of == "all" ? "of every user" : "of your requests";
  if (d.failures.empty()) {
    std::printf("failures %s: none\n", whose.c_str());
    return kExitOk;
  }
  std::printf("recent failures %s, newest last:\n", whose.c_str());
  std::vector<std::vector<std::string>> rows = {
      {"time", "uid", "kind", "serial", "model", "op", "stage", "cause"}};
  for (const client::StatusFailure& f : d.failures) {
    // The serial column shows "-" unless the entry says the key was identified.
    rows.push_back({UtcTime(f.time_unix), Number(f.uid), std::to_string(f.kind),
                    f.identified ? std::to_string(f.serial) : "-", Number(f.model), Number(f.op),
                    std::to_string(f.stage), f.cause + ": " + f.text});
  }
  PrintTable(rows);
  return kExitOk;
}

int ListDaemonKeys(const Command& c) {
  // --usb reads USB directly and never touches the status socket.
  if (c.usb) return ListKeys(c);
  std::string json;
  client::StatusDocument d;
  const int result = ReadDaemonStatus(c.socket_path, c.timeout_ms, &json, &d);
  // A missing status socket gets its own wording that points to --usb. Other failures use the
  // library's error text.
  if (result == KORVELIN_E_NO_DAEMON) {
    return StatusFailure(c, StatusPath(c.socket_path), result,
                         "no status socket: the daemon is not running or too old to tell its "
                         "keys; 'kvctl keys --usb' reads USB directly");
  }
  if (result != KORVELIN_OK) {
    return StatusFailure(c, StatusPath(c.socket_path), result,
                         std::string("status socket: ") + korvelin_strerror(result));
  }
  if (c.json) {
    // The JSON is built by hand, not echoed. Strings go through JsonString, and each key after the
    // first is preceded by a comma.
    std::string line = "{\"result\":0,\"probe\":" + std::to_string(d.probe) + ",\"keys\":[";
    for (std::size_t i = 0; i < d.keys.size(); ++i) {
      const client::StatusKey& k = d.keys[i];
      line += std::string(i == 0 ? "" : ",") + "{\"serial\":" + std::to_string(k.serial) +
              ",\"model\":" + std::to_string(k.model) +
              ",\"generation\":" + JsonString(k.generation) + ",\"bus\":" + std::to_string(k.bus) +
              ",\"address\":" + std::to_string(k.address) + "}";
    }
    std::printf("%s]}\n", line.c_str());
    // The JSON is printed even for a negative probe, but the exit status still reports the
    // failure.
    return d.probe < 0 ? kExitSystem : kExitOk;
  }
  if (d.probe < 0) {
    std::fprintf(stderr, "kvctl: the daemon cannot list USB (probe %lld)\n",
                 static_cast<long long>(d.probe));
    return kExitSystem;
  }
  if (d.keys.empty()) std::printf("no keys attached\n");
  for (const client::StatusKey& k : d.keys) {
    // Bus and address are zero-padded to three digits, so bus 1 prints as 001.
    std::printf("serial %u  model %s  %s  bus %03d address %03d\n", static_cast<unsigned>(k.serial),
                Number(k.model).c_str(), k.generation.c_str(), k.bus, k.address);
  }
  return kExitOk;
}

}  // namespace korvelin::kvctl
