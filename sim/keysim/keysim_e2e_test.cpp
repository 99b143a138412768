// End-to-end tests of korvelin-keysim: real processes, the real libusb in
// keysim_check, emulated keys behind it. Each test runs keysim (in its own
// process group, killed on timeout) in a private temporary directory.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kKeysim = KORVELIN_BINARY_DIR "/bin/korvelin-keysim";
const std::string kCheck = KORVELIN_BINARY_DIR "/bin/keysim_check";
const std::string kEchoKey = KORVELIN_SOURCE_DIR "/sim/keysim/echo_key.py";

// A child process with a pipe on its standard input and output; standard
// error goes to a file. Killed with its whole process group if still running
// when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stderr_path) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void Write(const std::string& text) {
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseStdin() {
    close(stdin_);
    stdin_ = -1;
  }

  // The next output line, or "<timeout>" / "<eof>".
  std::string ReadLine(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd fd{stdout_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "<eof>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Everything up to the end of the output.
  std::string ReadAll(std::chrono::milliseconds timeout = 60s) {
    std::string all;
    for (;;) {
      const std::string line = ReadLine(timeout);
      if (line == "<eof>" || line == "<timeout>") return all;
      all += line + "\n";
    }
  }

  // The exit status (keysim's: the command's), or -1 after a timeout (the
  // process group is killed then).
  int Wait(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  bool Running() {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string Hex(char byte) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(byte));
  return hex;
}

// The processes that `keysim_check detach TOKEN` left ("keysim_check sleep
// TOKEN").
std::vector<pid_t> Sleepers(const std::string& token) {
  const std::string wanted = std::string("sleep") + '\0' + token + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (cmdline.find(wanted) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// A control connection to a running keysim.
class Control {
 public:
  explicit Control(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // keysim listens before it starts the command; retry briefly anyway.
    for (int i = 0; i < 200; ++i) {
      if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "cannot connect to " << path;
  }
  ~Control() { close(fd_); }

  // Sends one command; its reply line.
  std::string Send(const std::string& command) {
    const std::string line = command + "\n";
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return "<send failed>";
    std::string reply;
    char c = 0;
    while (recv(fd_, &c, 1, 0) == 1 && c != '\n') reply += c;
    return reply;
  }

 private:
  int fd_ = -1;
};

class KeysimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/keysim-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Stderr(const std::string& name = "keysim.err") const {
    std::ifstream file(Path(name));
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  // keysim with `args`, then "--", then the command.
  std::unique_ptr<Child> StartKeysim(std::vector<std::string> args,
                                     const std::vector<std::string>& command,
                                     const std::string& err = "keysim.err") {
    args.insert(args.begin(), kKeysim);
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<Child>(args, Path(err));
  }

  // keysim running a shell script; `script` may use $CHECK.
  std::unique_ptr<Child> StartScript(std::vector<std::string> args, const std::string& script) {
    return StartKeysim(std::move(args), {"/bin/sh", "-c", "CHECK='" + kCheck + "'\n" + script});
  }

  // An external echo key listening at `socket`, ready when this returns.
  std::unique_ptr<Child> StartEchoKey(const std::string& socket, const std::string& serial,
                                      const std::string& model, const std::string& log) {
    auto key = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/env", "python3", kEchoKey, socket, serial, model, log},
        Path("echo_key.err"));
    EXPECT_EQ(key->ReadLine(), "listening") << Stderr("echo_key.err");
    return key;
  }

  std::string dir_;
};

// --- enumeration and identity ----------------------------------------------

TEST_F(KeysimTest, KeysAreListedInOptionOrderWithTheirIdentity) {
  struct Case {
    std::vector<std::string> keys;  // --key values
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {{"serial=1147680,model=3", "serial=871440,model=15,bcd=0x0400", "serial=810000,model=0"},
       {"key 1147680 3 0x0300", "key 871440 15 0x0400", "key 810000 0 0x0300"}},
      {{"serial=1858575,model=1,bcd=0x0123", "serial=871439,model=7", "serial=1147680,model=3"},
       {"key 1858575 1 0x0123", "key 871439 7 0x0300", "key 1147680 3 0x0300"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& key : c.keys) args.insert(args.end(), {"--key", key});
    auto keysim = StartScript(args, "\"$CHECK\" env; \"$CHECK\" list; exit 7");
    const std::vector<std::string> lines = Lines(keysim->ReadAll());
    ASSERT_EQ(keysim->Wait(), 7) << Stderr();  // the command's status
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.listed);
    // The command was given a testbed directory, and it is gone.
    EXPECT_NE(lines[0].find("/umockdev."), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(lines[0])) << lines[0];
  }
}

TEST_F(KeysimTest, ReportsCommandAndOptionErrors) {
  auto missing = StartKeysim({"--key", "serial=900000,model=1"}, {"no-such-command-here"});
  EXPECT_EQ(missing->Wait(), 127);
  EXPECT_NE(Stderr().find("command not found"), std::string::npos) << Stderr();
  // Bad options (the parser's own tests have the cases) end with status 2
  // before anything runs.
  auto bad = StartKeysim({"--key", "serial=900000,model=16"}, {"/bin/true"});
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_NE(Stderr().find("usage:"), std::string::npos) << Stderr();
}

TEST_F(KeysimTest, HelpDescribesTheOptionsAndTheControlCommand) {
  Child help({kKeysim, "--help"}, Path("keysim.err"));
  const std::string text = help.ReadAll();
  EXPECT_EQ(help.Wait(), 0);
  for (const char* part : {"usage: korvelin-keysim", "--isolate", "control PATH", "short-id",
                           "--transfer-latency US", "latency KEY US", "exit status"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

TEST_F(KeysimTest, ControlCommandSendsCommandsAndPrintsTheReplies) {
  const std::string control = Path("control");
  auto keysim = StartScript(
      {"--key", "serial=900000,model=3", "--control", control},
      "K='" + kKeysim + "'; C='" + control + "'\n" +
          "\"$K\" control \"$C\" plug serial=871000,model=2; echo \"status $?\"\n"
          "printf 'list\\nfail 871000 1 id\\nunplug 123456\\n' | \"$K\" control \"$C\"; "
          "echo \"status $?\"\n"
          "\"$K\" control \"$C.missing\" list; echo \"status $?\"\n");
  const std::vector<std::string> lines = Lines(keysim->ReadAll());
  EXPECT_EQ(keysim->Wait(), 0) << Stderr();
  ASSERT_EQ(lines.size(), 7u) << Stderr();
  EXPECT_EQ(lines[0], "ok #1");  // plug, from the words of the command line
  EXPECT_EQ(lines[1], "status 0");
  EXPECT_EQ(lines[2], "ok #0=900000,0x0300 #1=871000,0x0300");  // from standard input
  EXPECT_EQ(lines[3], "ok");
  EXPECT_EQ(lines[4].rfind("error ", 0), 0u) << lines[4];  // no key 123456
  EXPECT_EQ(lines[5], "status 1");
  EXPECT_EQ(lines[6], "status 125");  // no control socket there
  EXPECT_NE(Stderr().find("cannot connect to " + control + ".missing"), std::string::npos)
      << Stderr();
}

TEST_F(KeysimTest, TheDeviceGroupMayOpenTheNodesAndNobodyElse) {
  // Two users that differ only in their group; "users" stands for the
  // group korvelin of a real installation.
  if (getgrnam("users") == nullptr || getgrnam("nogroup") == nullptr || getuid() != 0)
    GTEST_SKIP() << "needs root and the groups users and nogroup";
  // What the other users run must not need to enter the build tree, which
  // may lie in a directory closed to them.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string check = Path("keysim_check");
  fs::copy_file(kCheck, check);
  const std::string control = Path("control");
  auto keysim = StartKeysim(
      {"--device-group", "users", "--key", "serial=900000,model=3", "--control", control},
      {"/bin/sh", "-c",
       "member() { setpriv --reuid=nobody --regid=users --clear-groups \"$@\"; }\n"
       "other() { setpriv --reuid=nobody --regid=nogroup --clear-groups \"$@\"; }\n"
       "opens() { \"$@\" sh -c ': <>\"$1\"' - \"$node\" 2>/dev/null && echo opened || echo "
       "refused; }\n"
       "while read -r line; do eval \"$line\"; echo end; done"});
  Control ctl(control);
  auto run = [&](const std::string& line) {
    keysim->Write(line + "\n");
    std::string output;
    for (std::string out = keysim->ReadLine(); out != "end"; out = keysim->ReadLine()) {
      if (out == "<eof>" || out == "<timeout>") return output + out;
      output += out + "\n";
    }
    return output;
  };
  EXPECT_EQ(run("stat -c '%G %a' \"$UMOCKDEV_DIR\" \"$UMOCKDEV_DIR\"/dev/bus/usb/*/* "
                "\"$UMOCKDEV_DIR\"/ioctl/dev/bus/usb/*/*"),
            "users 770\nusers 660\nusers 660\n");
  EXPECT_EQ(run("member " + check + " list"), "key 900000 3 0x0300\n");
  EXPECT_EQ(run("other " + check + " list 2>&1"), "libusb_init failed\n");
  EXPECT_EQ(run("node=$(echo \"$UMOCKDEV_DIR\"/dev/bus/usb/*/*); opens member; opens other"),
            "opened\nrefused\n");
  // A key plugged later is the group's as well.
  EXPECT_EQ(ctl.Send("plug serial=900001,model=2"), "ok #1");
  EXPECT_EQ(run("member " + check + " list"), "key 900000 3 0x0300\nkey 900001 2 0x0300\n");
  EXPECT_EQ(run("stat -c '%G %a' \"$UMOCKDEV_DIR\"/dev/bus/usb/*/* "
                "\"$UMOCKDEV_DIR\"/ioctl/dev/bus/usb/*/*"),
            "users 660\nusers 660\nusers 660\nusers 660\n");
  keysim->CloseStdin();
  EXPECT_EQ(keysim->Wait(), 0) << Stderr();

  // A group that does not exist is keysim's own failure.
  auto unknown =
      StartKeysim({"--device-group", "no-such-group-here", "--key", "serial=900000,model=3"},
                  {"/bin/true"}, "unknown.err");
  EXPECT_EQ(unknown->Wait(), 125);
  EXPECT_NE(Stderr("unknown.err").find("--device-group: no group 'no-such-group-here'"),
            std::string::npos)
      << Stderr("unknown.err");
}

TEST_F(KeysimTest, IsolationRefusedIsKeysimsOwnFailure) {
  // A user without the right to create namespaces: keysim fails, not the
  // command, so the status is 125 as documented, not 127. That user runs a
  // copy in the test's directory, opened to it for search only: the build
  // tree may lie where it cannot go (a checkout under /root, say).
  const std::string copy = Path("korvelin-keysim");
  fs::copy_file(kKeysim, copy);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  Child keysim({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", copy,
                "--isolate", "--key", "serial=900000,model=3", "--", "/bin/true"},
               Path("keysim.err"));
  EXPECT_EQ(keysim.Wait(), 125) << Stderr();
  EXPECT_NE(Stderr().find("cannot create private PID, IPC and mount namespaces"), std::string::npos)
      << Stderr();
}

// --- link blocks -------------------------------------------------------------

TEST_F(KeysimTest, LinkBlocksReachTheSimulatedKeyThroughThePrimitives) {
  // Writes and reads through the key operations until 1000 OUT and 1000 IN
  // blocks went through UsbSendOutputData and UsbRecvInputData; every read
  // must return what was written. The trace must hold each of those blocks.
  auto keysim = StartScript({"--key", "serial=1147680,model=3", "--key", "serial=900000,model=1",
                             "--key", "serial=871440,model=2", "--trace", Path("trace")},
                            "exec \"$CHECK\" soak 900000 1 1000");
  const std::vector<std::string> words = Words(keysim->ReadLine(60s));
  ASSERT_EQ(keysim->Wait(), 0) << Stderr();
  ASSERT_EQ(words.size(), 10u);
  const long out = std::stol(words[3]);
  const long in = std::stol(words[5]);
  EXPECT_GE(out, 1000);
  EXPECT_GE(in, 1000);
  EXPECT_EQ(words[7], "0") << "failed operations";
  EXPECT_EQ(words[9], "0") << "reads that did not return what was written";

  std::map<std::string, long> counts;  // "serial kind outcome"
  std::ifstream trace(Path("trace"));
  for (std::string line; std::getline(trace, line);) {
    const std::vector<std::string> f = Words(line);
    ASSERT_EQ(f.size(), 5u) << line;
    const std::string kind = f[2] == "4000000000000800"   ? "out"
                             : f[2] == "c000000000000800" ? "in"
                             : f[2] == "8006030300000800" ? "identity"
                                                          : "other";
    ASSERT_EQ(f[2].size(), 16u);
    if (kind == "out" || kind == "in") {
      ASSERT_EQ(f[3].size(), 16u) << line;
    }
    ++counts[f[0] + " " + kind + " " + f[4]];
  }
  EXPECT_EQ(counts["900000 out ok"], out);
  EXPECT_EQ(counts["900000 in ok"], in);
  EXPECT_EQ(counts["900000 identity ok"], 1);   // the check program's own lookup
  EXPECT_EQ(counts["1147680 identity ok"], 1);  // passed over on the way
  long all = 0;
  for (const auto& [name, count] : counts) all += count;
  EXPECT_EQ(all, out + in + 2) << "unexpected transfers in the trace";
}

TEST_F(KeysimTest, KeyMemoryIsLoadedFromAndSavedToItsFile) {
  const std::string memory = Path("key.mem");
  const std::string key = "serial=1147680,model=3,mem=" + memory;
  auto first = StartScript({"--key", key}, "\"$CHECK\" write 1147680 3 10 a1b2c3d4e5");
  EXPECT_EQ(first->ReadAll(), "result 0\n");
  ASSERT_EQ(first->Wait(), 0) << Stderr();
  std::ifstream file(memory, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 32768u);
  EXPECT_EQ(std::string(bytes.begin() + 10, bytes.begin() + 15), "\xa1\xb2\xc3\xd4\xe5");

  // A fresh key of the next run starts from the saved memory: the written
  // bytes and their neighbours as the first run left them.
  auto second = StartScript({"--key", key}, "\"$CHECK\" read 1147680 3 9 7");
  EXPECT_EQ(second->ReadAll(),
            "result 0\ndata " + Hex(bytes[9]) + "a1b2c3d4e5" + Hex(bytes[15]) + "\n");
  EXPECT_EQ(second->Wait(), 0) << Stderr();

  // A memory file of the wrong size is refused before the command runs.
  std::ofstream(Path("short.mem")) << "too short";
  auto bad =
      StartKeysim({"--key", "serial=1147680,model=3,mem=" + Path("short.mem")}, {"/bin/true"});
  EXPECT_EQ(bad->Wait(), 125);
  EXPECT_NE(Stderr().find("cannot load the memory"), std::string::npos) << Stderr();
}

// --- hot-plug ------------------------------------------------------------------

TEST_F(KeysimTest, ControlUnplugsAndReplugsKeysWhileTheCommandRuns) {
  const std::string control = Path("control");
  // The command is a shell that runs the lines the test writes to it.
  auto keysim = StartKeysim(
      {"--key", "serial=1147680,model=3", "--key", "serial=900000,model=1", "--control", control},
      {"/bin/sh", "-c", "while read -r line; do eval \"$line\"; echo end; done"});
  Control ctl(control);
  auto run = [&](const std::string& line) {
    keysim->Write("\"" + kCheck + "\" " + line + "\n");
    std::string output;
    for (std::string out = keysim->ReadLine(); out != "end"; out = keysim->ReadLine()) {
      if (out == "<eof>" || out == "<timeout>") return output + out;
      output += out + "\n";
    }
    return output;
  };
  EXPECT_EQ(run("list"), "key 1147680 3 0x0300\nkey 900000 1 0x0300\n");
  EXPECT_EQ(ctl.Send("list"), "ok #0=1147680,0x0300 #1=900000,0x0300");

  EXPECT_EQ(ctl.Send("unplug 1147680"), "ok");
  EXPECT_EQ(ctl.Send("unplug 1147680"), "error no such key attached");
  EXPECT_EQ(run("list"), "key 900000 1 0x0300\n");
  EXPECT_EQ(run("out 1147680"), "no key 1147680\n");

  // A process that is already running sees the key come and go.
  keysim->Write("\"" + kCheck + "\" wait 1147680 present 10000\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ctl.Send("plug serial=1147680,model=3,bcd=0x0400"), "ok #2");
  EXPECT_EQ(keysim->ReadLine(), "present");
  EXPECT_EQ(keysim->ReadLine(), "end");
  keysim->Write("\"" + kCheck + "\" wait 900000 absent 10000\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ctl.Send("unplug #1"), "ok");
  EXPECT_EQ(keysim->ReadLine(), "absent");
  EXPECT_EQ(keysim->ReadLine(), "end");

  EXPECT_EQ(run("list"), "key 1147680 3 0x0400\n");
  EXPECT_EQ(run("out 1147680").substr(0, 2), "0 ");

  // A key unplugged between finding it and using it: the primitive fails.
  keysim->Write("\"" + kCheck + "\" out-after 1147680 400\n");
  EXPECT_EQ(keysim->ReadLine(), "found");
  EXPECT_EQ(ctl.Send("unplug 1147680"), "ok");
  EXPECT_EQ(Words(keysim->ReadLine()).at(0), "1");
  EXPECT_EQ(keysim->ReadLine(), "end");
  EXPECT_EQ(ctl.Send("plug serial=1147680,model=3,bcd=0x0400"), "ok #3");
  EXPECT_EQ(ctl.Send("list"), "ok #3=1147680,0x0400");

  // A running process lists a key plugged meanwhile first; a fresh one lists
  // the keys in plug order.
  keysim->Write("\"" + kCheck + "\" list-twice 1500\n");
  EXPECT_EQ(keysim->ReadLine(), "key 1147680 3 0x0400");
  EXPECT_EQ(ctl.Send("plug serial=871440,model=2"), "ok #4");
  EXPECT_EQ(keysim->ReadLine(), "--");
  EXPECT_EQ(keysim->ReadLine(), "key 871440 2 0x0300");
  EXPECT_EQ(keysim->ReadLine(), "key 1147680 3 0x0400");
  EXPECT_EQ(keysim->ReadLine(), "end");
  EXPECT_EQ(run("list"), "key 1147680 3 0x0400\nkey 871440 2 0x0300\n");

  // Unplugging a key ends the transfer that it keeps waiting (here the
  // identity request, which the check program gives 2000 ms).
  EXPECT_EQ(ctl.Send("stall 871440 1 id"), "ok");
  keysim->Write("\"" + kCheck + "\" list\n");
  EXPECT_EQ(keysim->ReadLine(), "key 1147680 3 0x0400");
  std::this_thread::sleep_for(100ms);
  const auto unplugged = Clock::now();
  EXPECT_EQ(ctl.Send("unplug 871440"), "ok");
  EXPECT_EQ(keysim->ReadLine(), "key-error LIBUSB_ERROR_NO_DEVICE");
  EXPECT_LT(Clock::now() - unplugged, 1500ms);
  EXPECT_EQ(keysim->ReadLine(), "end");
  keysim->CloseStdin();
  EXPECT_EQ(keysim->Wait(), 0) << Stderr();
  EXPECT_FALSE(fs::exists(control));
}

// --- faults --------------------------------------------------------------------

TEST_F(KeysimTest, InjectedFaultsFailTheLinkPrimitives) {
  const std::string control = Path("control");
  const std::string socket = Path("echo.sock");
  auto echo = StartEchoKey(socket, "1147680", "3", Path("echo.log"));
  auto keysim =
      StartKeysim({"--external-key", "socket=" + socket, "--control", control},
                  {"/bin/sh", "-c", "while read -r line; do eval \"$line\"; echo end; done"});
  Control ctl(control);
  auto run = [&](const std::string& line) {
    keysim->Write("\"" + kCheck + "\" " + line + "\n");
    std::string output;
    for (std::string out = keysim->ReadLine(); out != "end"; out = keysim->ReadLine()) {
      if (out == "<eof>" || out == "<timeout>") return output + out;
      output += out + "\n";
    }
    return output;
  };
  // "RC MS [DATA]" of one block: the result and the time it took.
  auto block = [&](const std::string& line) {
    const std::string output = run(line);
    const std::vector<std::string> f = Words(output);
    const bool parsed = f.size() >= 2 && (f[0] == "0" || f[0] == "1") &&
                        f[1].find_first_not_of("0123456789") == std::string::npos;
    EXPECT_TRUE(parsed) << line << ": " << output;
    return parsed ? std::make_pair(std::stoi(f[0]), std::stol(f[1])) : std::make_pair(-1, 0L);
  };
  ASSERT_EQ(run("list"), "key 1147680 3 0x0300\n");  // also teaches keysim the serial

  struct Case {
    std::string fault;
    std::string transfer;  // check program arguments
    bool slow;             // fails by the 1000 ms timeout
  };
  const std::vector<Case> cases = {
      {"fail 1147680 1 out", "out 1147680", false},
      {"fail 1147680 1 in", "in 1147680", false},
      {"stall 1147680 1 out", "out 1147680", true},
      {"stall 1147680 1 in", "in 1147680", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(ctl.Send(c.fault), "ok");
    const auto [result, ms] = block(c.transfer);
    EXPECT_EQ(result, 1);
    if (c.slow) {
      EXPECT_GE(ms, 950);
      EXPECT_LT(ms, 5000);
    } else {
      EXPECT_LT(ms, 500);
    }
    // The fault is used up: the same transfer goes through again.
    EXPECT_EQ(block(c.transfer).first, 0);
  }

  // A fault for IN blocks leaves OUT blocks alone, and waits for its kind.
  EXPECT_EQ(ctl.Send("fail 1147680 1 in"), "ok");
  EXPECT_EQ(block("out 1147680").first, 0);
  EXPECT_EQ(block("in 1147680").first, 1);

  // Identity requests fail too: for "id" and for any kind.
  for (const char* fault : {"fail 1147680 1 id", "fail 1147680 1"}) {
    EXPECT_EQ(ctl.Send(fault), "ok");
    EXPECT_EQ(run("list"), "key-error LIBUSB_ERROR_PIPE\n") << fault;
  }

  EXPECT_EQ(ctl.Send("short-id 1147680 1"), "ok");
  EXPECT_EQ(run("list"), "key-error LIBUSB_ERROR_OVERFLOW\n");
  EXPECT_EQ(run("list"), "key 1147680 3 0x0300\n");

  EXPECT_EQ(ctl.Send("open-fail 1147680 on"), "ok");
  EXPECT_EQ(run("list"), "key-error LIBUSB_ERROR_IO\n");
  EXPECT_EQ(ctl.Send("open-fail 1147680 off"), "ok");
  EXPECT_EQ(run("list"), "key 1147680 3 0x0300\n");

  // libusb_open failing for a device that was found before: the primitive
  // opens the device itself and fails without a transfer.
  keysim->Write("\"" + kCheck + "\" out-after 1147680 500\n");
  EXPECT_EQ(keysim->ReadLine(), "found");
  EXPECT_EQ(ctl.Send("open-fail 1147680 on"), "ok");
  const std::vector<std::string> late = Words(keysim->ReadLine());
  EXPECT_EQ(keysim->ReadLine(), "end");
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0], "1");
  EXPECT_EQ(ctl.Send("open-fail 1147680 off"), "ok");

  EXPECT_EQ(ctl.Send("fail 4242 1"), "error no such key attached");
  EXPECT_EQ(ctl.Send("stall 1147680 0"), "error bad count '0'");
  EXPECT_EQ(ctl.Send("open-fail 1147680 maybe"), "error open-fail takes on or off");
  EXPECT_EQ(ctl.Send("bogus"), "error unknown command 'bogus'");
  // Unplugging an external key closes its connection: the key process ends.
  EXPECT_EQ(ctl.Send("unplug 1147680"), "ok");
  EXPECT_EQ(echo->Wait(10s), 0);
  EXPECT_TRUE(keysim->Running());
  keysim->CloseStdin();
  EXPECT_EQ(keysim->Wait(), 0) << Stderr();
  // No transfer that failed by a fault reached the key process. It saw: the
  // first list (1); per fault case, the lookup and, on the repeat, lookup and
  // block (3 x 4); out and in with the IN fault (2 + 1); the short identity
  // and the list after it (2); the list after open-fail off (1); the lookup
  // of out-after (1). A short identity answer is the key's, faults of the
  // other kinds stop the transfer before the key.
  std::ifstream log(Path("echo.log"));
  long requests = 0;
  for (std::string line; std::getline(log, line);) ++requests;
  EXPECT_EQ(requests, 1 + 3 * 4 + 3 + 2 + 1 + 1);
}

// With a transfer time every transfer takes at least that long, each key on
// its own: the daemon's probe, which asks all keys at once, costs about the
// slowest key's time and not the sum of them.
TEST_F(KeysimTest, TransfersTakeTheirTimeAndOverlapAcrossKeys) {
  const std::string control = Path("control");
  std::vector<std::string> args = {"--transfer-latency", "100000", "--control", control, "--trace",
                                   Path("trace")};
  for (const char* key : {"serial=900000,model=1", "serial=900001,model=2", "serial=900002,model=3",
                          "serial=871000,model=4"})
    args.insert(args.end(), {"--key", key});
  auto keysim =
      StartKeysim(args, {"/bin/sh", "-c", "while read -r line; do eval \"$line\"; echo end; done"});
  Control ctl(control);
  auto run = [&](const std::string& line) {
    keysim->Write("\"" + kCheck + "\" " + line + "\n");
    std::vector<std::string> output;
    for (std::string out = keysim->ReadLine(); out != "end"; out = keysim->ReadLine()) {
      if (out == "<eof>" || out == "<timeout>") return std::vector<std::string>{out};
      output.push_back(out);
    }
    return output;
  };
  // The milliseconds that `probe` (or `out`) reported, after checking the
  // rest of its output.
  auto probe_ms = [&](const std::string& what) {
    const std::vector<std::string> lines = run("probe");
    EXPECT_EQ(lines.size(), 5u) << what;
    if (lines.size() != 5) return -1L;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"slot 900000 1", "slot 900001 2", "slot 900002 3",
                                        "slot 871000 4"}))
        << what;
    const std::vector<std::string> f = Words(lines[0]);
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(f[1], "4") << what;
    return f.size() == 3 ? std::stol(f[2]) : -1L;
  };
  auto out_ms = [&](const std::string& serial) {
    const std::vector<std::string> f = Words(run("out " + serial).at(0));
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], "0") << serial;
    return f.size() == 2 ? std::stol(f[1]) : -1L;
  };

  const long one = out_ms("900001");
  EXPECT_GE(one, 100);
  EXPECT_LT(one, 1000);
  // Four keys of 100 ms each: one after the other they would take 400 ms.
  const long all = probe_ms("every key 100 ms");
  EXPECT_GE(all, 100);
  EXPECT_LT(all, 300);
  // The slowest key sets the time; the others do not add to it.
  EXPECT_EQ(ctl.Send("latency 900002 300000"), "ok");
  const long slowest = probe_ms("one key 300 ms");
  EXPECT_GE(slowest, 300);
  EXPECT_LT(slowest, 500);
  EXPECT_EQ(ctl.Send("latency #1 0"), "ok");
  EXPECT_LT(out_ms("900001"), 100);
  EXPECT_EQ(ctl.Send("latency 4242 5"), "error no such key attached");
  EXPECT_EQ(ctl.Send("latency 900000 soon"),
            "error bad transfer latency 'soon' (microseconds, "
            "0..10000000)");
  keysim->CloseStdin();
  EXPECT_EQ(keysim->Wait(), 0) << Stderr();

  // Each probe asked every key once, and each transfer was answered.
  std::map<std::string, int> identities;
  std::ifstream trace(Path("trace"));
  for (std::string line; std::getline(trace, line);) {
    const std::vector<std::string> f = Words(line);
    ASSERT_EQ(f.size(), 5u) << line;
    EXPECT_EQ(f[4], "ok") << line;
    if (f[2] == "8006030300000800") ++identities[f[0]];
  }
  // The two lookups of `out` asked 900000 and 900001 too.
  EXPECT_EQ(identities, (std::map<std::string, int>{
                            {"900000", 4}, {"900001", 4}, {"900002", 2}, {"871000", 2}}));
}

TEST_F(KeysimTest, AFailedTransferEndsTheSimulatedKeysOperation) {
  const std::string control = Path("control");
  auto keysim =
      StartKeysim({"--key", "serial=900000,model=1", "--control", control},
                  {"/bin/sh", "-c", "while read -r line; do eval \"$line\"; echo end; done"});
  Control ctl(control);
  auto run = [&](const std::string& line) {
    keysim->Write("\"" + kCheck + "\" " + line + "\n");
    std::string output;
    for (std::string out = keysim->ReadLine(); out != "end"; out = keysim->ReadLine()) {
      if (out == "<eof>" || out == "<timeout>") return output + out;
      output += out + "\n";
    }
    return output;
  };
  EXPECT_EQ(run("write 900000 1 20 0badc0de"), "result 0\n");
  // The key loses an IN block of the reply halfway: the read fails (reply
  // stage: 80 + 2, plus 10000) and the key drops the operation, so that the
  // next one starts clean.
  EXPECT_EQ(ctl.Send("fail 900000 1 in"), "ok");
  EXPECT_EQ(run("read 900000 1 20 4").substr(0, 13), "result 10082\n");
  EXPECT_EQ(run("read 900000 1 20 4"), "result 0\ndata 0badc0de\n");
  // An OUT block lost in the opening frame fails the operation at that stage.
  EXPECT_EQ(ctl.Send("fail 900000 1 out"), "ok");
  EXPECT_EQ(run("read 900000 1 20 4").substr(0, 13), "result 10031\n");
  EXPECT_EQ(run("read 900000 1 20 4"), "result 0\ndata 0badc0de\n");
  keysim->CloseStdin();
  EXPECT_EQ(keysim->Wait(), 0) << Stderr();
}

// --- external keys -------------------------------------------------------------

TEST_F(KeysimTest, ExternalKeyGetsEveryTransferInItsProtocol) {
  const std::string socket = Path("echo.sock");
  auto echo = StartEchoKey(socket, "1147680", "3", Path("echo.log"));
  auto keysim = StartScript(
      {"--key", "serial=900000,model=1", "--external-key", "socket=" + socket + ",bcd=0x0510",
       "--trace", Path("trace")},
      "\"$CHECK\" list\n"
      "\"$CHECK\" blocks 1147680 1000 > '" +
          Path("blocks") +
          "'\n"
          "\"$CHECK\" out 1147680 f1f1f1f1f1f1f1f1; \"$CHECK\" in 1147680\n"
          "\"$CHECK\" out 1147680 f2f2f2f2f2f2f2f2; \"$CHECK\" in 1147680\n"
          "\"$CHECK\" out 1147680 eeeeeeeeeeeeeeee; \"$CHECK\" wait 1147680 absent 5000\n"
          "\"$CHECK\" list\n");
  const std::vector<std::string> lines = Lines(keysim->ReadAll());
  ASSERT_EQ(keysim->Wait(), 0) << Stderr();
  EXPECT_EQ(echo->Wait(), 0);  // it ended when it hung up
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "key 900000 1 0x0300");
  EXPECT_EQ(lines[1], "key 1147680 3 0x0510");  // bcdDevice from the option
  // Status 1: the OUT fails, and so does the IN after it.
  EXPECT_EQ(Words(lines[2])[0], "1");
  EXPECT_EQ(Words(lines[3])[0], "1");
  // Status 2: seven bytes are a failure for the primitives.
  EXPECT_EQ(Words(lines[4])[0], "1");
  EXPECT_EQ(Words(lines[5])[0], "1");
  // The hang-up unplugs the key.
  EXPECT_EQ(Words(lines[6])[0], "1");
  EXPECT_EQ(lines[7], "absent");
  EXPECT_EQ(lines[8], "key 900000 1 0x0300");

  // Every IN block brought back the OUT block before it.
  std::ifstream blocks(Path("blocks"));
  std::vector<std::string> sent;
  long pairs = 0;
  for (std::string out, in; std::getline(blocks, out) && std::getline(blocks, in); ++pairs) {
    const std::vector<std::string> o = Words(out);
    const std::vector<std::string> i = Words(in);
    ASSERT_EQ(o.size(), 3u);
    ASSERT_EQ(i.size(), 3u);
    EXPECT_EQ(o[2], "0");
    EXPECT_EQ(i[2], "0");
    EXPECT_EQ(i[1], o[1]);
    sent.push_back(o[1]);
  }
  EXPECT_EQ(pairs, 1000);

  // The key process saw exactly the protocol's requests, in order.
  std::ifstream log(Path("echo.log"));
  std::vector<std::string> requests;
  for (std::string line; std::getline(log, line);) requests.push_back(line);
  std::vector<std::string> expected;
  expected.push_back("S 0000000000000000");  // list
  expected.push_back("S 0000000000000000");  // blocks: finding the key
  for (const std::string& block : sent) {
    expected.push_back("O " + block);
    expected.push_back("I 0000000000000000");
  }
  for (const char* status : {"f1f1f1f1f1f1f1f1", "f2f2f2f2f2f2f2f2"}) {
    expected.push_back("S 0000000000000000");
    expected.push_back(std::string("O ") + status);
    expected.push_back("S 0000000000000000");
    expected.push_back("I 0000000000000000");
  }
  expected.push_back("S 0000000000000000");
  expected.push_back("O eeeeeeeeeeeeeeee");
  EXPECT_EQ(requests, expected);

  // The trace names the external key by the serial number it reported and
  // shows the seven-byte answer.
  std::ifstream trace(Path("trace"));
  std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("1147680 in 8006030300000800 1027350000000000 ok\n"), std::string::npos);
  EXPECT_NE(text.find("1147680 out 4000000000000800 f2f2f2f2f2f2f2f2 short\n"), std::string::npos);
  EXPECT_NE(text.find("1147680 in c000000000000800 f2f2f2f2f2f2f2 short\n"), std::string::npos);
  EXPECT_NE(text.find("1147680 out 4000000000000800 f1f1f1f1f1f1f1f1 fail\n"), std::string::npos);
}

TEST_F(KeysimTest, ExternalKeyThatIsNotListeningIsAnError) {
  auto keysim = StartKeysim({"--external-key", "socket=" + Path("nobody.sock")}, {"/bin/true"});
  EXPECT_EQ(keysim->Wait(), 125);
  EXPECT_NE(Stderr().find("cannot connect"), std::string::npos) << Stderr();
}

// --- processes and isolation ---------------------------------------------------

TEST_F(KeysimTest, IsolatedCommandLeavesNoProcessBehind) {
  const std::string token = "keysim-e2e-" + std::to_string(getpid()) + "-isolated";
  auto keysim =
      StartScript({"--isolate", "--key", "serial=900000,model=1"}, "\"$CHECK\" detach " + token +
                                                                       "\n"
                                                                       "\"$CHECK\" list\n"
                                                                       "\"$CHECK\" env\n"
                                                                       "echo pid $$\n"
                                                                       "exit 5\n");
  const std::vector<std::string> lines = Lines(keysim->ReadAll());
  EXPECT_EQ(keysim->Wait(), 5) << Stderr();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "detached");
  EXPECT_EQ(lines[1], "key 900000 1 0x0300");  // the keys stay visible
  EXPECT_FALSE(fs::exists(lines[2])) << "testbed left behind: " << lines[2];
  EXPECT_EQ(lines[3], "pid 2");  // in its own PID namespace, under keysim's init
  EXPECT_TRUE(Sleepers(token).empty());
}

