/*
 * Runs the two kvctl subcommands that need no key. ListKeys enumerates the attached keys straight
 * from USB through ListAttachedKeys and prints each one as text, or all of them as one JSON line.
 * ShowStatus sends a probe datagram to the daemon and reports whether it answered, with the
 * socket's mode and the round trip time. Both write failures to stderr, with access or startup
 * hints from the diagnosis texts, and return the exit status. In JSON mode one failure can thus
 * give a JSON line on stdout and a message on stderr.
 */
#include "client/kvctl_keyless.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/korvelin.h"
#include "client/kvctl_diagnosis.h"
#include "client/transport.h"
#include "key/usb/key_listing.h"
#include "key/viviro.h"
#include "key/wire.h"

namespace korvelin::kvctl {
namespace {

// Four hex digits after 0x; for example, 0x110 gives "0x0110", 6 characters plus the terminator in
// the 8-byte buffer.
std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
  return text;
}

// Why a key is listed as not answering.
std::string KeyProblem(const ListedKey& key) {
  // opened is tested first, because failure then holds the open's USB error. After a successful
  // open, a negative failure is the identity request's error and any other value is the count of
  // bytes received; for example, 5 gives "answered 5 of 8 bytes".
  if (!key.opened) return std::string("cannot be opened: ") + UsbErrorName(key.failure);
  if (key.failure < 0) return std::string("identity request failed: ") + UsbErrorName(key.failure);
  return "identity request answered " + std::to_string(key.failure) + " of 8 bytes";
}

}  // namespace

int ListKeys(const Command& c) {
  std::vector<ListedKey> keys;
  // A nonzero rc means the bus could not be enumerated at all. Keys that fail one by one come back
  // in keys instead.
  const int rc = ListAttachedKeys(static_cast<unsigned>(c.timeout_ms), &keys);
  if (rc != 0) {
    const std::string text = std::string("USB not available (") + UsbErrorName(rc) + ")";
    // In JSON mode the error still goes to stdout as a line with result KORVELIN_E_SYSTEM, and the
    // text also goes to stderr.
    if (c.json) {
      std::printf("{\"result\":%d,\"error\":%s}\n", KORVELIN_E_SYSTEM, JsonString(text).c_str());
    }
    std::fprintf(stderr, "kvctl: %s\n", text.c_str());
    // Where the bus itself is closed to those outside the group (the emulated
    // one of korvelin-keysim --device-group), the group is the likely cause.
    if (const UsbAccess access = CurrentUsbAccess(); geteuid() != 0 && !access.in_process) {
      std::fprintf(stderr, "kvctl: %s\n", UsbAccessText(access, "USB cannot be read").c_str());
    }
    return kExitSystem;
  }
  // Counted once up front. The lambda captures the count by value and reads the user's access only
  // when some key was denied.
  const auto denied =
      std::count_if(keys.begin(), keys.end(), [](const ListedKey& k) { return k.denied; });
  // An ordinary user meets this first: say which group the device nodes need.
  const auto explain_denied = [denied] {
    if (denied == 0) return;
    const std::string failed =
        std::to_string(denied) + (denied == 1 ? " key cannot" : " keys cannot") + " be opened";
    std::fprintf(stderr, "kvctl: %s\n", UsbAccessText(CurrentUsbAccess(), failed).c_str());
  };
  // The denied-key hint goes to stderr after the JSON, so stdout stays one parseable line.
  if (c.json) {
    std::string line = "{\"result\":0,\"keys\":[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const ListedKey& k = keys[i];
      line += std::string(i == 0 ? "" : ",") + "{\"bus\":" + std::to_string(k.bus) +
              ",\"address\":" + std::to_string(k.address) + ",\"bcd_device\":\"" +
              Hex4(k.bcd_device) + "\",\"answers\":" + (k.answered ? "true" : "false");
      // Keys that answered carry serial and model; the others carry an error string instead.
      if (k.answered) {
        line += ",\"serial\":" + std::to_string(k.serial) + ",\"model\":" + std::to_string(k.model);
      } else {
        line += ",\"error\":" + JsonString(KeyProblem(k));
      }
      line += "}";
    }
    std::printf("%s]}\n", line.c_str());
    explain_denied();
    return kExitOk;
  }
  if (keys.empty()) std::printf("no keys attached\n");
  for (const ListedKey& k : keys) {
    std::printf("bus %03u address %03u  ", static_cast<unsigned>(k.bus),
                static_cast<unsigned>(k.address));
    if (k.answered) {
      std::printf("serial %u  model %u  bcdDevice %s\n", static_cast<unsigned>(k.serial),
                  static_cast<unsigned>(k.model), Hex4(k.bcd_device).c_str());
    } else {
      std::printf("not answering (%s)  bcdDevice %s\n", KeyProblem(k).c_str(),
                  Hex4(k.bcd_device).c_str());
    }
  }
  explain_denied();
  return kExitOk;
}

