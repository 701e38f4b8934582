/*
 * Turns a device name into an open usbfs descriptor that holds the Bulk-Only interface. open()
 * finds the node, reads the descriptors through it, picks the endpoints and the interface they sit
 * on, and claims that interface last. The destructor undoes the claim.
 */
#include "claimed_stick.hpp"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "device_use.hpp"

namespace qvbench {
namespace {

// Reads up to the first whitespace, so a trailing newline is dropped; a missing or empty file
// gives nullopt.
std::optional<std::string> readSysfs(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  return text;
}

// The usbfs node of a sysfs device name; a path is taken as it is.
std::optional<std::string> usbfsNode(const std::string& device, std::string* error) {
  if (device.find('/') != std::string::npos) return device;
  const std::string dir = "/sys/bus/usb/devices/" + device;
  const auto bus = readSysfs(dir + "/busnum"), dev = readSysfs(dir + "/devnum");
  if (!bus || !dev) {
    *error = "cannot read " + dir + "/busnum and devnum";
    return std::nullopt;
  }
  char node[64];
  // Bus 2, device 7 gives /dev/bus/usb/002/007.
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(bus->c_str()), std::atoi(dev->c_str()));
  return node;
}

}  // namespace

std::unique_ptr<ClaimedStick> ClaimedStick::open(const std::string& device, std::string* error) {
  auto node = usbfsNode(device, error);
  if (!node) return nullptr;
  std::unique_ptr<ClaimedStick> s(new ClaimedStick);
  s->node_ = *node;
  const int fd = ::open(s->node_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + s->node_ + ": " + std::strerror(errno);
    return nullptr;
  }
  std::vector<uint8_t> raw(65536);
  const ssize_t n = pread(fd, raw.data(), raw.size(), 0);
  if (n <= 0) {
    *error = "cannot read the descriptors of " + s->node_;
    close(fd);
    return nullptr;
  }
  raw.resize(std::size_t(n));
  const auto all = qvusb::endpointsOf(raw);
  auto found = qvusb::bulkOnlyEndpoints(all);
  if (!found) {
    *error = s->node_ + " has no Bulk-Only interface";
    close(fd);
    return nullptr;
  }
  s->endpoints_ = *found;
  for (const auto& e : all)
    if (e.address == s->endpoints_.in) s->interface_ = e.interfaceNumber;
  usbdevfs_disconnect_claim claim{};
  claim.interface = s->interface_;
  // Detaches whatever driver is bound unless it is usbfs, so an interface that another usbfs user
  // holds makes the claim fail instead of being taken over.
  claim.flags = USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
  std::strcpy(claim.driver, "usbfs");
  if (ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, &claim) != 0) {
    *error = "USBDEVFS_DISCONNECT_CLAIM on " + s->node_ + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // Until here fd_ stays -1, so the destructor does nothing on the failures above, which close fd
  // themselves.
  s->fd_ = fd;
  return s;
}

ClaimedStick::~ClaimedStick() {
  if (fd_ < 0) return;
  // The release comes first, since a kernel driver can bind only to an unclaimed interface.
  ioctl(fd_, USBDEVFS_RELEASEINTERFACE, &interface_);
  usbdevfs_ioctl connect{int(interface_), USBDEVFS_CONNECT, nullptr};
  ioctl(fd_, USBDEVFS_IOCTL, &connect);
  close(fd_);
}

}  // namespace qvbench
