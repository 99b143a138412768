// keysim_check: a small libusb program that the keysim tests run under
// korvelin-keysim. Each subcommand prints what it saw on standard output, one
// fact per line, for the test to compare with what keysim was told and
// traced.
//
//   list                          every key: "key SERIAL MODEL 0xBCD", or
//                                 "key-error LIBUSB_ERROR" when its identity
//                                 cannot be read
//   list-twice MS                 lists, waits MS milliseconds, prints "--"
//                                 and lists again in the same libusb context
//   blocks SERIAL COUNT           COUNT pairs of OUT and IN blocks through the
//                                 link primitives: "out HEX RC", "in HEX RC"
//   out SERIAL [HEX]              one OUT block (default 0102030405060708):
//                                 "RC MILLISECONDS"
//   in SERIAL                     one IN block: "RC MILLISECONDS HEX" (HEX is
//                                 "-" when the transfer failed)
//   out-after SERIAL MS           finds the key, prints "found", waits MS
//                                 milliseconds, then sends one OUT block:
//                                 "RC MILLISECONDS"
//   open SERIAL                   libusb_open once: "open LIBUSB_RESULT"
//   probe                         the daemon's key discovery (probe_viviro)
//                                 once: "probe RESULT MILLISECONDS", then
//                                 "slot SERIAL MODEL" for each recorded key
//   wait SERIAL present|absent MS polls the enumeration until the key is (or is
//                                 no longer) listed: "present" / "absent" /
//                                 "timeout"
//   detach TOKEN                  leaves a detached process ("sleep TOKEN")
//                                 behind and returns
//   sleep TOKEN                   sleeps until killed
//   sem-hold KEY RELEASE_FILE     creates SysV semaphore KEY exclusively and a
//                                 marker under /run/korvelin, reports both,
//                                 prints "ready" and holds them until
//                                 RELEASE_FILE exists
//   write SERIAL MODEL ADDR HEX   writes bytes into the key's memory with
//                                 the key operation 3: "result CODE"
//   read SERIAL MODEL ADDR COUNT  reads them with operation 2: "result CODE"
//                                 and "data HEX"
//   soak SERIAL MODEL BLOCKS      writes and reads back varying data until at
//                                 least BLOCKS OUT and BLOCKS IN blocks went
//                                 through the link primitives:
//                                 "operations N out N in N failures N
//                                 mismatches N"
//   env                           prints UMOCKDEV_DIR
#include <libusb.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "key/hex.h"
#include "key/usb/bus.h"
#include "key/usb/key_identity.h"
#include "key/usb/libusb_device.h"
#include "key/viviro.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvelin::Hex;
using korvelin::usb::LinkDeviceOf;

constexpr unsigned kIdentityTimeoutMs = 2000;

// Reads the identity; 0 and serial/model, or a libusb error code.
int ReadIdentity(libusb_device* device, uint32_t* serial, uint8_t* model) {
  libusb_device_handle* handle = nullptr;
  const int opened = libusb_open(device, &handle);
  if (opened != 0) return opened;
  uint8_t identity[8] = {};
  const int got = korvelin::RequestKeyIdentity(handle, identity, kIdentityTimeoutMs);
  libusb_close(handle);
  if (got < 0) return got;
  if (got != 8) return LIBUSB_ERROR_OVERFLOW;  // short: reported as such
  korvelin::DecodeKeyIdentity(identity, serial, model);
  return 0;
}

// Calls `visit(device, descriptor)` for every key in enumeration order.
template <typename Visit>
int ForEachKey(Visit visit) {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(nullptr, &list);
  if (count < 0) return static_cast<int>(count);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (!korvelin::IsKeyDevice(korvelin::BusDevice{LinkDeviceOf(list[i]), 0, descriptor.idVendor,
                                                   descriptor.idProduct}))
      continue;
    if (visit(list[i], descriptor)) break;
  }
  libusb_free_device_list(list, 1);
  return 0;
}

// A referenced device of the key with this serial, or null.
libusb_device* FindKey(uint32_t wanted) {
  libusb_device* found = nullptr;
  ForEachKey([&](libusb_device* device, const libusb_device_descriptor&) {
    uint32_t serial = 0;
    uint8_t model = 0;
    if (ReadIdentity(device, &serial, &model) == 0 && serial == wanted) {
      found = libusb_ref_device(device);
      return true;
    }
    return false;
  });
  return found;
}

int List() {
  return ForEachKey([](libusb_device* device, const libusb_device_descriptor& descriptor) {
    uint32_t serial = 0;
    uint8_t model = 0;
    const int result = ReadIdentity(device, &serial, &model);
    if (result == 0) {
      std::printf("key %u %u 0x%04x\n", serial, model, descriptor.bcdDevice);
    } else {
      std::printf("key-error %s\n", libusb_error_name(result));
    }
    return false;
  });
}

