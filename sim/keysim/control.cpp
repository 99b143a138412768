/*
 * Turns control lines into ControlCommand values and serves the Unix stream socket they arrive on.
 * Words splits a line into words, and ParseControlCommand checks the verb's argument count before
 * handing each argument to a small parser that sets a reason on failure. ControlServer owns the
 * listening descriptor and one Connection per client. The caller polls PollFds, passes each
 * readable descriptor to OnReadable, which buffers bytes per connection and yields complete lines,
 * and answers them through Reply. Drop closes a connection and removes it from the list, so a
 * descriptor from an earlier PollFds can be gone by the time it is replied to.
 */
#include "sim/keysim/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace korvelin::keysim {
namespace {

// A line longer than this is not a command: the connection is dropped.
constexpr std::size_t kMaxLine = 4096;

// Runs of space, tab or carriage return separate words and never yield an empty word, so "
// unplug\t#3 \r" gives exactly two words; the views point into `line`, which must outlive them.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Accepts only a whole unsigned decimal with nothing around it: from_chars fails on "-1" and stops
// early on "12x", leaving `end` short of the text's end. Empty text is refused explicitly, and
// `*value` is written only on success.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value) {
  uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || parsed > max)
    return false;
  *value = parsed;
  return true;
}

// '#' followed by a number up to 1000000 selects by id; anything else must be a serial that fits
// in 32 bits. The serial path leaves by_id untouched, which works because ParseControlCommand
// always passes a freshly built command whose by_id is false.
int ParseSelector(std::string_view text, KeySelector* key, std::string* error) {
  uint64_t value = 0;
  if (!text.empty() && text[0] == '#') {
    if (!ParseNumber(text.substr(1), 1000000, &value)) {
      *error = "bad key id '" + std::string(text) + "'";
      return 1;
    }
    key->by_id = true;
    key->id = static_cast<int>(value);
    return 0;
  }
  if (!ParseNumber(text, UINT32_MAX, &value)) {
    *error = "bad key '" + std::string(text) + "' (a serial number or #ID)";
    return 1;
  }
  key->serial = static_cast<uint32_t>(value);
  return 0;
}

// "id" stands for identity transfers; any other word outside the four is refused with a reason
// listing them.
int ParseFilter(std::string_view text, TransferFilter* filter, std::string* error) {
  if (text == "any") {
    *filter = TransferFilter::kAny;
  } else if (text == "out") {
    *filter = TransferFilter::kOut;
  } else if (text == "in") {
    *filter = TransferFilter::kIn;
  } else if (text == "id") {
    *filter = TransferFilter::kIdentity;
  } else {
    *error = "bad transfer kind '" + std::string(text) + "' (out, in, id or any)";
    return 1;
  }
  return 0;
}

}  // namespace

