/*
 * Parses the keysim command line into an Options value. ParseOptions walks argv up to "--", hands
 * each option's value to its own parser, and keeps the words after "--" as the command. Key specs
 * of the form "name=value,..." are split by SplitFields and their numbers are read with
 * ParseUnsigned or ParseBcd. The public parsers write their output only on success; on failure
 * they put a message in error and return 1. UsageText and HelpText hold the text printed for a bad
 * command line and for --help.
 */
#include "sim/keysim/options.h"

#include <charconv>
#include <set>

#include "key/viviro.h"

namespace korvelin::keysim {
namespace {

// Highest serial number that a key can report: the base plus a 20-bit offset.
constexpr uint32_t kLastSerial = kSerialBase + 0xFFFFF;

// Both views point into the text given to SplitFields, so a Field must not outlive that text.
struct Field {
  std::string_view name;
  std::string_view value;
};

// Splits "a=1,b=2" into fields; rejects empty items, missing '=' and repeats.
int SplitFields(std::string_view text, std::vector<Field>* fields, std::string* error) {
  std::set<std::string_view> seen;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // When no comma is left, text becomes empty, so the loop ends after this last item.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t equals = item.find('=');
    // An empty item such as the middle of "a=1,,b=2" has no '=' and fails here. "=5" fails because
    // its name is empty. An empty value such as "mem=" passes and is left to the caller to judge.
    if (equals == std::string_view::npos || equals == 0) {
      *error = "expected NAME=VALUE, got '" + std::string(item) + "'";
      return 1;
    }
    Field field{item.substr(0, equals), item.substr(equals + 1)};
    // Names are compared as views, by their characters, so "serial=1,serial=2" is caught as a
    // repeat.
    if (!seen.insert(field.name).second) {
      *error = "'" + std::string(field.name) + "' given twice";
      return 1;
    }
    fields->push_back(field);
    // For "a=1," the item "a=1" is taken and text becomes empty while a comma was found. Without
    // this check the loop would end and silently accept the trailing comma.
    if (comma != std::string_view::npos && text.empty()) {
      *error = "trailing ','";
      return 1;
    }
  }
  return 0;
}

int ParseUnsigned(std::string_view field, std::string_view text, int base, uint64_t max,
                  uint64_t* value, std::string* error) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  uint64_t parsed = 0;
  // from_chars takes no sign, no "0x" prefix and no leading space. end != last rejects trailing
  // characters, as in "12a". A value too large for uint64_t sets ec, and a smaller one above max
  // is caught by parsed > max.
  const auto [end, ec] = std::from_chars(first, last, parsed, base);
  if (text.empty() || ec != std::errc() || end != last || parsed > max) {
    *error = "bad " + std::string(field) + " '" + std::string(text) + "'";
    return 1;
  }
  *value = parsed;
  return 0;
}

// bcdDevice is written as 0xHHHH (the prefix may be left out).
int ParseBcd(std::string_view text, uint16_t* bcd, std::string* error) {
  std::string_view digits = text;
  // The size > 2 test keeps a bare "0x" from being stripped to nothing. Example: "0x0300" becomes
  // "0300", which parses to 768.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  uint64_t value = 0;
  if (ParseUnsigned("bcd", digits, 16, 0xFFFF, &value, error) != 0) {
    *error = "bad bcd '" + std::string(text) + "' (expected 0xHHHH)";
    return 1;
  }
  *bcd = static_cast<uint16_t>(value);
  return 0;
}

}  // namespace

