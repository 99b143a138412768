// A file descriptor owned by one scope: closed when the scope ends, never
// copied.
//
// Threading: none of its own; one owner.
#pragma once

#include <unistd.h>

namespace korvelin {

struct UniqueFd {
  explicit UniqueFd(int descriptor) : fd(descriptor) {}
  ~UniqueFd() {
    if (fd >= 0) close(fd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd; }

  int fd;  // -1 when there is none
};

}  // namespace korvelin