int Blocks(libusb_device* key, long count) {
  const korvelin::LinkDevice device = LinkDeviceOf(key);
  for (long i = 0; i < count; ++i) {
    uint8_t block[8];
    for (int b = 0; b < 8; ++b) block[b] = static_cast<uint8_t>(i * 8 + b * 29 + (i >> 5));
    const int sent = korvelin::UsbSendOutputData(device, block);
    std::printf("out %s %d\n", Hex(block, 8).c_str(), sent);
    uint8_t reply[8] = {};
    const int received = korvelin::UsbRecvInputData(device, reply);
    std::printf("in %s %d\n", received == 0 ? Hex(reply, 8).c_str() : "-", received);
  }
  return 0;
}

int OneBlock(libusb_device* key, bool out, const char* hex) {
  const korvelin::LinkDevice device = LinkDeviceOf(key);
  uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  if (hex != nullptr && std::strlen(hex) == 16) {
    for (int i = 0; i < 8; ++i)
      block[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  const auto start = Clock::now();
  const int result =
      out ? korvelin::UsbSendOutputData(device, block) : korvelin::UsbRecvInputData(device, block);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (out) {
    std::printf("%d %lld\n", result, static_cast<long long>(ms));
  } else {
    std::printf("%d %lld %s\n", result, static_cast<long long>(ms),
                result == 0 ? Hex(block, 8).c_str() : "-");
  }
  return 0;
}

int Wait(uint32_t serial, bool present, long timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    libusb_device* device = FindKey(serial);
    const bool listed = device != nullptr;
    if (device != nullptr) libusb_unref_device(device);
    if (listed == present) {
      std::printf("%s\n", present ? "present" : "absent");
      return 0;
    }
    if (Clock::now() > deadline) {
      std::printf("timeout\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Detach(const char* self, const char* token) {
  int ready[2];
  if (pipe(ready) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    close(ready[0]);
    // The grandchild: parentless, in its own session.
    dup2(ready[1], 3);
    execl(self, self, "sleep", token, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  waitpid(child, nullptr, 0);
  char byte = 0;
  const bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  std::printf("%s\n", started ? "detached" : "not detached");
  return started ? 0 : 1;
}

int Sleep() {
  // Tells Detach that it runs, then keeps running until killed.
  const char byte = 1;
  if (write(3, &byte, 1) == 1) close(3);
  for (;;) pause();
}

int SemHold(key_t key, const char* release) {
  const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
  std::printf("sem %s\n", id >= 0 ? "created" : errno == EEXIST ? "exists" : "error");
  mkdir("/run/korvelin", 0755);
  const char* marker = "/run/korvelin/keysim-check.marker";
  struct stat st {};
  std::printf("run %s\n", stat(marker, &st) == 0 ? "seen" : "clean");
  if (FILE* file = std::fopen(marker, "w")) std::fclose(file);
  std::printf("ready\n");
  std::fflush(stdout);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (stat(release, &st) != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (id >= 0) semctl(id, 0, IPC_RMID);
  unlink(marker);
  return 0;
}

// Link callbacks that count the blocks that pass through the primitives.
long out_blocks = 0;
long in_blocks = 0;
int CountingSend(korvelin::LinkDevice device, uint8_t* block) {
  ++out_blocks;
  return korvelin::UsbSendOutputData(device, block);
}
int CountingRecv(korvelin::LinkDevice device, uint8_t* block) {
  ++in_blocks;
  return korvelin::UsbRecvInputData(device, block);
}

// Runs one client operation (2: read, 3: write) on the key; the result code.
int RunOperation(libusb_device* device, uint32_t serial, uint8_t model, uint8_t op,
                 uint16_t address, const uint8_t* data, uint16_t count, uint8_t* output,
                 uint32_t seed) {
  korvelin::KeyParam param{};
  param.OpCode = op;
  param.Model = model;
  param.Serial = serial;
  param.Seed = seed;
  param.VokAddr = address;
  param.VokBytes = count;
  if (data != nullptr) std::memcpy(param.Data, data, count);
  korvelin::KeyContext ctx{};
  ctx.Param = &param;
  ctx.OutData = output;
  ctx.SendOut = CountingSend;
  ctx.RecvIn = CountingRecv;
  ctx.RandState = seed;
  ctx.Device = LinkDeviceOf(device);
  // The refresh after a write reads the descriptor through libusb, as the
  // daemon does.
  ctx.Descriptor = &korvelin::kLibusbDescriptorOps;
  return korvelin::VUZAKernelEntry(&ctx);
}

int Write(libusb_device* device, uint32_t serial, uint8_t model, uint16_t address,
          const std::string& hex) {
  uint8_t data[korvelin::kDataSize] = {};
  const std::size_t count = std::min(hex.size() / 2, sizeof data);
  for (std::size_t i = 0; i < count; ++i)
    data[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  uint8_t output[korvelin::kOutputSize] = {};
  const int result = RunOperation(device, serial, model, 3, address, data,
                                  static_cast<uint16_t>(count), output, 0x1234);
  std::printf("result %d\n", result);
  return 0;
}

int Read(libusb_device* device, uint32_t serial, uint8_t model, uint16_t address, uint16_t count) {
  uint8_t output[korvelin::kOutputSize] = {};
  const int result = RunOperation(device, serial, model, 2, address, nullptr, count, output, 77);
  std::printf("result %d\n", result);
  std::printf("data %s\n", Hex(output, std::min<std::size_t>(count, sizeof output)).c_str());
  return 0;
}

int Soak(libusb_device* device, uint32_t serial, uint8_t model, long blocks) {
  long operations = 0;
  long failures = 0;
  long mismatches = 0;
  for (uint32_t round = 0; out_blocks < blocks || in_blocks < blocks; ++round) {
    // Varying places, lengths and contents within the freely writable cells.
    const uint16_t count = static_cast<uint16_t>(1 + round * 37 % 120);
    const uint16_t address = static_cast<uint16_t>(round * 53 % (200 - count));
    uint8_t data[korvelin::kDataSize] = {};
    for (uint16_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(round * 131 + i * 7);
    uint8_t output[korvelin::kOutputSize] = {};
    operations += 2;
    if (RunOperation(device, serial, model, 3, address, data, count, output, round) != 0 ||
        RunOperation(device, serial, model, 2, address, nullptr, count, output, ~round) != 0) {
      ++failures;
      continue;
    }
    if (std::memcmp(output, data, count) != 0) ++mismatches;
  }
  std::printf("operations %ld out %ld in %ld failures %ld mismatches %ld\n", operations, out_blocks,
              in_blocks, failures, mismatches);
  return 0;
}

int Probe() {
  static korvelin::KeySlot slots[korvelin::kKeySlots];
  korvelin::StaticMutexLock lock(&korvelin::brix_global_sem);
  for (std::size_t i = 0; i < korvelin::kKeySlots; ++i) korvelin::p_viviro_table[i] = &slots[i];
  const auto start = Clock::now();
  const int result = korvelin::probe_viviro();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("probe %d %lld\n", result, static_cast<long long>(ms));
  for (const korvelin::KeySlot& slot : slots) {
    if (slot.device == nullptr) break;
    std::printf("slot %u %u\n", slot.serial, slot.model);
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: keysim_check list|blocks|out|in|open|wait|detach|sem-hold|env ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "env") {
    const char* dir = std::getenv("UMOCKDEV_DIR");
    std::printf("%s\n", dir != nullptr ? dir : "");
    return 0;
  }
  if (command == "detach" && argc == 3) return Detach(argv[0], argv[2]);
  if (command == "sleep" && argc == 3) return Sleep();
  if (command == "sem-hold" && argc == 4)
    return SemHold(static_cast<key_t>(std::strtol(argv[2], nullptr, 0)), argv[3]);
  if (libusb_init(nullptr) != 0) {
    std::printf("libusb_init failed\n");
    return 1;
  }
  int result = 2;
  if (command == "list" && argc == 2) {
    result = List();
  } else if (command == "probe" && argc == 2) {
    result = Probe();
  } else if (command == "list-twice" && argc == 3) {
    result = List();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(argv[2], nullptr, 10)));
    std::printf("--\n");
    if (result == 0) result = List();
  } else if (command == "wait" && argc == 5) {
    result = Wait(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                  std::strcmp(argv[3], "present") == 0, std::strtol(argv[4], nullptr, 10));
  } else if ((command == "write" || command == "read" || command == "soak") &&
             argc == (command == "soak" ? 5 : 6)) {
    const auto serial = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto model = static_cast<uint8_t>(std::strtoul(argv[3], nullptr, 10));
    libusb_device* device = FindKey(serial);
    if (device == nullptr) {
      std::printf("no key %s\n", argv[2]);
      result = 1;
    } else {
      const auto address = static_cast<uint16_t>(std::strtoul(argv[4], nullptr, 0));
      if (command == "write") {
        result = Write(device, serial, model, address, argv[5]);
      } else if (command == "read") {
        result = Read(device, serial, model, address,
                      static_cast<uint16_t>(std::strtoul(argv[5], nullptr, 10)));
      } else {
        result = Soak(device, serial, model, std::strtol(argv[4], nullptr, 10));
      }
      libusb_unref_device(device);
    }
  } else if ((command == "blocks" && argc == 4) ||
             ((command == "out" || command == "in" || command == "open") && argc == 3) ||
             ((command == "out" || command == "out-after") && argc == 4)) {
    libusb_device* device = FindKey(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    if (device == nullptr) {
      std::printf("no key %s\n", argv[2]);
      result = 1;
    } else {
      if (command == "blocks") {
        result = Blocks(device, std::strtol(argv[3], nullptr, 10));
      } else if (command == "open") {
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        std::printf("open %s\n", libusb_error_name(opened));
        if (handle != nullptr) libusb_close(handle);
        result = 0;
      } else if (command == "out-after") {
        std::printf("found\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10)));
        result = OneBlock(device, true, nullptr);
      } else {
        result = OneBlock(device, command == "out", argc == 4 ? argv[3] : nullptr);
      }
      libusb_unref_device(device);
    }
  } else {
    result = Usage();
  }
  libusb_exit(nullptr);
  return result;
}