int ParseControlCommand(std::string_view line, ControlCommand* command, std::string* error) {
  const std::vector<std::string_view> words = Words(line);
  if (words.empty()) {
    *error = "empty command";
    return 1;
  }
  const std::string_view verb = words[0];
  const std::size_t args = words.size() - 1;
  // Built apart from the caller's command and moved into it only at the end, so a refused line
  // leaves `*command` unchanged.
  ControlCommand parsed;
  // Counts only the words after the verb; on a wrong count it sets the reason itself, so each
  // branch only has to return 1.
  auto want = [&](std::size_t least, std::size_t most) {
    if (args >= least && args <= most) return true;
    *error = "wrong number of arguments to " + std::string(verb);
    return false;
  };
  if (verb == "plug") {
    if (!want(1, 1)) return 1;
    SimulatedKeyOption key_option;
    if (ParseSimulatedKeyOption(words[1], &key_option, error) != 0) return 1;
    parsed.verb = ControlCommand::Verb::kPlug;
    parsed.key_option = std::move(key_option);
  } else if (verb == "plug-external") {
    if (!want(1, 1)) return 1;
    ExternalKeyOption key_option;
    if (ParseExternalKeyOption(words[1], &key_option, error) != 0) return 1;
    parsed.verb = ControlCommand::Verb::kPlugExternal;
    parsed.key_option = std::move(key_option);
  } else if (verb == "unplug") {
    if (!want(1, 1) || ParseSelector(words[1], &parsed.key, error) != 0) return 1;
    parsed.verb = ControlCommand::Verb::kUnplug;
  } else if (verb == "fail" || verb == "stall" || verb == "short-id") {
    // short-id allows no filter word: its upper limit of two arguments makes "short-id 900000 1
    // in" a count error, and its filter stays kAny.
    const bool short_id = verb == "short-id";
    if (!want(2, short_id ? 2 : 3) || ParseSelector(words[1], &parsed.key, error) != 0) return 1;
    uint64_t count = 0;
    // The count must be 1 to 1000000, so "fail 900000 0" is refused, and the bound keeps the later
    // cast to int in range.
    if (!ParseNumber(words[2], 1000000, &count) || count == 0) {
      *error = "bad count '" + std::string(words[2]) + "'";
      return 1;
    }
    // With only two arguments the filter keeps its default, kAny.
    if (args == 3 && ParseFilter(words[3], &parsed.filter, error) != 0) return 1;
    parsed.verb = ControlCommand::Verb::kFault;
    parsed.fault = verb == "fail"    ? FaultKind::kFail
                   : verb == "stall" ? FaultKind::kStall
                                     : FaultKind::kShortIdentity;
    parsed.count = static_cast<int>(count);
  } else if (verb == "open-fail") {
    if (!want(2, 2) || ParseSelector(words[1], &parsed.key, error) != 0) return 1;
    if (words[2] != "on" && words[2] != "off") {
      *error = "open-fail takes on or off";
      return 1;
    }
    parsed.verb = ControlCommand::Verb::kOpenFailure;
    parsed.on = words[2] == "on";
  } else if (verb == "latency") {
    if (!want(2, 2) || ParseSelector(words[1], &parsed.key, error) != 0 ||
        ParseTransferLatency(words[2], &parsed.latency_us, error) != 0)
      return 1;
    parsed.verb = ControlCommand::Verb::kLatency;
  } else if (verb == "list") {
    if (!want(0, 0)) return 1;
    parsed.verb = ControlCommand::Verb::kList;
  } else if (verb == "quit") {
    if (!want(0, 0)) return 1;
    parsed.verb = ControlCommand::Verb::kQuit;
  } else {
    *error = "unknown command '" + std::string(verb) + "'";
    return 1;
  }
  *command = std::move(parsed);
  return 0;
}

std::unique_ptr<ControlServer> ControlServer::Open(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, so a path of exactly sizeof sun_path
  // bytes is refused.
  if (path.size() >= sizeof address.sun_path) {
    *error = "control socket path too long: " + path;
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  // Replace a socket left by an earlier run, but never another kind of file.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return nullptr;
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<ControlServer>(new ControlServer(path, fd));
}

// Removing the socket file lets the next Open bind the same path without meeting a leftover
// socket.
ControlServer::~ControlServer() {
  for (const Connection& connection : connections_) close(connection.fd);
  close(listen_fd_);
  unlink(path_.c_str());
}

std::vector<int> ControlServer::PollFds() const {
  std::vector<int> fds{listen_fd_};
  for (const Connection& connection : connections_) fds.push_back(connection.fd);
  return fds;
}

// A descriptor that is neither the listener nor a kept connection (already dropped) is ignored.
// Bytes accumulate in the connection's pending buffer, each complete line is handed out with its
// fd and removed, and a trailing part without a newline waits for the next read.
void ControlServer::OnReadable(int fd, std::vector<std::pair<int, std::string>>* lines) {
  if (fd == listen_fd_) {
    const int connection = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) connections_.push_back({connection, {}});
    return;
  }
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [fd](const Connection& c) { return c.fd == fd; });
  if (it == connections_.end()) return;
  char buffer[1024];
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  // EAGAIN or EINTR means nothing was read and the connection stays; zero is the peer closing and
  // any other error also drops it.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    Drop(fd);
    return;
  }
  it->pending.append(buffer, static_cast<std::size_t>(n));
  std::size_t newline = 0;
  while ((newline = it->pending.find('\n')) != std::string::npos) {
    lines->emplace_back(fd, it->pending.substr(0, newline));
    it->pending.erase(0, newline + 1);
  }
  // Lines already collected from this read still reach the caller after the drop; replying to them
  // then finds no connection and does nothing.
  if (it->pending.size() > kMaxLine) Drop(fd);
}

// A connection dropped earlier is skipped, so replies to lines collected before a drop just
// vanish.
void ControlServer::Reply(int fd, const std::string& line) {
  if (std::none_of(connections_.begin(), connections_.end(),
                   [fd](const Connection& c) { return c.fd == fd; }))
    return;
  const std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error and a drop, instead of a
    // SIGPIPE to the whole process.
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Drop(fd);
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

// Erasing invalidates iterators into connections_, so callers return right after calling this.
void ControlServer::Drop(int fd) {
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [fd](const Connection& c) { return c.fd == fd; });
  if (it == connections_.end()) return;
  close(it->fd);
  connections_.erase(it);
}

}  // namespace korvelin::keysim