// serial and model are required. bcd and mem are optional and otherwise keep SimulatedKeyOption's
// defaults, and the order of fields does not matter.
int ParseSimulatedKeyOption(std::string_view text, SimulatedKeyOption* key_option,
                            std::string* error) {
  std::vector<Field> fields;
  if (SplitFields(text, &fields, error) != 0) return 1;
  SimulatedKeyOption parsed;
  bool have_serial = false;
  bool have_model = false;
  for (const Field& field : fields) {
    uint64_t value = 0;
    if (field.name == "serial") {
      // max bounds the serial from above only. The lower bound is checked next so that its message
      // can name kSerialBase.
      if (ParseUnsigned("serial", field.value, 10, kLastSerial, &value, error) != 0) return 1;
      if (value < kSerialBase) {
        *error = "serial " + std::to_string(value) + " is below " + std::to_string(kSerialBase);
        return 1;
      }
      parsed.serial = static_cast<uint32_t>(value);
      have_serial = true;
    } else if (field.name == "model") {
      if (ParseUnsigned("model", field.value, 10, 15, &value, error) != 0) return 1;
      parsed.model = static_cast<uint8_t>(value);
      have_model = true;
    } else if (field.name == "bcd") {
      if (ParseBcd(field.value, &parsed.bcd_device, error) != 0) return 1;
    } else if (field.name == "mem") {
      // SplitFields lets empty values through, so "mem=" has to be refused here.
      if (field.value.empty()) {
        *error = "empty mem file name";
        return 1;
      }
      parsed.memory_file = std::string(field.value);
    } else {
      *error = "unknown key field '" + std::string(field.name) + "'";
      return 1;
    }
  }
  if (!have_serial || !have_model) {
    *error = "a key needs serial= and model=";
    return 1;
  }
  *key_option = std::move(parsed);
  return 0;
}

int ParseExternalKeyOption(std::string_view text, ExternalKeyOption* key_option,
                           std::string* error) {
  std::vector<Field> fields;
  if (SplitFields(text, &fields, error) != 0) return 1;
  ExternalKeyOption parsed;
  for (const Field& field : fields) {
    if (field.name == "socket") {
      parsed.socket_path = std::string(field.value);
    } else if (field.name == "bcd") {
      if (ParseBcd(field.value, &parsed.bcd_device, error) != 0) return 1;
    } else {
      *error = "unknown external key field '" + std::string(field.name) + "'";
      return 1;
    }
  }
  // Both a missing socket field and "socket=" with nothing after it leave socket_path empty and
  // fail here.
  if (parsed.socket_path.empty()) {
    *error = "an external key needs socket=PATH";
    return 1;
  }
  *key_option = std::move(parsed);
  return 0;
}

int ParseTransferLatency(std::string_view text, int64_t* latency_us, std::string* error) {
  uint64_t value = 0;
  // ParseUnsigned's own message is kept, and the allowed range is appended to it.
  if (ParseUnsigned("transfer latency", text, 10, kMaxTransferLatencyUs, &value, error) != 0) {
    *error += " (microseconds, 0.." + std::to_string(kMaxTransferLatencyUs) + ")";
    return 1;
  }
  *latency_us = static_cast<int64_t>(value);
  return 0;
}

