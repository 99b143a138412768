#include "sim/keysim/emulated_bus.h"

// <sys/ioctl.h> must come before <linux/usbdevice_fs.h>.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <set>

#include "key/hex.h"

namespace korvelin::keysim {

namespace {

struct DataUnref {
  void operator()(UMockdevIoctlData* data) const { umockdev_ioctl_data_unref(data); }
};
// A counted reference to ioctl data resolved from a client's memory.
using DataRef = std::unique_ptr<UMockdevIoctlData, DataUnref>;

constexpr int kFirstDevnum = 2;
constexpr int kLastDevnum = 127;
// sysfs names run downwards from here, so that the first key plugged has the
// highest name: a fresh enumeration lists devices in descending name order.
constexpr int kHighestPort = 9999;
constexpr int kFirstPort = 1000;

const char kClientDataName[] = "korvelin-keysim-client";

std::string TakeError(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

struct EmulatedBus::Testbed {
  UMockdevTestbed* testbed = nullptr;
  ~Testbed() {
    if (testbed != nullptr) g_object_unref(testbed);
  }
};

// One control URB that a client submitted, from submit to reap.
struct EmulatedBus::Urb {
  DataRef urb;     // the client's usbdevfs_urb, with its buffer resolved
  DataRef buffer;  // setup packet followed by the data stage
  gulong client_addr = 0;
  Client* client = nullptr;  // null once the client has gone
  SetupPacket setup;
  RequestClass request = RequestClass::kUnsupported;
  bool short_identity = false;  // answer the identity with 7 bytes
  bool finished = false;        // status set, waiting to be reaped (or reaped)

  usbdevfs_urb* fields() { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
  uint8_t* data_stage() { return buffer->data + kSetupSize; }
  std::size_t data_capacity() const {
    return static_cast<std::size_t>(buffer->data_len) - kSetupSize;
  }
};

// One open file of a key's device node: the URBs it has in flight and the
// finished ones it has not reaped yet.
struct EmulatedBus::Client {
  EmulatedBus* bus = nullptr;
  Key* key = nullptr;
  std::vector<std::shared_ptr<Urb>> in_flight;
  std::deque<std::shared_ptr<Urb>> reapable;
};

struct EmulatedBus::Key {
  EmulatedBus* bus = nullptr;
  int id = 0;
  std::unique_ptr<KeyBackend> backend;
  bool external = false;
  uint16_t bcd_device = 0;
  uint32_t serial = 0;
  DeviceAddress address;
  std::string syspath;
  std::string node;
  UMockdevIoctlBase* handler = nullptr;
  bool attached = false;
  std::set<Client*> clients;
  // Requests sent to an external key whose answers have not come yet, in
  // request order. A request whose URB finished meanwhile (discarded or
  // unplugged) stays to absorb its answer.
  std::deque<std::shared_ptr<Urb>> awaiting;
  int fail[4] = {};   // pending fail faults, by TransferFilter
  int stall[4] = {};  // pending stall faults, by TransferFilter
  int short_identity = 0;
  bool open_failure = false;
  int64_t latency_us = 0;
  // When the key's last delayed transfer starts: the next one starts no
  // earlier, so that the key answers in order.
  EmulatedBus::Clock::time_point last_due{};

  ~Key() {
    if (handler != nullptr) g_object_unref(handler);
  }
};

// The ioctl side of the bus: runs on the testbed's worker thread.
struct BusAccess {
  using Key = EmulatedBus::Key;
  using Urb = EmulatedBus::Urb;
  using Client = EmulatedBus::Client;
  using Clock = EmulatedBus::Clock;

  static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                          gpointer user_data);
  static void ForgetClient(gpointer data);

  static Client* ClientOf(Key* key, UMockdevIoctlClient* client);
  static gboolean Submit(Key* key, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  static gboolean Reap(Key* key, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  static gboolean Discard(Key* key, UMockdevIoctlClient* client, UMockdevIoctlData* arg);

  // The rest runs with the bus mutex held.
  static void Submitted(Key* key, const std::shared_ptr<Urb>& urb);
  static void Start(Key* key, const std::shared_ptr<Urb>& urb);
  static void Answer(Key* key, Urb* urb, const BlockAnswer& answer);
  static void Finish(Key* key, Urb* urb, int status, std::size_t length, const char* outcome);
  static bool TakeFault(int (&counts)[4], RequestClass request);
  static void Trace(Key* key, Urb* urb, const char* outcome);
};

gboolean BusAccess::OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                            gpointer user_data) {
  (void)handler;
  Key* key = static_cast<Key*>(user_data);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: {
      DataRef caps(umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr));
      if (!caps) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
      }
      const uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                             USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      std::memcpy(caps->data, &value, sizeof value);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_SUBMITURB:
      return Submit(key, client, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      return Reap(key, client, arg);
    case USBDEVFS_DISCARDURB:
      return Discard(key, client, arg);
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    default:
      return FALSE;  // umockdev answers ENOTTY
  }
}

void BusAccess::ForgetClient(gpointer data) {
  Client* client = static_cast<Client*>(data);
  {
    std::lock_guard<std::mutex> lock(client->bus->mutex_);
    for (const auto& urb : client->in_flight) urb->client = nullptr;
    for (const auto& urb : client->reapable) urb->client = nullptr;
    client->key->clients.erase(client);
  }
  delete client;
}

BusAccess::Client* BusAccess::ClientOf(Key* key, UMockdevIoctlClient* client) {
  auto* state = static_cast<Client*>(g_object_get_data(G_OBJECT(client), kClientDataName));
  if (state != nullptr) return state;
  state = new Client;  // owned by the ioctl client object: freed by ForgetClient
  state->bus = key->bus;
  state->key = key;
  key->clients.insert(state);
  g_object_set_data_full(G_OBJECT(client), kClientDataName, state, &BusAccess::ForgetClient);
  return state;
}

gboolean BusAccess::Submit(Key* key, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  DataRef urb_data(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr));
  if (!urb_data) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return TRUE;
  }
  auto* fields = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  if (fields->type != USBDEVFS_URB_TYPE_CONTROL || (fields->endpoint & 0x7F) != 0 ||
      fields->buffer_length < static_cast<int>(kSetupSize)) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return TRUE;
  }
  DataRef buffer(umockdev_ioctl_data_resolve(urb_data.get(), offsetof(usbdevfs_urb, buffer),
                                             static_cast<gsize>(fields->buffer_length), nullptr));
  if (!buffer) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return TRUE;
  }
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(key->bus->mutex_);
    if (!key->attached) {
      error = ENODEV;
    } else {
      auto urb = std::make_shared<Urb>();
      urb->client_addr = urb_data->client_addr;
      urb->urb = std::move(urb_data);
      urb->buffer = std::move(buffer);
      urb->client = ClientOf(key, client);
      urb->setup = ParseSetup(urb->buffer->data);
      urb->request = ClassifyRequest(urb->setup);
      urb->fields()->status = 0;
      urb->fields()->actual_length = 0;
      urb->client->in_flight.push_back(urb);
      Submitted(key, urb);
    }
  }
  umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
  return TRUE;
}

