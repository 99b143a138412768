// For tests: what the daemon's code prints on standard output, read back
// word for word.
//
// Threading: standard output is process-wide; capture only while no other
// thread prints.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace korvelin {

// Sends standard output (descriptor 1 and the stdout stream) to a temporary
// file from construction until Text() or destruction, whichever comes first.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(STDOUT_FILENO);
    if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) Restore();
  }
  ~CapturedStdout() {
    Restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Ends the capture and returns everything printed during it; empty when
  // standard output could not be redirected.
  std::string Text() {
    Restore();
    std::string text;
    if (file_ == nullptr) return text;
    std::rewind(file_);
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace korvelin