// i is shared with value_of, which steps it past a value given as a separate word. value_of
// returns -1 when that value is missing, 1 on a match and 0 otherwise.
int ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  Options parsed;
  int i = 1;
  // Accepts both "--name VALUE" and "--name=VALUE".
  auto value_of = [&](std::string_view arg, std::string_view name, std::string* value) -> int {
    if (arg == name) {
      if (i + 1 >= argc) {
        *error = std::string(name) + " needs a value";
        return -1;
      }
      *value = argv[++i];
      return 1;
    }
    // "--trace=out.log" yields "out.log". "--tracex" matches neither form, because the character
    // right after the name must be '='.
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
      *value = std::string(arg.substr(name.size() + 1));
      return 1;
    }
    return 0;
  };
  bool have_separator = false;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      have_separator = true;
      // break skips the loop's own ++i, so the step past "--" has to be done here.
      ++i;
      break;
    }
    if (arg == "--isolate") {
      parsed.isolate = true;
      continue;
    }
    std::string value;
    int matched = 0;
    if ((matched = value_of(arg, "--key", &value)) != 0) {
      if (matched < 0) return 1;
      SimulatedKeyOption key_option;
      if (ParseSimulatedKeyOption(value, &key_option, error) != 0) {
        *error = "--key: " + *error;
        return 1;
      }
      // Simulated and external keys share one list, kept in command-line order.
      parsed.keys.emplace_back(std::move(key_option));
    } else if ((matched = value_of(arg, "--external-key", &value)) != 0) {
      if (matched < 0) return 1;
      ExternalKeyOption key_option;
      if (ParseExternalKeyOption(value, &key_option, error) != 0) {
        *error = "--external-key: " + *error;
        return 1;
      }
      parsed.keys.emplace_back(std::move(key_option));
    } else if ((matched = value_of(arg, "--control", &value)) != 0) {
      if (matched < 0) return 1;
      parsed.control_path = value;
    } else if ((matched = value_of(arg, "--trace", &value)) != 0) {
      if (matched < 0) return 1;
      parsed.trace_path = value;
    } else if ((matched = value_of(arg, "--device-group", &value)) != 0) {
      if (matched < 0) return 1;
      parsed.device_group = value;
    } else if ((matched = value_of(arg, "--transfer-latency", &value)) != 0) {
      if (matched < 0) return 1;
      if (ParseTransferLatency(value, &parsed.transfer_latency_us, error) != 0) {
        *error = "--transfer-latency: " + *error;
        return 1;
      }
    } else {
      *error = "unknown option '" + std::string(arg) + "'";
      return 1;
    }
    // Empty values for --key, --external-key and --transfer-latency are already refused by their
    // parsers. So in practice this check catches "--control=", "--trace=" and "--device-group=",
    // and also an empty separate word.
    if (value.empty()) {
      *error = std::string(arg) + ": empty value";
      return 1;
    }
  }
  // "--" must be present and be followed by at least one word. A plain "-- " at the end fails.
  if (!have_separator || i >= argc) {
    *error = "missing '-- COMMAND'";
    return 1;
  }
  // Everything after "--" is copied as it is, even words that look like keysim options.
  for (; i < argc; ++i) parsed.command.emplace_back(argv[i]);
  *options = std::move(parsed);
  return 0;
}

std::string_view UsageText() {
  return "usage: korvelin-keysim [--isolate] [--key serial=N,model=M[,bcd=0xHHHH][,mem=FILE]]...\n"
         "                       [--external-key socket=PATH[,bcd=0xHHHH]]...\n"
         "                       [--control PATH] [--trace FILE] [--device-group GROUP]\n"
         "                       [--transfer-latency US] -- COMMAND [ARG...]\n"
         "       korvelin-keysim control PATH [CONTROL-COMMAND...]\n"
         "       korvelin-keysim --help\n";
}

std::string_view HelpText() {
  return R"(
Runs COMMAND with emulated hardware keys on an emulated USB bus that its
libusb sees as real devices (vendor KEY_VENDOR_ID, product 0x0002).

  --isolate              private PID, IPC and mount namespaces and a tmpfs on
                         /run for COMMAND (needs root)
  --key serial=N,model=M[,bcd=0xHHHH][,mem=FILE]
                         a simulated key: serial 810000..1858575, model 0..15,
                         bcdDevice (default 0x0300), memory kept in FILE
  --external-key socket=PATH[,bcd=0xHHHH]
                         a key whose behaviour lives in another process
  --control PATH         control socket for line commands (below)
  --trace FILE           one line per control transfer
  --device-group GROUP   the emulated bus's files for GROUP only, as the udev
                         rule gives real keys to the group korvelin: GROUP may
                         reach and open the device nodes, nobody else
  --transfer-latency US  every control transfer completes US microseconds
                         after it is submitted, each key on its own, so that
                         transfers to different keys overlap (default 0)

control PATH [CONTROL-COMMAND...] sends one command (its words joined) to the
control socket of a running keysim, or without one, each line of standard
input, and prints the replies. Commands:
  plug serial=N,model=M[,bcd=0xHHHH][,mem=FILE]   plug-external socket=PATH
  unplug KEY   fail KEY N [out|in|id|any]   stall KEY N [out|in|id|any]
  short-id KEY N   open-fail KEY on|off   latency KEY US   list   quit
KEY is a serial number or #ID as plug and list show it.

exit status: COMMAND's (128 + N after signal N); 2 bad command line; 125
keysim itself failed; 126/127 COMMAND not executable or not found. For
control: 0 every reply ok, 1 a reply was an error, 125 no connection.
See korvelin-keysim(1).
)";
}

}  // namespace korvelin::keysim
