#include "bench/cpu_placement.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvelin::bench {
namespace {

// Affinity is per thread, so a process is pinned thread by thread; threads it
// starts later inherit the affinity of the thread that starts them.
void PinThreads(pid_t pid, const cpu_set_t& set) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (tid > 0) sched_setaffinity(tid, sizeof set, &set);
  }
  closedir(dir);
}

cpu_set_t OneProcessor(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

}  // namespace

bool PinForRoundTrips(const std::vector<pid_t>& servers) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) return false;
  PinThreads(getpid(), OneProcessor(0));
  for (pid_t pid : servers) PinThreads(pid, OneProcessor(1));
  return true;
}

void UnpinAll(const std::vector<pid_t>& servers) {
  cpu_set_t all;
  CPU_ZERO(&all);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  for (long cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu) CPU_SET(static_cast<int>(cpu), &all);
  PinThreads(getpid(), all);
  for (pid_t pid : servers) PinThreads(pid, all);
}

}  // namespace korvelin::bench