gboolean BusAccess::Reap(Key* key, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  std::shared_ptr<Urb> urb;
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(key->bus->mutex_);
    // A host waiting for a transfer reaps over and over: the transfer
    // completes here when its time has come, before the timer wakes up.
    key->bus->StartDueTransfers(Clock::now());
    Client* state = ClientOf(key, client);
    if (!state->reapable.empty()) {
      urb = state->reapable.front();
      state->reapable.pop_front();
      urb->client = nullptr;
    } else {
      error = key->attached || !state->in_flight.empty() ? EAGAIN : ENODEV;
    }
  }
  if (!urb) {
    umockdev_ioctl_client_complete(client, -1, error);
    return TRUE;
  }
  // The reaped URB is out of every list: nothing else touches it any more.
  DataRef pointer(umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr));
  if (!pointer) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return TRUE;
  }
  umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb->urb.get());
  umockdev_ioctl_client_complete(client, 0, 0);
  return TRUE;
}

gboolean BusAccess::Discard(Key* key, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  gulong address = 0;
  std::memcpy(&address, arg->data, sizeof address);
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(key->bus->mutex_);
    Client* state = ClientOf(key, client);
    for (const auto& urb : state->in_flight) {
      if (urb->client_addr != address) continue;
      if (key->attached) key->backend->LinkFailed();
      Finish(key, urb.get(), -ENOENT, 0, "timeout");
      found = true;
      break;
    }
  }
  umockdev_ioctl_client_complete(client, found ? 0 : -1, found ? 0 : EINVAL);
  return TRUE;
}

