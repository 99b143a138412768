// Where the key path's few diagnostic lines go (discovery problems, a
// refused envelope key file). They are written to standard output at once
// unless the program routes them elsewhere: the daemon hands them to its log
// writer, so that no thread holding the key mutex ever waits for a reader of
// its output.
//
// Threading: RouteKeyDiagnostics before the threads that print start;
// KeyDiagnostic from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

namespace korvelin {

// Takes one line, without its line end.
using DiagnosticRoute = void (*)(std::string line);

inline std::atomic<DiagnosticRoute> key_diagnostic_route{nullptr};

// Sends every later KeyDiagnostic line to `route`; null restores standard
// output.
inline void RouteKeyDiagnostics(DiagnosticRoute route) {
  key_diagnostic_route.store(route);
}

// One line (without its line end).
inline void KeyDiagnostic(std::string line) {
  const DiagnosticRoute route = key_diagnostic_route.load();
  if (route != nullptr) {
    route(std::move(line));
    return;
  }
  std::puts(line.c_str());
}

}  // namespace korvelin
