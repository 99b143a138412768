#include "sim/keysim/preload.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace korvelin::keysim {
namespace {

constexpr char kPreloadLibrary[] = "libumockdev-preload.so.0";

bool PreloadMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libumockdev-preload") != std::string::npos) return true;
  return false;
}

}  // namespace

int EnsurePreload(char** argv, std::string* error) {
  if (PreloadMapped()) return 0;
  if (std::getenv(kReexecMarker) != nullptr) {
    *error = std::string("cannot load ") + kPreloadLibrary;
    return -1;
  }
  const char* old = std::getenv("LD_PRELOAD");
  std::string preload = kPreloadLibrary;
  if (old != nullptr && *old != '\0') preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv(kReexecMarker, "1", 1);
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer insists on coming first among the preloaded
  // libraries unless told otherwise.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr ? asan : "";
  if (options.find("verify_asan_link_order") == std::string::npos)
    setenv("ASAN_OPTIONS",
           (options.empty() ? "" : options + ":").append("verify_asan_link_order=0").c_str(), 1);
#endif
  // Executed by its own path rather than /proc/self/exe, so that the
  // process keeps its name.
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    execv(self, argv);
  }
  *error = std::string("cannot re-execute under the preload: ") + std::strerror(errno);
  return -1;
}

}  // namespace korvelin::keysim