bool BusAccess::TakeFault(int (&counts)[4], RequestClass request) {
  const TransferFilter filter = request == RequestClass::kLinkOut  ? TransferFilter::kOut
                                : request == RequestClass::kLinkIn ? TransferFilter::kIn
                                                                   : TransferFilter::kIdentity;
  for (TransferFilter which : {filter, TransferFilter::kAny}) {
    int& count = counts[static_cast<int>(which)];
    if (count > 0) {
      --count;
      return true;
    }
  }
  return false;
}

void BusAccess::Submitted(Key* key, const std::shared_ptr<Urb>& urb) {
  const Clock::time_point now = Clock::now();
  if (key->latency_us == 0 && key->last_due <= now) {
    Start(key, urb);
    return;
  }
  // The key takes its time over the transfer; the host sees it complete
  // that long after it submitted it, and may send others meanwhile.
  const Clock::time_point due =
      std::max(now + std::chrono::microseconds(key->latency_us), key->last_due);
  key->last_due = due;
  EmulatedBus* bus = key->bus;
  const bool earliest = bus->delayed_.empty() || due < bus->delayed_.begin()->first;
  bus->delayed_.emplace(due, std::make_pair(key, urb));
  if (earliest) bus->timer_wake_.notify_one();
}

void BusAccess::Start(Key* key, const std::shared_ptr<Urb>& urb) {
  const std::size_t wanted = std::min<std::size_t>(urb->setup.length, urb->data_capacity());
  auto reply = [&](const uint8_t* bytes, std::size_t size) {
    const std::size_t length = std::min(wanted, size);
    std::memcpy(urb->data_stage(), bytes, length);
    Finish(key, urb.get(), 0, length, "ok");
  };
  switch (urb->request) {
    case RequestClass::kDeviceDescriptor: {
      const auto descriptor = DeviceDescriptor(key->bcd_device);
      reply(descriptor.data(), descriptor.size());
      return;
    }
    case RequestClass::kConfigDescriptor: {
      const auto descriptor = ConfigurationDescriptor();
      reply(descriptor.data(), descriptor.size());
      return;
    }
    case RequestClass::kLanguages: {
      const auto descriptor = LanguageDescriptor();
      reply(descriptor.data(), descriptor.size());
      return;
    }
    case RequestClass::kUnsupported:
      Finish(key, urb.get(), -EPIPE, 0, "fail");
      return;
    case RequestClass::kLinkOut:
    case RequestClass::kLinkIn:
    case RequestClass::kIdentity:
      break;
  }
  if (TakeFault(key->fail, urb->request)) {
    key->backend->LinkFailed();
    Finish(key, urb.get(), -EPIPE, 0, "fail");
    return;
  }
  // A stalled transfer stays in flight until the host discards it.
  if (TakeFault(key->stall, urb->request)) return;
  BlockKind kind = BlockKind::kIdentity;
  std::array<uint8_t, 8> out{};
  if (urb->request == RequestClass::kLinkOut) {
    kind = BlockKind::kOut;
    std::memcpy(out.data(), urb->data_stage(), out.size());
  } else if (urb->request == RequestClass::kLinkIn) {
    kind = BlockKind::kIn;
  } else if (key->short_identity > 0) {
    --key->short_identity;
    urb->short_identity = true;
  }
  if (const auto answer = key->backend->Exchange(kind, out)) {
    Answer(key, urb.get(), *answer);
  } else {
    key->awaiting.push_back(urb);
  }
}

void BusAccess::Answer(Key* key, Urb* urb, const BlockAnswer& answer) {
  if (answer.status == AnswerStatus::kFailed) {
    Finish(key, urb, -EPIPE, 0, "fail");
    return;
  }
  const bool short_answer = answer.status == AnswerStatus::kSeven || urb->short_identity;
  if (urb->request == RequestClass::kIdentity && answer.status == AnswerStatus::kAll &&
      key->backend->serial() == 0)
    key->serial = SerialOfIdentity(answer.data);
  const std::size_t length = std::min<std::size_t>(
      {short_answer ? std::size_t{7} : std::size_t{8}, urb->setup.length, urb->data_capacity()});
  if (urb->request != RequestClass::kLinkOut)
    std::memcpy(urb->data_stage(), answer.data.data(), length);
  Finish(key, urb, 0, length, short_answer ? "short" : "ok");
}

