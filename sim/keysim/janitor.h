// The janitor: a small process that removes the testbed directory if keysim
// dies without cleaning up (SIGKILL, a crash). It is started before keysim
// has threads or children, detaches from keysim's process tree and session,
// and waits for keysim's end on a pipe. keysim removes the directory itself
// on every orderly exit; the janitor then finds nothing to do.
#pragma once

#include <string>

namespace korvelin::keysim {

class Janitor {
 public:
  // Starts the janitor process. Without one (fork failed), Watch does
  // nothing.
  Janitor();
  ~Janitor();  // closes the pipe: the janitor acts now
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

  // The directory to remove once keysim is gone.
  void Watch(const std::string& directory);

 private:
  int pipe_ = -1;  // write end; its closing (by exit or death) wakes the janitor
};

}  // namespace korvelin::keysim