TEST_F(KeysimTest, WithoutIsolationKeysimWaitsForDetachedProcessesUntilQuit) {
  const std::string token = "keysim-e2e-" + std::to_string(getpid()) + "-detached";
  const std::string control = Path("control");
  auto keysim = StartScript({"--key", "serial=900000,model=1", "--control", control},
                            "\"$CHECK\" detach " + token + "; exit 3");
  EXPECT_EQ(keysim->ReadLine(), "detached");
  // The command is over, the detached process keeps keysim (and the keys)
  // alive.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(keysim->Running());
  EXPECT_EQ(Sleepers(token).size(), 1u);
  Control ctl(control);
  EXPECT_EQ(ctl.Send("quit"), "ok");
  EXPECT_EQ(keysim->Wait(10s), 3) << Stderr();
  EXPECT_TRUE(Sleepers(token).empty());
}

TEST_F(KeysimTest, TestbedIsRemovedEvenWhenKeysimIsKilled) {
  auto keysim =
      StartScript({"--isolate", "--key", "serial=900000,model=1"}, "\"$CHECK\" env; sleep 60");
  const std::string testbed = keysim->ReadLine();
  ASSERT_TRUE(fs::is_directory(testbed)) << testbed;
  kill(keysim->pid(), SIGKILL);
  EXPECT_EQ(keysim->Wait(), 128 + SIGKILL);
  const auto deadline = Clock::now() + 10s;
  while (fs::exists(testbed) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(testbed));
}

TEST_F(KeysimTest, TwoIsolatedRunsHaveTheirOwnRunAndSemaphores) {
  // Both hold SysV semaphore 0x401CA (the daemon's instance key) and a marker
  // in /run/korvelin at the same time.
  const std::string release = Path("release");
  std::vector<std::unique_ptr<Child>> runs;
  for (int i = 0; i < 2; ++i) {
    runs.push_back(StartKeysim({"--isolate", "--key", "serial=900000,model=1"},
                               {kCheck, "sem-hold", "0x401CA", release},
                               "keysim" + std::to_string(i) + ".err"));
  }
  for (auto& run : runs) {
    EXPECT_EQ(run->ReadLine(), "sem created");
    EXPECT_EQ(run->ReadLine(), "run clean");
    EXPECT_EQ(run->ReadLine(), "ready");
  }
  std::ofstream(release) << "go";
  for (auto& run : runs) EXPECT_EQ(run->Wait(), 0);
  EXPECT_FALSE(fs::exists("/run/korvelin/keysim-check.marker"));
}

}  // namespace
