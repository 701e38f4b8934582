#include "discovery/network_change.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/logging.hpp"

namespace qv {

namespace {

constexpr std::size_t kHeaderLength = 16;       // struct nlmsghdr
constexpr std::size_t kAttributesOffset = 24;   // nlmsghdr + struct ifaddrmsg
constexpr std::size_t kReceiveBuffer = 4096;

std::uint32_t readU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint16_t readU16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::size_t roundUp4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

bool hasLocalAddress(const std::uint8_t* message, std::size_t length) {
  std::size_t at = kAttributesOffset;
  while (at < length && length - at > 3) {
    const std::size_t attributeLength = readU16(message + at);
    if (attributeLength < 4 || attributeLength > length - at) return false;
    if (readU16(message + at + 2) == IFA_LOCAL) return true;
    at += roundUp4(attributeLength);
  }
  return false;
}

}  // namespace

bool sawNewLocalAddress(const std::uint8_t* data, std::size_t length) {
  bool saw = false;
  std::size_t at = 0;
  while (at < length && length - at >= kHeaderLength) {
    const std::size_t messageLength = readU32(data + at);
    if (messageLength < kHeaderLength || messageLength > length - at) break;
    const std::uint16_t type = readU16(data + at + 4);
    if (type == NLMSG_DONE) break;
    if (type == RTM_NEWADDR && hasLocalAddress(data + at, messageLength)) saw = true;
    at += roundUp4(messageLength);
  }
  return saw;
}

void runNetworkChangeMonitor(const std::atomic<bool>& stop, std::atomic<bool>& restart) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    const int err = errno;
    logWarning("Could not open NETLINK_ROUTE, ip-change detection wont work, %d (%s)", err, strerror(err));
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    logWarning("Could not bind NETLINK_ROUTE, ip-change detection wont work, %d (%s)", err, strerror(err));
    close(fd);
    return;
  }
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  while (!stop.load()) {
    // poll rather than select: a busy server's descriptors can lie beyond FD_SETSIZE.
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 1000);
    if (ready == 0) continue;
    if (ready < 0) {
      const int err = errno;
      logError("ipChange select error %d (%s)", err, strerror(err));
      break;
    }
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                               &senderLength);
    // Only the kernel (port id 0) speaks for the host's addresses.
    if (n < static_cast<ssize_t>(kHeaderLength) || sender.nl_pid != 0) continue;
    if (sawNewLocalAddress(buffer.data(), static_cast<std::size_t>(n))) restart.store(true);
  }
  close(fd);
}

}  // namespace qv
