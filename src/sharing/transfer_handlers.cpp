// The small message handlers of the sharing engine: queries answered at once from the device,
// binding and connection lists; port status, port power and direct control requests, which may
// block on a device and so run on a detached thread each; and forwarding between connections.
// Transfers and device control requests are in device_requests.cpp.
#include "sharing/transfer_handlers.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "net/connection.hpp"
#include "net/payload_reader.hpp"
#include "net/wire/device_operations.hpp"
#include "net/wire/session.hpp"
#include "runtime/logging.hpp"
#include "runtime/threads.hpp"
#include "sharing/binding.hpp"
#include "sharing/device_requests.hpp"
#include "usb/device_list.hpp"
#include "usb/hub_ports.hpp"
#include "usb/usb_constants.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

constexpr unsigned kPortStatusTimeoutMs = 2000;
constexpr unsigned kDirectControlTimeoutMs = 500;

}  // namespace

bool handleEcho(std::uint16_t id, MessagePtr& request) {
  queueMessage(id, Message::replyTo(*request, MessageType::EchoReply, 0));
  return true;
}

// The bare acknowledgement carries nothing of its request: every header byte but the type is zero.
bool handleBareAck(std::uint16_t id, MessagePtr&) {
  queueMessage(id, std::make_unique<Message>(MessageType::BareAckReply, 0));
  return true;
}

bool handleLiveness(std::uint16_t id, MessagePtr&) {
  withConnection(id, [](Connection& c) { c.touchRx(); });
  return true;
}

bool handleFixedAnswer(std::uint16_t id, MessagePtr& request) {
  queueMessage(id, Message::replyTo(*request, MessageType::FixedAnswer, 12));
  return true;
}

namespace {

// Runs `work` on a detached thread that owns the request; a thread that cannot start is logged
// and the request goes unanswered, as a lost message would.
template <typename Work>
void onThread(const char* name, std::uint16_t id, MessagePtr& request, Work work) {
  std::shared_ptr<Message> owned(request.release());
  int err = 0;
  if (!startDetached(std::string(name) + std::to_string(id), [id, owned, work] { work(id, *owned); }, &err))
    logError("Error %d starting the %s thread of connection %u, %s", err, name, id, strerror(err));
}

// --- port status (20) ------------------------------------------------------------------------------

void portStatus(std::uint16_t id, const Message& request) {
  int parentFd = -1;
  std::uint8_t port = 0, speed = 0;
  const bool found = withDevice(request.address(), [&](DeviceRecord& r) {
    parentFd = r.parentFd;
    port = r.port;
    speed = r.speed;
  });
  std::int32_t status = -ENODEV;
  std::uint16_t portStatus = 0;
  if (found && parentFd < 0) {
    // No hub to ask: what a connected, enabled, powered port of that speed reports.
    portStatus = speed == 0 ? 0x0303 : speed == 2 ? 0x0503 : 0x0103;
  } else if (found) {
    UsbControlRequest get{0xA3, 0, 0, port, 4, kPortStatusTimeoutMs};
    std::uint8_t data[4] = {};
    status = usbfs().control(parentFd, get, data);
    if (status >= 0) portStatus = readLe16(data);
  }
  queueMessage(id, proto::encodePortStatusReply(request, status, portStatus));
}

}  // namespace

bool handlePortStatus(std::uint16_t id, MessagePtr& request) {
  onThread("portStatus", id, request, portStatus);
  return true;
}

// --- port power (48) -------------------------------------------------------------------------------

bool handlePortPower(std::uint16_t id, MessagePtr& request) {
  PayloadReader in(*request);
  const bool on = proto::readPortPowerRequest(in);
  if (!in.valid("port power", id)) {
    queueMessage(id, proto::encodeOperationReply(*request, MessageType::PortPowerReply, -EINVAL));
    return true;
  }
  onThread("portPower", id, request, [on](std::uint16_t connectionId, const Message& m) {
    const int result = switchHubPortPower(m.address(), on);
    queueMessage(connectionId, proto::encodeOperationReply(m, MessageType::PortPowerReply, result));
  });
  return true;
}

// --- direct control (59) -----------------------------------------------------------------------------

