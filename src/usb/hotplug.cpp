// Hotplug: kernel (or udev monitor) uevents from a netlink socket become items on the hotplug
// queue; one consumer thread handles them in arrival order, so a removal is finished before the
// next event (possibly the re-plug of the same device) is looked at.
//
// Only the first 512 bytes of a message are examined; parsing is a bounded scan of them. Every
// message is checked against its netlink sender first: on this family any local process with
// CAP_NET_ADMIN in its network namespace can multicast, and an unchecked message would make the
// server open and share whatever device it names.
#include "usb/enumeration.hpp"
#include "usb/hotplug.hpp"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "config/config_store.hpp"
#include "runtime/locked_list.hpp"
#include "runtime/logging.hpp"
#include "runtime/threads.hpp"
#include "usb/device_list.hpp"
#include "usb/hub_ports.hpp"
#include "usb/sharing_hooks.hpp"
#include "usb/sysfs.hpp"

namespace qv {
namespace {

constexpr std::size_t kExamined = 512;
constexpr std::uint32_t kUdevMagic = 0xFEEDCAFE;
constexpr std::size_t kUdevMagicOffset = 8;
constexpr std::size_t kUdevPropertiesOffset = 16;
// The kernel's uevent group and the group udev re-broadcasts on after processing a device.
constexpr std::uint32_t kKernelGroup = 1;
constexpr std::uint32_t kUdevGroup = 2;
// A hub with a handful of devices plugged in at once produces dozens of events (one per device
// and interface, plus bind events); the default buffer of a few hundred kilobytes overflows
// when the consumer is busy with a slow hook, and a lost remove leaves a dead device listed.
constexpr int kReceiveBufferBytes = 4 << 20;

struct Hotplug {
  std::mutex lock;  // start and stop against each other
  bool started = false;
  bool udevMode = false;
  std::atomic<bool> listenerStop{false};
  std::atomic<bool> consumerStop{false};
  LockedList<std::unique_ptr<HotplugItem>> queue;  // a null item stops the consumer
  std::thread listener;
  std::thread consumer;
};

// Never destroyed: a late exit path must not find the queue gone under a running thread.
Hotplug& hotplug() {
  static Hotplug* h = new Hotplug;
  return *h;
}

// The NUL-terminated text that starts at `from`, cut at the end of the examined bytes.
std::string_view textAt(const std::uint8_t* message, std::size_t length, std::size_t from) {
  if (from >= length) return {};
  const char* start = reinterpret_cast<const char*>(message) + from;
  const std::size_t room = length - from;
  const void* nul = std::memchr(start, '\0', room);
  return {start, nul ? std::size_t(static_cast<const char*>(nul) - start) : room};
}

std::optional<HotplugItem> itemFor(std::string_view path, bool added) {
  if (path.empty() || !isUsbDeviceName(path)) return std::nullopt;
  return HotplugItem{std::string(path), added};
}

// The socket bound to every group, with credentials on every message; -1 when it cannot be had
// (logged).
int openMonitorSocket() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    const int err = errno;
    logError("Error %d opening netlink socket for monitoring kernel events, %s", err, strerror(err));
    return -1;
  }
  // Forced past rmem_max where we may (we run as root); otherwise as much as the limit allows.
  const int size = kReceiveBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    // Without credentials no udev message passes the sender check; kernel messages still do.
    const int err = errno;
    logError("Error %d enabling credentials on netlink socket for monitoring kernel events, %s", err,
             strerror(err));
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_pid = std::uint32_t(getpid());
  address.nl_groups = 0xFFFFFFFF;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    logError("Error %d binding netlink socket for monitoring kernel events, %s", err, strerror(err));
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes every message that is waiting, until a receive finds none.
void readPending(int fd, bool udevMode, LockedList<std::unique_ptr<HotplugItem>>& queue,
                 const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_acquire)) {
    std::uint8_t buffer[kExamined] = {};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(ucred))] = {};
    sockaddr_nl sender{};
    iovec iov{buffer, sizeof buffer};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    // A longer datagram is cut to the buffer (MSG_TRUNC is set and the rest discarded).
    const ssize_t n = ::recvmsg(fd, &header, MSG_DONTWAIT);
    if (n < 0) return;
    if (header.msg_namelen < sizeof sender || sender.nl_family != AF_NETLINK) continue;
    std::optional<std::uint32_t> uid;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        uid = credentials.uid;
      }
    }
    if (!hotplugSenderAccepted(udevMode, sender.nl_pid, sender.nl_groups, uid)) continue;
    const std::size_t length = std::min<std::size_t>(std::size_t(n), sizeof buffer);
    auto item = udevMode ? parseUdevMessage(buffer, length) : parseKernelUevent(buffer, length);
    if (item) queue.append(std::make_unique<HotplugItem>(std::move(*item)));
  }
}

void listenerLoop(int fd, bool udevMode) {
  Hotplug& h = hotplug();
  while (!h.listenerStop.load(std::memory_order_acquire)) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      logError("Error %d waiting on netlink socket for monitoring kernel events, %s", err, strerror(err));
      break;
    }
    if (ready > 0) readPending(fd, udevMode, h.queue, h.listenerStop);
  }
  ::close(fd);
}