void BusAccess::Finish(Key* key, Urb* urb, int status, std::size_t length, const char* outcome) {
  if (urb->finished) return;
  urb->finished = true;
  urb->fields()->status = status;
  urb->fields()->actual_length = static_cast<int>(length);
  if (Client* client = urb->client) {
    auto it = std::find_if(client->in_flight.begin(), client->in_flight.end(),
                           [urb](const std::shared_ptr<Urb>& u) { return u.get() == urb; });
    if (it != client->in_flight.end()) {
      client->reapable.push_back(*it);
      client->in_flight.erase(it);
    }
  }
  Trace(key, urb, outcome);
}

void BusAccess::Trace(Key* key, Urb* urb, const char* outcome) {
  FILE* trace = key->bus->trace_;
  if (trace == nullptr) return;
  const bool in = (urb->setup.request_type & 0x80) != 0;
  const uint8_t* data = urb->data_stage();
  std::size_t size = 0;
  if (in) {
    size = static_cast<std::size_t>(std::max(urb->fields()->actual_length, 0));
  } else {
    size = std::min<std::size_t>(urb->setup.length, urb->data_capacity());
  }
  const std::string serial = key->serial != 0 ? std::to_string(key->serial) : "?";
  const std::string data_text = size == 0 ? "-" : Hex(data, size);
  std::fprintf(trace, "%s %s %s %s %s\n", serial.c_str(), in ? "in" : "out",
               Hex(urb->buffer->data, kSetupSize).c_str(), data_text.c_str(), outcome);
  std::fflush(trace);
}

// ---------------------------------------------------------------------------

void EmulatedBus::StartDueTransfers(Clock::time_point now) {
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    const auto [key, urb] = delayed_.begin()->second;
    delayed_.erase(delayed_.begin());
    // Discarded, unplugged, or its process has closed the device meanwhile:
    // the key never sees it.
    if (urb->finished || !key->attached || urb->client == nullptr) continue;
    BusAccess::Start(key, urb);
  }
}

void EmulatedBus::RunTimer() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!timer_stop_) {
    if (delayed_.empty()) {
      timer_wake_.wait(lock);
      continue;
    }
    const Clock::time_point next = delayed_.begin()->first;
    if (Clock::now() < next) {
      timer_wake_.wait_until(lock, next);
      continue;
    }
    StartDueTransfers(Clock::now());
  }
}

std::unique_ptr<EmulatedBus> EmulatedBus::Create(std::string* error) {
  std::unique_ptr<EmulatedBus> bus(new EmulatedBus);
  bus->testbed_ = std::make_unique<Testbed>();
  bus->testbed_->testbed = umockdev_testbed_new();
  if (bus->testbed_->testbed == nullptr) {
    *error = "cannot create the umockdev testbed";
    return nullptr;
  }
  gchar* root = umockdev_testbed_get_root_dir(bus->testbed_->testbed);
  bus->root_dir_ = root;
  g_free(root);
  bus->timer_ = std::thread(&EmulatedBus::RunTimer, bus.get());
  return bus;
}

EmulatedBus::~EmulatedBus() {
  if (timer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timer_stop_ = true;
    }
    timer_wake_.notify_one();
    timer_.join();
  }
  std::string ignored;
  UnplugAll(&ignored);
  // The testbed goes first: its worker thread ends and its clients are
  // released while the keys that they point to still exist.
  testbed_.reset();
  keys_.clear();
}

void EmulatedBus::set_trace(FILE* trace) {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_ = trace;
}

