#include "sim/keysim/run.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/keysim/control.h"
#include "sim/keysim/emulated_bus.h"
#include "sim/keysim/external_key.h"
#include "sim/keysim/janitor.h"
#include "sim/keysim/preload.h"
#include "sim/keysim/process.h"
#include "sim/keysim/simulated_backend.h"

extern char** environ;

namespace korvelin::keysim {
namespace {

// After `quit`, how long the remaining processes get after SIGTERM.
constexpr auto kTermGrace = std::chrono::seconds(3);
constexpr int kQuitPollMs = 50;

// The group named by `name`, or by its number.
int FindGroup(const std::string& name, gid_t* gid, std::string* error) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    *gid = found->gr_gid;
    return 0;
  }
  // A number names the group directly, as chgrp takes it.
  char* end = nullptr;
  errno = 0;
  const unsigned long number = std::strtoul(name.c_str(), &end, 10);
  if (!name.empty() && name[0] != '-' && *end == '\0' && errno == 0 &&
      number < static_cast<unsigned long>(static_cast<gid_t>(-1))) {
    *gid = static_cast<gid_t>(number);
    return 0;
  }
  *error = "--device-group: no group '" + name + "'";
  return -1;
}

// The main thread runs one poll loop: signals (through a signalfd), the
// control socket and the sockets of external keys. The emulated bus answers
// the USB traffic on the testbed's own thread.
class KeysimRun {
 public:
  explicit KeysimRun(Options options) : options_(std::move(options)) {}
  ~KeysimRun();
  // Runs from start to teardown; returns the exit status.
  int Run();

 private:
  int Setup();
  int PlugKey(const KeyOption& key_option, std::string* error);
  void Loop();
  void OnSignals();
  void ReapChildren();
  void OnExternalKey(int key_id);
  std::string Execute(const std::string& line);
  int Select(const KeySelector& selector) const;
  void BeginQuit();
  void PushTermination();
  int Teardown();

  Options options_;
  std::unique_ptr<Janitor> janitor_;
  sigset_t original_mask_{};
  int signal_fd_ = -1;
  FILE* trace_ = nullptr;
  std::unique_ptr<EmulatedBus> bus_;
  std::unique_ptr<ControlServer> control_;
  std::map<int, ExternalKey*> external_;  // attached external keys by key id
  pid_t command_pid_ = -1;
  bool command_done_ = false;
  int command_status_ = kFailureStatus;
  bool children_left_ = true;
  bool quitting_ = false;
  std::chrono::steady_clock::time_point quit_started_;
};

KeysimRun::~KeysimRun() {
  control_.reset();
  bus_.reset();
  if (trace_ != nullptr) std::fclose(trace_);
  if (signal_fd_ >= 0) close(signal_fd_);
}

int KeysimRun::Run() {
  if (Setup() != 0) {
    Teardown();
    return command_status_;  // 125, or 126/127 when the command could not start
  }
  Loop();
  const int teardown = Teardown();
  return teardown != 0 && command_status_ == 0 ? kFailureStatus : command_status_;
}