void consumerLoop() {
  Hotplug& h = hotplug();
  while (!h.consumerStop.load(std::memory_order_acquire)) {
    std::unique_ptr<HotplugItem> item = h.queue.pop();
    if (!item) break;
    handleHotplugItem(*item);
  }
}

}  // namespace

std::optional<HotplugItem> parseKernelUevent(const std::uint8_t* message, std::size_t length) {
  if (!message) return std::nullopt;
  length = std::min(length, kExamined);
  // The first line ends the text, as does the first NUL (the kernel separates its KEY=VALUE
  // lines with NULs).
  std::string_view text = textAt(message, length, 0);
  text = text.substr(0, text.find('\n'));
  constexpr std::string_view kRemove = "remove@", kAdd = "add@";
  if (text.starts_with(kRemove)) return itemFor(text.substr(kRemove.size()), false);
  if (text.starts_with(kAdd)) return itemFor(text.substr(kAdd.size()), true);
  return std::nullopt;
}

std::optional<HotplugItem> parseUdevMessage(const std::uint8_t* message, std::size_t length) {
  if (!message) return std::nullopt;
  length = std::min(length, kExamined);
  if (length < kUdevPropertiesOffset + 4) return std::nullopt;
  const std::uint8_t* m = message + kUdevMagicOffset;
  const std::uint32_t magic =
      std::uint32_t(m[0]) << 24 | std::uint32_t(m[1]) << 16 | std::uint32_t(m[2]) << 8 | m[3];
  if (magic != kUdevMagic) return std::nullopt;
  std::uint32_t properties;  // host byte order, as udev writes it
  std::memcpy(&properties, message + kUdevPropertiesOffset, sizeof properties);
  if (std::uint64_t(properties) + 32 > kExamined) return std::nullopt;
  const std::string_view action = textAt(message, length, properties);
  if (action.empty()) return std::nullopt;
  const std::string_view second = textAt(message, length, properties + action.size() + 1);
  constexpr std::string_view kDevpath = "DEVPATH=";
  // Whatever else comes second is not a path; skipping its first characters would make one up.
  if (!second.starts_with(kDevpath)) return std::nullopt;
  if (action == "ACTION=add") return itemFor(second.substr(kDevpath.size()), true);
  if (action == "ACTION=remove") return itemFor(second.substr(kDevpath.size()), false);
  return std::nullopt;
}

bool hotplugSenderAccepted(bool udevMode, std::uint32_t senderPortId, std::uint32_t groups,
                           std::optional<std::uint32_t> senderUid) {
  // Port id 0 is the kernel's own: no process can send from it.
  if (!udevMode) return senderPortId == 0 && groups == kKernelGroup;
  return groups == kUdevGroup && senderPortId != 0 && senderUid && *senderUid == 0;
}

void handleHotplugItem(const HotplugItem& item) {
  const std::uint32_t address = deviceAddressOf(item.path);
  if (item.added) {
    // The start-up scan (or an earlier event) has it already.
    if (deviceRegistered(address)) return;
    if (auto uevent = readDeviceFile(item.path, "uevent", true)) addDevice(*uevent, item.path, true);
    return;
  }
  // Not listed: ignored, filtered out, or never completely registered.
  if (!deviceRegistered(address)) return;
  sharingHooks().deviceUnplugged(address);
}

void startHotplug() {
  Hotplug& h = hotplug();
  std::lock_guard<std::mutex> guard(h.lock);
  if (h.started) return;
  h.udevMode = config().getBool("UdevMode", "0");
  createClaimedHubList();
  h.listenerStop.store(false, std::memory_order_release);
  h.consumerStop.store(false, std::memory_order_release);
  h.queue.clearFree();
  h.started = true;

  // Bound before the scan, so that a device plugged in while the scan runs is not missed: its
  // event waits in the queue, and an add of one the scan registered is dropped by address.
  const int fd = openMonitorSocket();
  if (fd >= 0) {
    int err = 0;
    const bool udevMode = h.udevMode;
    h.listener = startThread("hotplugRx", [fd, udevMode] { listenerLoop(fd, udevMode); }, &err);
    if (!h.listener.joinable()) {
      logError("Error %d creating the hotplug listener thread, %s", err, strerror(err));
      ::close(fd);
    }
  }

  enumerateDevices();

  int err = 0;
  h.consumer = startThread("hotplug", consumerLoop, &err);
  if (!h.consumer.joinable()) {
    logError("Error %d creating the hotplug thread, %s", err, strerror(err));
    // Nobody would ever take what the listener queues.
    if (h.listener.joinable()) {
      h.listenerStop.store(true, std::memory_order_release);
      h.listener.join();
    }
  }
}

void stopHotplug() {
  Hotplug& h = hotplug();
  std::lock_guard<std::mutex> guard(h.lock);
  if (!h.started) return;
  h.started = false;
  if (h.listener.joinable()) {
    h.listenerStop.store(true, std::memory_order_release);
    h.listener.join();
  }
  releaseClaimedHubs();
  deleteCreatedHubNodes();
  h.consumerStop.store(true, std::memory_order_release);
  h.queue.append(nullptr);
  if (h.consumer.joinable()) h.consumer.join();
  h.queue.clearFree();
}

}  // namespace qv
