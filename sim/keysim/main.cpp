// korvelin-keysim: runs a command with emulated hardware keys on an emulated
// USB bus that the command's libusb sees. See sim/README.md.

#include <cstdio>
#include <string>

#include "sim/keysim/options.h"
#include "sim/keysim/preload.h"
#include "sim/keysim/run.h"

namespace {
constexpr int kUsageStatus = 2;
}  // namespace

int main(int argc, char** argv) {
  using namespace korvelin::keysim;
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
