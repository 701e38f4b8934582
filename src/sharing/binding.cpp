#include "sharing/binding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "config/config_store.hpp"
#include "config/script_runner.hpp"
#include "net/connection.hpp"
#include "net/wire/session.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "runtime/threads.hpp"
#include "sharing/device_hooks.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/script_values.hpp"
#include "sharing/urb_relay.hpp"
#include "usb/device_list.hpp"
#include "usb/hub_ports.hpp"
#include "usb/kernel_handover.hpp"
#include "usb/nicknames.hpp"
#include "usb/sysfs.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

constexpr std::uint8_t kHighSpeed = 2;
constexpr unsigned kCaptureInterfaces = 16;
constexpr unsigned kReleasedInterfaces = 8;
constexpr std::size_t kPasswordLength = 32;

std::int64_t monotonicSeconds() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return now.tv_sec;
}

// The bind reply; `device` null when the record has vanished.
MessagePtr bindReply(std::uint32_t address, int result, const DeviceSnapshot* device) {
  proto::BindReplyFields fields;
  fields.address = address;
  fields.result = result;
  fields.speed = device ? device->speed : kHighSpeed;
  if (device) {
    fields.descriptors = device->descriptors;
    fields.product = device->product;
    fields.serial = device->serial;
  }
  const std::string serial = serverSerial();
  fields.serverSerial = serial;
  return proto::encodeBindReply(fields);
}

void sendErrorText(std::uint16_t connectionId, const std::string& text) {
  queueMessage(connectionId, proto::encodeNotice(text));
}

void sendUnbindNotice(std::uint16_t connectionId, std::uint32_t address, std::uint32_t value) {
  queueMessage(connectionId, proto::encodeUnbindNotice(address, value));
}

// The last password connection `connectionId` gave for device `address`; every entry for the
// device is used up.
std::string takePassword(std::uint16_t connectionId, std::uint32_t address) {
  std::string password;
  withAnyConnection(connectionId, [&](Connection& c) {
    c.devicePasswords.withLock([&](auto& chain) {
      chain.removeIf([address](const std::unique_ptr<DevicePassword>& p) { return p->deviceAddress == address; },
                     [&](std::unique_ptr<DevicePassword>&& p) { password = p->password; });
    });
  });
  return password;
}

unsigned bindingsOf(std::uint16_t connectionId) {
  unsigned n = 0;
  bindingList().forEach([connectionId](const std::unique_ptr<Binding>& b) { return b->connectionId == connectionId; },
                        [&](const std::unique_ptr<Binding>&) { ++n; }, false);
  return n > 255 ? 255 : n;
}

// --- the bind request worker -----------------------------------------------------------------------

struct BindRequest {
  std::uint16_t connectionId = 0;
  std::uint32_t deviceAddress = 0;
  bool bind = false;
};

struct BindWorker {
  LockedList<std::unique_ptr<BindRequest>> queue;  // null stops the worker
  std::thread thread;
  std::mutex stateLock;
  bool running = false;
};
BindWorker& bindWorker() {
  static auto* w = new BindWorker;
  return *w;
}

void handleBindRequest(const BindRequest& request) {
  if (request.bind && deviceHolder(request.deviceAddress)) {
    // Answered at once: the device stays with its holder.
    std::optional<DeviceSnapshot> device = snapshotDevice(request.deviceAddress);
    queueMessage(request.connectionId, bindReply(request.deviceAddress, kBindInUse, device ? &*device : nullptr));
    return;
  }
  DeviceEvent event;
  event.kind = request.bind ? DeviceEventKind::Bind : DeviceEventKind::Unbind;
  event.connectionId = request.connectionId;
  event.deviceAddress = request.deviceAddress;
  postDeviceEvent(event);
}

void bindWorkerLoop() {
  while (std::unique_ptr<BindRequest> request = bindWorker().queue.pop()) handleBindRequest(*request);
}

bool queueBindRequest(std::uint16_t connectionId, const Message& message, bool bind) {
  auto request = std::make_unique<BindRequest>();
  request->connectionId = connectionId;
  request->deviceAddress = message.address();
  request->bind = bind;
  bindWorker().queue.append(std::move(request));
  return true;
}

}  // namespace

