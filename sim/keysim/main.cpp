// korvelin-keysim: runs a command with emulated hardware keys on an emulated
// USB bus that the command's libusb sees, or sends control commands to such a
// run. See sim/README.md.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/keysim/control_client.h"
#include "sim/keysim/options.h"
#include "sim/keysim/preload.h"
#include "sim/keysim/run.h"

namespace {
constexpr int kUsageStatus = 2;

// korvelin-keysim control PATH [COMMAND...]: the words of COMMAND make one
// command line; without them, one command per line of standard input.
int Control(int argc, char** argv) {
  using namespace korvelin::keysim;
  if (argc < 3) {
    PrintError("control: missing the control socket's path");
    std::fputs(UsageText().data(), stderr);
    return kUsageStatus;
  }
  std::vector<std::string> lines;
  if (argc > 3) {
    std::string line = argv[3];
    for (int i = 4; i < argc; ++i) line += std::string(" ") + argv[i];
    lines.push_back(line);
  } else {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty()) lines.push_back(line);
    }
  }
  std::string error;
  const int status = SendControlLines(argv[2], lines, stdout, &error);
  if (status < 0) {
    PrintError(error);
    return kFailureStatus;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvelin::keysim;
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(UsageText().data(), stdout);
    std::fputs(HelpText().data(), stdout);
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "control") return Control(argc, argv);
  Options options;
  std::string error;
  if (ParseOptions(argc, argv, &options, &error) != 0) {
    PrintError(error);
    std::fputs(UsageText().data(), stderr);
    return kUsageStatus;
  }
  if (EnsurePreload(argv, &error) != 0) {
    PrintError(error);
    return kFailureStatus;
  }
  return RunCommandWithKeys(std::move(options));
}