namespace {

// A hub class request that switches port power: SET_FEATURE or CLEAR_FEATURE of PORT_POWER.
bool isPortPowerRequest(const UsbControlRequest& r) {
  return r.requestType == (kUsbTypeClass | kUsbRecipientOther) &&
         (r.request == kUsbClearFeature || r.request == kUsbSetFeature) && r.value == kUsbPortPower;
}

void directControl(std::uint16_t id, const Message& request) {
  PayloadReader in(request);
  const proto::DirectControlRequest direct = proto::readDirectControl(in);
  UsbControlRequest setup{direct.setup.requestType, direct.setup.request, direct.setup.value,
                          direct.setup.index,       direct.setup.length,  kDirectControlTimeoutMs};
  const bool toHost = setup.requestType & kUsbDirIn;
  auto reply = proto::encodeDirectControlReply(request, toHost ? setup.length : 0);
  std::vector<std::uint8_t> out(direct.outData.begin(), direct.outData.end());
  int result;
  int fd = -1;
  std::uint8_t containerId[16] = {};
  const std::uint32_t address = request.address();
  const bool found = withDevice(address, [&](DeviceRecord& r) {
    fd = r.fd;
    std::memcpy(containerId, r.containerId, sizeof containerId);
  });
  const std::optional<std::uint16_t> holder = deviceHolder(address);
  if (!in.valid("direct control", id)) {
    result = -EINVAL;
  } else if (!found || fd < 0 || (holder && *holder != id)) {
    // A device held by another connection is as unreachable as one that is gone.
    result = -ENODEV;
  } else {
    result = usbfs().control(fd, setup, toHost ? reply->data() + proto::kDirectReplyData : out.data());
    const bool hasContainerId =
        std::any_of(std::begin(containerId), std::end(containerId), [](std::uint8_t b) { return b != 0; });
    if (!toHost && isPortPowerRequest(setup) && hasContainerId) {
      // The USB 3 half of a hub switches the same ports: its answer is the one that counts.
      int companion = -1;
      if (findCompanionHub(fd, containerId, &companion)) {
        result = usbfs().control(companion, setup, out.data());
        usbfs().close(companion);
      }
    }
  }
  proto::setOperationResult(*reply, result);
  queueMessage(id, std::move(reply));
}

}  // namespace

bool handleDirectControl(std::uint16_t id, MessagePtr& request) {
  onThread("directControl", id, request, directControl);
  return true;
}

// --- queries (81, 85, 89) ----------------------------------------------------------------------------

bool handleTimeBound(std::uint16_t id, MessagePtr& request) {
  std::optional<Binding> binding = bindingOfDevice(request->address());
  timespec now{};
  if (!binding || clock_gettime(CLOCK_MONOTONIC, &now) != 0) return true;
  const std::uint64_t seconds = std::uint64_t(std::int64_t(now.tv_sec) - binding->boundSince);
  queueMessage(id, proto::encodeTimeBoundReply(*request, seconds));
  return true;
}

bool handleTimeIdle(std::uint16_t id, MessagePtr& request) {
  timespec last{};
  withDevice(request->address(), [&](DeviceRecord& r) { last = r.lastActivity; });
  std::int32_t idle = INT32_MIN;
  if (last.tv_sec != 0 || last.tv_nsec != 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long seconds = long(now.tv_sec - last.tv_sec);
    if (now.tv_nsec < last.tv_nsec) --seconds;
    idle = std::int32_t(seconds);
  }
  queueMessage(id, proto::encodeOperationReply(*request, MessageType::TimeIdleReply, idle));
  return true;
}

bool handleCapableClients(std::uint16_t id, MessagePtr& request) {
  std::uint8_t speed = 2;  // an unknown device counts as high speed
  withDevice(request->address(), [&](DeviceRecord& r) { speed = r.speed; });
  const std::uint8_t bit = speed <= 3 ? std::uint8_t(1u << speed) : 0;
  std::vector<proto::CapableClient> clients;
  forEachConnection([&](Connection& c) {
    if (!(c.speedMask & bit)) return;
    clients.push_back({c.id, std::string(c.clientName, strnlen(c.clientName, sizeof c.clientName)),
                       std::string(c.clientHost, strnlen(c.clientHost, sizeof c.clientHost))});
  });
  queueMessage(id, proto::encodeCapableClients(*request, clients));
  return true;
}

// --- forwarding (45, 91) -------------------------------------------------------------------------------

bool handleForwardByUuid(std::uint16_t id, MessagePtr& request) {
  PayloadReader in(*request);
  auto uuid = proto::readForwardUuid(in);
  if (!in.valid("forward", id)) return true;
  std::optional<std::uint16_t> target;
  forEachConnection([&](Connection& c) {
    if (!target && std::memcmp(c.uuid, uuid.data(), proto::kForwardUuidLength) == 0) target = c.id;
  });
  if (target) queueMessage(*target, request->copy());
  return true;
}

bool handleForwardById(std::uint16_t id, MessagePtr& request) {
  PayloadReader in(*request);
  const std::uint16_t target = proto::readForwardId(in);
  if (!in.valid("forward", id)) return true;
  queueMessage(target, request->copy());
  return true;
}

}  // namespace qv