int ShowStatus(const Command& c) {
  // A living daemon replies to this kind with kResultUnknownKind, and only that reply counts as
  // success.
  constexpr int32_t kProbeKind = 99;
  uint8_t request[kDatagramSize] = {};
  uint8_t reply[kDatagramSize] = {};
  StoreLe32(request, static_cast<uint32_t>(kProbeKind));
  const auto start = std::chrono::steady_clock::now();
  // Exchange may change endpoint to the socket that answered; it is reported only on success.
  client::Endpoint endpoint = client::Endpoint::kDatagram;
  int result = client::Exchange(c.socket_path.c_str(), request, sizeof request, reply, c.timeout_ms,
                                &endpoint);
  const auto round_trip = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  // A delivered reply with any other result means the answering peer did not behave like the
  // daemon, so it is reported as a bad reply.
  if (result == KORVELIN_OK && static_cast<int32_t>(LoadLe32(reply)) != kResultUnknownKind) {
    result = KORVELIN_E_BAD_REPLY;
  }
  struct stat st {};
  // stat follows links, unlike the lstat in NotRunningText. The mode is the low 12 permission bits
  // in octal, for example "0666", or "-" when stat fails.
  const bool has_mode = stat(c.socket_path.c_str(), &st) == 0;
  char mode[8] = "-";
  if (has_mode) std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::string text;
  if (result == KORVELIN_OK) {
    text = "ziravudoz answers on " + c.socket_path + " (socket mode " + mode + "), round trip " +
           std::to_string(round_trip) + " us";
  } else if (result == KORVELIN_E_NO_DAEMON) {
    text = NotRunningText(c.socket_path, c.socket_from_environment) + " [" +
           std::to_string(result) + "]";
  } else if (result == KORVELIN_E_TIMEOUT) {
    text = TimeoutText(c.timeout_ms) + " [" + std::to_string(result) + "]";
  } else {
    text = std::string(korvelin_strerror(result)) + " (" + c.socket_path + ") [" +
           std::to_string(result) + "]";
  }
  // JSON goes to stdout in every case. Plain text goes to stdout only on success, and every
  // failure is also written to stderr.
  if (c.json) {
    std::string line = "{\"result\":" + std::to_string(result) +
                       ",\"socket\":" + JsonString(c.socket_path) +
                       ",\"mode\":" + (has_mode ? JsonString(mode) : std::string("null"));
    if (result == KORVELIN_OK) {
      line += ",\"round_trip_us\":" + std::to_string(round_trip) + ",\"endpoint\":\"" +
              (endpoint == client::Endpoint::kStream ? "stream" : "datagram") + "\"";
    } else {
      line += ",\"error\":" + JsonString(text);
    }
    std::printf("%s}\n", line.c_str());
  } else if (result == KORVELIN_OK) {
    std::printf("%s\n", text.c_str());
  }
  if (result != KORVELIN_OK) std::fprintf(stderr, "kvctl: %s\n", text.c_str());
  return ExitStatusFor(result);
}

}  // namespace korvelin::kvctl