bool handleBind(std::uint16_t connectionId, MessagePtr& message) { return queueBindRequest(connectionId, *message, true); }

bool handleUnbind(std::uint16_t connectionId, MessagePtr& message) {
  return queueBindRequest(connectionId, *message, false);
}

namespace {

// Queues a reset of the device on its operation queue and waits for its result.
int resetForCapture(std::uint32_t address) {
  struct Outcome {
    std::mutex lock;
    std::condition_variable signal;
    bool done = false;
    int result = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  auto op = std::make_unique<DeviceOperation>();
  op->kind = OperationKind::ResetDevice;
  op->deviceAddress = address;
  op->complete = [outcome](int result) {
    std::lock_guard<std::mutex> guard(outcome->lock);
    outcome->result = result;
    outcome->done = true;
    outcome->signal.notify_all();
  };
  queueDeviceOperation(std::move(op));
  std::unique_lock<std::mutex> guard(outcome->lock);
  while (!outcome->done) outcome->signal.wait(guard);
  return outcome->result;
}

// One capture attempt: the kernel drivers' interfaces taken, then the reset's result.
int captureOnce(std::uint32_t address) {
  if (const int fd = deviceFd(address); fd >= 0) {
    for (unsigned interface = 0; interface < kCaptureInterfaces; ++interface) {
      std::string driver;
      // Interfaces the server already holds through usbfs stay as they are.
      if (usbfs().getDriver(fd, interface, &driver) == 0 && driver.find("usbfs") == std::string::npos)
        usbfs().disconnectDriver(fd, interface);
    }
  }
  return resetForCapture(address);
}

}  // namespace

LockedList<std::unique_ptr<Binding>>& bindingList() {
  // Never destroyed: detached threads (scripts, nickname changes, rescans) may still use it while
  // the process exits.
  static auto* list = new LockedList<std::unique_ptr<Binding>>;
  return *list;
}

std::optional<std::uint16_t> deviceHolder(std::uint32_t address) {
  std::optional<std::uint16_t> holder;
  bindingList().forEach([address](const std::unique_ptr<Binding>& b) { return b->deviceAddress == address; },
                        [&](const std::unique_ptr<Binding>& b) { holder = b->connectionId; }, true);
  return holder;
}

std::optional<Binding> bindingOfDevice(std::uint32_t address) {
  std::optional<Binding> found;
  bindingList().forEach([address](const std::unique_ptr<Binding>& b) { return b->deviceAddress == address; },
                        [&](const std::unique_ptr<Binding>& b) { found = *b; }, true);
  return found;
}

std::optional<BoundClient> boundClientOf(std::uint32_t address) {
  return bindingList().withLock([&](auto& chain) -> std::optional<BoundClient> {
    auto* binding = chain.find([address](const std::unique_ptr<Binding>& b) { return b->deviceAddress == address; });
    if (!binding) return std::nullopt;
    BoundClient client;
    std::memcpy(client.clientName, (*binding)->clientName, sizeof client.clientName);
    client.clientName[sizeof client.clientName - 1] = '\0';
    // Lock order: the binding list, then the connection list.
    withAnyConnection((*binding)->connectionId, [&](Connection& c) {
      std::memcpy(client.uuid, c.uuid, sizeof client.uuid);
      client.peerAddress = c.peerAddress;
      std::memcpy(client.clientHost, c.clientHost, sizeof client.clientHost);
      client.clientHost[sizeof client.clientHost - 1] = '\0';
    });
    return client;
  });
}

bool startBindWorker(int* err) {
  BindWorker& w = bindWorker();
  std::lock_guard<std::mutex> guard(w.stateLock);
  if (w.running) return true;
  w.thread = startThread("bindRequests", bindWorkerLoop, err);
  w.running = w.thread.joinable();
  return w.running;
}

void stopBindWorker() {
  BindWorker& w = bindWorker();
  std::lock_guard<std::mutex> guard(w.stateLock);
  if (!w.running) return;
  w.queue.append(nullptr);
  w.thread.join();
  w.running = false;
  w.queue.clearFree();
}

int authorizationResult(int status, int err) {
  const std::optional<int> code =
      scriptExitCode(status, err, "client authorization", "client authorization", "client authorization");
  if (!code) return kBindError;
  switch (*code) {
    case 0: return kBindUnauthorized;
    case 1: return kBindOk;
    case 2: return kBindPasswordRequired;
    case 3: return kBindRefusedByScript;
    default:
      logError("Unknown return value %d from clientAuthorization", *code);
      return kBindError;
  }
}

int captureDevice(std::uint32_t address, std::uint16_t connectionId) {
  std::uint16_t vendorId = 0, productId = 0;
  withDevice(address, [&](DeviceRecord& r) {
    vendorId = r.vendorId;
    productId = r.productId;
  });
  int result = captureOnce(address);
  // A handle that went stale under a device still attached gets one more try on a new one.
  if (result == -ENODEV && reopenStaleDevice(address)) result = captureOnce(address);
  if (result >= 0) return 1;
  logError("Error %d resetting device 0x%04x/0x%04x for capture", result, vendorId, productId);
  char text[512];
  snprintf(text, sizeof text, "Error \"%s\" (%d) trying to use this device.", strerror(-result), result);
  sendErrorText(connectionId, text);
  return -1;
}

void bindDevice(std::uint16_t connectionId, std::uint32_t address) {
  std::optional<DeviceSnapshot> device = snapshotDevice(address);
  if (!device) return;
  const ClientValues client = clientValues(connectionId);
  if (!client.present || !withConnection(connectionId, [](Connection&) {})) return;
  if (device->state == kDeviceBound) return;
  if (device->descriptors.size() > 4 && device->descriptors[4] == 9) return;  // hubs are never bound
  if (device->vendorId != 0 && (device->sysfsPath.empty() || client.peer.ss_family == 0 ||
                                std::all_of(device->descriptors.begin(), device->descriptors.end(),
                                            [](std::uint8_t b) { return b == 0; })))
    return;

  const std::string nickname = findNickname(address, device->vendorId, device->productId, device->serial);
  runDeviceHook("onBind", device->vendorId, device->productId, device->product.c_str(), device->sysfsPath.c_str(),
                address, device->descriptors.data(),
                {{"$CLIENT_ID$", client.name, true},
                 {"$CLIENT_IP$", client.address, false},
                 {"$CLIENT_HOSTNAME$", client.host, true},
                 {"$CONNECTION_ID$", std::to_string(connectionId), false},
                 {"$NICKNAME$", nickname, true},
                 {"$SERIAL$", device->serial, true},
                 {"$PRODUCT$", device->product, true}});

  int result = kBindOk;
  std::string clientName = client.name;
  if (auto script = config().getRaw("ClientAuthorization")) {
    const std::string password = takePassword(connectionId, address);
    if (password.size() > kPasswordLength) clientName = password.substr(kPasswordLength);
    const std::string command = applyPlaceholders(
        *script, {{"$VENDOR_ID$", hex4(device->vendorId), false},
                  {"$PRODUCT_ID$", hex4(device->productId), false},
                  {"$CLIENT_ID$", clientName, true},
                  {"$CLIENT_IP$", client.address, false},
                  {"$PRODUCT_SERIAL$", device->serial, true},
                  {"$PASSWORD$", password.substr(0, kPasswordLength), true},
                  {"$DEVPATH$", device->sysfsPath, false},
                  {"$NICKNAME$", nickname, true},
                  {"$NUM_BINDINGS$", std::to_string(bindingsOf(connectionId)), false},
                  {"$CLIENT_HOSTNAME$", client.host, true},
                  {"$ADDRESS$", std::to_string(address), false}});
    errno = 0;
    const int status = runCommand(command);
    result = authorizationResult(status, errno);
  }
  if (result == kBindOk && captureDevice(address, connectionId) < 0) result = kBindError;
  if (result < 0) {
    queueMessage(connectionId, bindReply(address, result, &*device));
    logError("Error binding device %u [%04x:%04x] to connection %u, %s", address, device->vendorId,
             device->productId, unsigned(connectionId), bindResultLogName(result));
    return;
  }

  auto binding = std::make_unique<Binding>();
  binding->bindingId = nextConnectionId();
  binding->connectionId = connectionId;
  binding->deviceAddress = address;
  binding->boundSince = monotonicSeconds();
  snprintf(binding->clientName, sizeof binding->clientName, "%s", clientName.c_str());
  bindingList().append(std::move(binding));
  withDevice(address, [](DeviceRecord& r) { r.state = kDeviceBound; });
  logInfo("Device %u [%04x:%04x] BOUND to connection %u", address, device->vendorId, device->productId,
          unsigned(connectionId));
  device = snapshotDevice(address);
  queueMessage(connectionId, bindReply(address, kBindOk, device ? &*device : nullptr));
  describeDevice(address);
}

void unbindBinding(std::uint16_t bindingId, bool orderly, bool kicked) {
  std::optional<Binding> binding;
  bindingList().forEach([bindingId](const std::unique_ptr<Binding>& b) { return b->bindingId == bindingId; },
                        [&](const std::unique_ptr<Binding>& b) { binding = *b; }, true);
  if (!binding) return;
  const std::uint32_t address = binding->deviceAddress;
  const std::uint16_t connectionId = binding->connectionId;
  DeviceSnapshot device;
  if (auto listed = snapshotDevice(address)) device = std::move(*listed);
  const ClientValues client = clientValues(connectionId);
  const std::string nickname = findNickname(address, device.vendorId, device.productId, device.serial);

  runDeviceHook("onUnbind", device.vendorId, device.productId, device.product.c_str(), device.sysfsPath.c_str(),
                address, device.descriptors.empty() ? nullptr : device.descriptors.data(),
                {{"$CLIENT_ID$", client.name, true},
                 {"$SURPRISE_UNBOUND$", orderly ? "0" : "1", false},
                 {"$CLIENT_IP$", client.address, false},
                 {"$CONNECTION_ID$", std::to_string(connectionId), false},
                 {"$NICKNAME$", nickname, true}});

  if (auto script = config().getRaw("ClientDeauthorization")) {
    const std::string command = applyPlaceholders(*script, {{"$VENDOR_ID$", hex4(device.vendorId), false},
                                                            {"$PRODUCT_ID$", hex4(device.productId), false},
                                                            {"$CLIENT_ID$", client.name, true},
                                                            {"$CLIENT_IP$", client.address, false},
                                                            {"$PRODUCT_SERIAL$", device.serial, true},
                                                            {"$DEVPATH$", device.sysfsPath, false},
                                                            {"$NICKNAME$", nickname, true}});
    errno = 0;
    const int status = runCommand(command);
    // Its exit status is not used; only a failure to run is logged.
    scriptExitCode(status, errno, "client deauthorization", "client deauthorization", "client deauthorization");
  }

  if (const int fd = deviceFd(address); fd >= 0) {
    for (unsigned interface = 0; interface < kReleasedInterfaces; ++interface)
      if (usbfs().releaseInterface(fd, interface) < 0) break;
    withDevice(address, [](DeviceRecord& r) { r.configuration = 255; });
  }

  if (autoAttachToKernel()) {
    const HookResult hook = runDeviceHook("onPassToKernel", device.vendorId, device.productId, device.product.c_str(),
                                          device.sysfsPath.c_str(), 0,
                                          device.descriptors.empty() ? nullptr : device.descriptors.data(), {});
    if (hook != HookResult::Handled && hook != HookResult::Failed && !device.sysfsPath.empty())
      reattachToKernel(address, device.sysfsPath);
  }

  withDevice(address, [](DeviceRecord& r) { r.state = kDeviceAvailable; });
  bindingList().withLock([bindingId](auto& chain) {
    chain.removeIf([bindingId](const std::unique_ptr<Binding>& b) { return b->bindingId == bindingId; });
  });

  logInfo("Device %u [%04x:%04x] %sUNBOUND from connection %d", address, device.vendorId, device.productId,
          orderly ? "" : "SURPRISE ", int(connectionId));
  sendUnbindNotice(connectionId, address, kicked ? kUnbindNoticeKicked : kUnbindNoticeUnbound);
  if (orderly) describeDevice(address);
}

void unbindConnectionDevices(std::uint16_t id) {
  std::vector<std::uint16_t> ids;
  bindingList().forEach([id](const std::unique_ptr<Binding>& b) { return b->connectionId == id; },
                        [&](const std::unique_ptr<Binding>& b) { ids.push_back(b->bindingId); }, false);
  for (std::uint16_t bindingId : ids) unbindBinding(bindingId, true, false);
}

}  // namespace qv