namespace {

// `path` to `gid` with `mode`; false with a reason.
bool GiveToGroup(const std::string& path, gid_t gid, mode_t mode, std::string* error) {
  if (chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0 || chmod(path.c_str(), mode) != 0) {
    *error = "cannot give " + path + " to the device group: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Makes the directory `path` and its parents (0755), the last one
// set-group-ID and `gid`'s, so that what is created in it is the group's
// from its first moment.
bool MakeGroupDirectory(const std::string& path, gid_t gid, std::string* error) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "mkdir " + part + ": " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  return GiveToGroup(path, gid, 02755, error);
}

std::string Parent(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

}  // namespace

int EmulatedBus::SetDeviceGroup(gid_t gid, std::string* error) {
  if (!GiveToGroup(root_dir_, gid, 0770, error)) return -1;
  device_gid_ = gid;
  return 0;
}

int EmulatedBus::Plug(std::unique_ptr<KeyBackend> backend, uint16_t bcd_device, bool external,
                      std::string* error) {
  auto key = std::make_unique<Key>();
  key->bus = this;
  key->backend = std::move(backend);
  key->external = external;
  key->bcd_device = bcd_device;
  key->serial = key->backend->serial();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kHighestPort - plugs_ < kFirstPort) {
      *error = "too many keys plugged in one run";
      return -1;
    }
    std::set<int> used;
    for (const auto& other : keys_)
      if (other->attached) used.insert(other->address.devnum);
    int devnum = 0;
    for (int tries = 0; tries <= kLastDevnum - kFirstDevnum; ++tries) {
      const int candidate = next_devnum_;
      next_devnum_ = next_devnum_ == kLastDevnum ? kFirstDevnum : next_devnum_ + 1;
      if (used.count(candidate) == 0) {
        devnum = candidate;
        break;
      }
    }
    if (devnum == 0) {
      *error = "no free device number on the bus";
      return -1;
    }
    key->id = static_cast<int>(keys_.size());
    key->latency_us = default_latency_us_;
    key->address.bus = 1;
    key->address.devnum = devnum;
    key->address.port = "1-" + std::to_string(kHighestPort - plugs_);
    ++plugs_;
  }
  key->syspath = SysfsPath(key->address);
  key->node = DeviceNode(key->address);
  key->handler = umockdev_ioctl_base_new();
  g_signal_connect(key->handler, "handle-ioctl", G_CALLBACK(&BusAccess::OnIoctl), key.get());

  UMockdevTestbed* testbed = testbed_->testbed;
  // With a device group, the node's and the ioctl socket's directories are
  // the group's and set-group-ID, and files are made group-writable, so
  // that a group process that reacts to the add event at once already finds
  // them its own; the modes are set exactly afterwards. ("Other" rights
  // matter not: nobody else may enter the testbed directory.)
  const std::string node_path = root_dir_ + key->node;
  const std::string socket_path = root_dir_ + "/ioctl" + key->node;
  const bool grouped = device_gid_ != static_cast<gid_t>(-1);
  if (grouped && (!MakeGroupDirectory(Parent(node_path), device_gid_, error) ||
                  !MakeGroupDirectory(Parent(socket_path), device_gid_, error))) {
    return -1;
  }
  const mode_t old_mask = grouped ? umask(0002) : 0;
  // The handler must be in place before the device appears, so that a
  // process reacting to the add event can open it at once.
  GError* gerror = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, key->node.c_str(), key->handler, &gerror)) {
    if (grouped) umask(old_mask);
    *error = "cannot attach the ioctl handler of " + key->node + ": " + TakeError(gerror);
    return -1;
  }
  Key* raw = key.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raw->attached = true;
    keys_.push_back(std::move(key));
  }
  const std::string record = DeviceRecord(raw->address, bcd_device);
  const bool added = umockdev_testbed_add_from_string(testbed, record.c_str(), &gerror);
  if (grouped) umask(old_mask);
  if (!added) {
    *error = "cannot add the device " + raw->syspath + ": " + TakeError(gerror);
    std::string ignored;
    Unplug(raw->id, &ignored);
    return -1;
  }
  if (grouped && (!GiveToGroup(node_path, device_gid_, 0660, error) ||
                  !GiveToGroup(socket_path, device_gid_, 0660, error))) {
    std::string ignored;
    Unplug(raw->id, &ignored);
    return -1;
  }
  return raw->id;
}