int KeysimRun::Setup() {
  // Before any thread or child exists, and before we become a subreaper.
  janitor_ = std::make_unique<Janitor>();
  // Small timer slack makes the preload's short sleeps after each emulated
  // ioctl short; the command inherits it.
  prctl(PR_SET_TIMERSLACK, 1UL);
  // Detached processes that the command starts become our children when
  // their parents end, so that we can wait for them.
  prctl(PR_SET_CHILD_SUBREAPER, 1UL);
  signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, sig);
  // Blocked before the testbed starts its thread, which inherits the mask.
  sigprocmask(SIG_BLOCK, &handled, &original_mask_);
  signal_fd_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) {
    PrintError(std::string("signalfd: ") + std::strerror(errno));
    return -1;
  }

  const char* path_env = std::getenv("PATH");
  CommandPlan plan;
  plan.path = ResolveCommand(options_.command[0], path_env != nullptr ? path_env : "/usr/bin:/bin");
  if (plan.path.empty()) {
    PrintError(options_.command[0] + ": command not found");
    command_status_ = 127;
    return -1;
  }
  if (!options_.trace_path.empty()) {
    trace_ = std::fopen(options_.trace_path.c_str(), "we");
    if (trace_ == nullptr) {
      PrintError("cannot open " + options_.trace_path + ": " + std::strerror(errno));
      return -1;
    }
  }
  std::string error;
  bus_ = EmulatedBus::Create(&error);
  if (!bus_) {
    PrintError(error);
    return -1;
  }
  janitor_->Watch(bus_->root_dir());
  bus_->set_trace(trace_);
  bus_->set_default_transfer_latency(options_.transfer_latency_us);
  if (!options_.device_group.empty()) {
    gid_t gid = 0;
    if (FindGroup(options_.device_group, &gid, &error) != 0 ||
        bus_->SetDeviceGroup(gid, &error) != 0) {
      PrintError(error);
      return -1;
    }
  }
  for (const KeyOption& key_option : options_.keys) {
    if (PlugKey(key_option, &error) < 0) {
      PrintError(error);
      return -1;
    }
  }
  if (!options_.control_path.empty()) {
    control_ = ControlServer::Open(options_.control_path, &error);
    if (!control_) {
      PrintError(error);
      return -1;
    }
  }

  // The command gets our environment with UMOCKDEV_DIR (set by the testbed)
  // and LD_PRELOAD, without our own marker.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind(std::string(kReexecMarker) + "=", 0) == 0) continue;
    plan.env.push_back(text);
  }
  plan.argv = options_.command;
  plan.isolate = options_.isolate;
  plan.signal_mask = original_mask_;
  command_pid_ = StartCommand(plan, &command_status_, &error);
  if (command_pid_ < 0) {
    PrintError(error);
    command_done_ = true;
    return -1;
  }
  return 0;
}

int KeysimRun::PlugKey(const KeyOption& key_option, std::string* error) {
  if (const auto* simulated = std::get_if<SimulatedKeyOption>(&key_option)) {
    auto backend = MakeSimulatedBackend(*simulated, error);
    if (!backend) return -1;
    return bus_->Plug(std::move(backend), simulated->bcd_device, false, error);
  }
  const auto& external = std::get<ExternalKeyOption>(key_option);
  auto backend = ExternalKey::Connect(external.socket_path, error);
  if (!backend) return -1;
  ExternalKey* raw = backend.get();
  const int id = bus_->Plug(std::move(backend), external.bcd_device, true, error);
  if (id >= 0) external_[id] = raw;
  return id;
}

void KeysimRun::Loop() {
  for (;;) {
    if (command_done_ && !children_left_) return;
    std::vector<pollfd> fds;
    std::vector<int> external_ids;
    fds.push_back({signal_fd_, POLLIN, 0});
    const std::size_t control_first = fds.size();
    if (control_)
      for (int fd : control_->PollFds()) fds.push_back({fd, POLLIN, 0});
    const std::size_t external_first = fds.size();
    for (const auto& [id, key] : external_) {
      fds.push_back({key->fd(), POLLIN, 0});
      external_ids.push_back(id);
    }
    const int ready = poll(fds.data(), fds.size(), quitting_ ? kQuitPollMs : -1);
    if (ready < 0 && errno != EINTR) {
      PrintError(std::string("poll: ") + std::strerror(errno));
      BeginQuit();
    }
    if (fds[0].revents != 0) OnSignals();
    std::vector<std::pair<int, std::string>> lines;
    for (std::size_t i = control_first; i < external_first; ++i)
      if (fds[i].revents != 0) control_->OnReadable(fds[i].fd, &lines);
    for (const auto& [fd, line] : lines) {
      if (!control_) break;
      control_->Reply(fd, Execute(line));
    }
    for (std::size_t i = external_first; i < fds.size(); ++i)
      if (fds[i].revents != 0) OnExternalKey(external_ids[i - external_first]);
    if (quitting_) PushTermination();
  }
}

void KeysimRun::OnSignals() {
  signalfd_siginfo info{};
  bool child = false;
  while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGCHLD) {
      child = true;
    } else {
      BeginQuit();
    }
  }
  if (child) ReapChildren();
}

