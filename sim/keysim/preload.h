// Running under the umockdev preload. The testbed's owner must itself run
// under it, or hot-plug events never reach the command; keysim re-executes
// itself under it when needed, so that users just run korvelin-keysim.
#pragma once

#include <string>

namespace korvelin::keysim {

// Set in the environment of the re-executed keysim; never passed on to the
// command.
inline constexpr char kReexecMarker[] = "KORVELIN_KEYSIM_PRELOADED";

// Returns 0 when the preload is loaded in this process. Otherwise
// re-executes this program with the preload in front of LD_PRELOAD (and so
// does not return), or returns -1 with a reason in `error`.
int EnsurePreload(char** argv, std::string* error);

}  // namespace korvelin::keysim
