// The client side of the control protocol, for `korvelin-keysim control`:
// sends command lines to a running keysim and hands back its replies.
//
// Threading: no state; one call owns its connection.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace korvelin::keysim {

// Statuses of `korvelin-keysim control`.
inline constexpr int kControlOk = 0;     // every reply was "ok ..."
inline constexpr int kControlError = 1;  // at least one reply was "error ..."

// Connects to the control socket at `path`, sends each line in order, waiting
// for its reply, and prints every reply on `out`. kControlOk or kControlError;
// -1 with a reason in `error` when the socket cannot be reached or the
// connection breaks.
int SendControlLines(const std::string& path, const std::vector<std::string>& lines, std::FILE* out,
                     std::string* error);

}  // namespace korvelin::keysim