void KeysimRun::ReapChildren() {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == command_pid_) {
        command_done_ = true;
        command_status_ = ExitCodeOf(status);
      }
      continue;
    }
    children_left_ = !(pid < 0 && errno == ECHILD);
    return;
  }
}

void KeysimRun::OnExternalKey(int key_id) {
  auto it = external_.find(key_id);
  if (it == external_.end()) return;
  std::vector<BlockAnswer> answers;
  const bool open = it->second->ReadAnswers(&answers);
  const bool in_order = bus_->DeliverAnswers(key_id, answers);
  if (open && in_order) return;
  // The key process hung up (or answered what was never asked): the key
  // leaves the bus.
  external_.erase(it);
  std::string error;
  if (bus_->Unplug(key_id, &error) != 0) PrintError(error);
}

int KeysimRun::Select(const KeySelector& selector) const {
  if (!selector.by_id) return bus_->FindAttached(selector.serial);
  for (const AttachedKey& key : bus_->Attached())
    if (key.id == selector.id) return key.id;
  return -1;
}

std::string KeysimRun::Execute(const std::string& line) {
  ControlCommand command;
  std::string error;
  if (ParseControlCommand(line, &command, &error) != 0) return "error " + error;
  using Verb = ControlCommand::Verb;
  switch (command.verb) {
    case Verb::kPlug:
    case Verb::kPlugExternal: {
      const int id = PlugKey(command.key_option, &error);
      return id < 0 ? "error " + error : "ok #" + std::to_string(id);
    }
    case Verb::kList: {
      std::string reply = "ok";
      for (const AttachedKey& key : bus_->Attached()) {
        char bcd[8];
        std::snprintf(bcd, sizeof bcd, "%04x", key.bcd_device);
        reply += " #" + std::to_string(key.id) + "=" +
                 (key.serial != 0 ? std::to_string(key.serial) : "?") + ",0x" + bcd;
      }
      return reply;
    }
    case Verb::kQuit:
      BeginQuit();
      return "ok";
    case Verb::kUnplug:
    case Verb::kFault:
    case Verb::kOpenFailure:
    case Verb::kLatency:
      break;
  }
  const int id = Select(command.key);
  if (id < 0) return "error no such key attached";
  if (command.verb == Verb::kUnplug) {
    external_.erase(id);
    return bus_->Unplug(id, &error) == 0 ? "ok" : "error " + error;
  }
  if (command.verb == Verb::kOpenFailure)
    return bus_->SetOpenFailure(id, command.on, &error) == 0 ? "ok" : "error " + error;
  if (command.verb == Verb::kLatency)
    return bus_->SetTransferLatency(id, command.latency_us) == 0 ? "ok"
                                                                 : "error no such key attached";
  return bus_->AddFault(id, command.fault, command.filter, command.count) == 0
             ? "ok"
             : "error no such key attached";
}

void KeysimRun::BeginQuit() {
  if (quitting_) return;
  quitting_ = true;
  quit_started_ = std::chrono::steady_clock::now();
  PushTermination();
}

// Ends whatever is left: every current child gets SIGTERM (SIGKILL after the
// grace time). Children of those that end become our children in turn and
// get the same at the next round. An isolated command's watcher is killed at
// once: its namespace follows.
void KeysimRun::PushTermination() {
  const bool grace_over = std::chrono::steady_clock::now() - quit_started_ > kTermGrace;
  for (pid_t child : ChildrenOf(getpid())) {
    const bool isolated_watcher = options_.isolate && child == command_pid_;
    kill(child, grace_over || isolated_watcher ? SIGKILL : SIGTERM);
  }
  ReapChildren();
}

int KeysimRun::Teardown() {
  int result = 0;
  control_.reset();
  external_.clear();
  if (bus_) {
    std::string errors;
    if (bus_->UnplugAll(&errors) != 0) {
      PrintError(errors.substr(0, errors.size() - 1));
      result = -1;
    }
    bus_.reset();  // removes the testbed directory
  }
  return result;
}

}  // namespace

void PrintError(const std::string& text) {
  std::fprintf(stderr, "korvelin-keysim: %s\n", text.c_str());
}

int RunCommandWithKeys(Options options) {
  KeysimRun run(std::move(options));
  return run.Run();
}

}  // namespace korvelin::keysim