int EmulatedBus::Unplug(int key_id, std::string* error) {
  Key* key = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key_id < 0 || key_id >= static_cast<int>(keys_.size()) || !keys_[key_id]->attached) {
      *error = "no such key attached";
      return -1;
    }
    key = keys_[key_id].get();
    key->attached = false;
    // As on a real unplug, whatever is in flight fails with ENODEV.
    for (Client* client : key->clients) {
      const auto in_flight = client->in_flight;
      for (const auto& urb : in_flight) BusAccess::Finish(key, urb.get(), -ENODEV, 0, "gone");
    }
    key->awaiting.clear();
  }
  std::string ignored;
  if (key->open_failure) SetOpenFailure(key_id, false, &ignored);
  UMockdevTestbed* testbed = testbed_->testbed;
  umockdev_testbed_uevent(testbed, key->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed, key->syspath.c_str());
  GError* gerror = nullptr;
  if (!umockdev_testbed_detach_ioctl(testbed, key->node.c_str(), &gerror)) g_clear_error(&gerror);
  return key->backend->Detached(error) == 0 ? 0 : -1;
}

int EmulatedBus::UnplugAll(std::string* errors) {
  int result = 0;
  for (const AttachedKey& key : Attached()) {
    std::string error;
    if (Unplug(key.id, &error) != 0) {
      *errors += error + "\n";
      result = -1;
    }
  }
  return result;
}

int EmulatedBus::FindAttached(uint32_t serial) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& key : keys_)
    if (key->attached && key->serial == serial) return key->id;
  return -1;
}

std::vector<AttachedKey> EmulatedBus::Attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<AttachedKey> attached;
  for (const auto& key : keys_) {
    if (!key->attached) continue;
    attached.push_back({key->id, key->serial, key->bcd_device, key->external, key->node});
  }
  return attached;
}

int EmulatedBus::AddFault(int key_id, FaultKind kind, TransferFilter filter, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (key_id < 0 || key_id >= static_cast<int>(keys_.size()) || !keys_[key_id]->attached) return -1;
  Key* key = keys_[key_id].get();
  switch (kind) {
    case FaultKind::kFail:
      key->fail[static_cast<int>(filter)] += count;
      break;
    case FaultKind::kStall:
      key->stall[static_cast<int>(filter)] += count;
      break;
    case FaultKind::kShortIdentity:
      key->short_identity += count;
      break;
  }
  return 0;
}

int EmulatedBus::SetTransferLatency(int key_id, int64_t latency_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (key_id < 0 || key_id >= static_cast<int>(keys_.size()) || !keys_[key_id]->attached) return -1;
  keys_[key_id]->latency_us = latency_us;
  return 0;
}

void EmulatedBus::set_default_transfer_latency(int64_t latency_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_latency_us_ = latency_us;
}

int EmulatedBus::SetOpenFailure(int key_id, bool on, std::string* error) {
  Key* key = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key_id < 0 || key_id >= static_cast<int>(keys_.size())) {
      *error = "no such key";
      return -1;
    }
    key = keys_[key_id].get();
  }
  if (key->open_failure == on) return 0;
  // The node is swapped, atomically, with an empty directory: opening it for
  // reading and writing then fails (EISDIR), which libusb reports as an I/O
  // error, while the device stays listed. Removing the node instead would
  // make libusb treat the device as unplugged.
  const std::string node = root_dir_ + key->node;
  const std::string parked = node + ".keysim-closed";
  if (on && mkdir(parked.c_str(), 0755) != 0) {
    *error = "mkdir " + parked + ": " + std::strerror(errno);
    return -1;
  }
  if (renameat2(AT_FDCWD, parked.c_str(), AT_FDCWD, node.c_str(), RENAME_EXCHANGE) != 0) {
    *error = "cannot swap " + node + ": " + std::strerror(errno);
    if (on) rmdir(parked.c_str());
    return -1;
  }
  if (!on) rmdir(parked.c_str());
  key->open_failure = on;
  return 0;
}

bool EmulatedBus::DeliverAnswers(int key_id, const std::vector<BlockAnswer>& answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (key_id < 0 || key_id >= static_cast<int>(keys_.size())) return false;
  Key* key = keys_[key_id].get();
  for (const BlockAnswer& answer : answers) {
    if (key->awaiting.empty()) return false;
    const std::shared_ptr<Urb> urb = key->awaiting.front();
    key->awaiting.pop_front();
    if (!urb->finished) BusAccess::Answer(key, urb.get(), answer);
  }
  return true;
}

}  // namespace korvelin::keysim
