// Command line of korvelin-keysim and the key options that both the command
// line and the control socket's `plug` command use.
//
// Pure parsing: no I/O, no global state; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvelin::keysim {

inline constexpr uint16_t kDefaultBcdDevice = 0x0300;
// The longest transfer time: ten seconds, beyond every host timeout of the
// key path.
inline constexpr int64_t kMaxTransferLatencyUs = 10000000;

// A key whose behaviour runs inside keysim: `serial=N,model=M[,bcd=0xHHHH][,mem=FILE]`.
struct SimulatedKeyOption {
  uint32_t serial = 0;
  uint8_t model = 0;
  uint16_t bcd_device = kDefaultBcdDevice;
  std::string memory_file;  // empty: the memory is neither loaded nor saved
};

// A key whose behaviour lives in another process: `socket=PATH[,bcd=0xHHHH]`.
struct ExternalKeyOption {
  std::string socket_path;
  uint16_t bcd_device = kDefaultBcdDevice;
};

using KeyOption = std::variant<SimulatedKeyOption, ExternalKeyOption>;

struct Options {
  bool isolate = false;
  std::vector<KeyOption> keys;      // in the order given, which is the enumeration order
  std::string control_path;         // empty: no control socket
  std::string trace_path;           // empty: no trace
  std::string device_group;         // empty: the bus's files stay as umockdev makes them
  int64_t transfer_latency_us = 0;  // how long every key takes over each transfer
  std::vector<std::string> command;
};

// Each returns 0 on success; otherwise non-zero with a one-line reason in
// `error`.
int ParseSimulatedKeyOption(std::string_view text, SimulatedKeyOption* key_option,
                            std::string* error);
int ParseExternalKeyOption(std::string_view text, ExternalKeyOption* key_option,
                           std::string* error);
// A transfer time in microseconds, 0..kMaxTransferLatencyUs.
int ParseTransferLatency(std::string_view text, int64_t* latency_us, std::string* error);
// argv[0] is the program name; everything after "--" is the command.
int ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// The usage text printed after a command-line error.
std::string_view UsageText();
// What --help prints after the usage text.
std::string_view HelpText();

}  // namespace korvelin::keysim
