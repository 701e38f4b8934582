#pragma once
// A scripted usbfs for unit tests: devices keyed by node path (as the product names them,
// "/dev/bus/usb/001/002" or a created node's path), each answering control requests from its
// descriptors or from a script, and a log of every call. Installed with qv::setUsbfs for the
// lifetime of the object.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usb/usbfs.hpp"

namespace qvtest {

struct FakeControl {
  int fd = -1;
  std::string node;
  qv::UsbControlRequest request;
  std::vector<std::uint8_t> outData;  // host-to-device data
};

struct FakeUsbDevice {
  // GET_DESCRIPTOR (0x80, 6) answers: device (0x0100), BOS (0x0F00; empty stalls with -EPIPE),
  // and the hub class descriptor (0xA0, 6, 0x2900 or 0x2A00; empty stalls).
  std::vector<std::uint8_t> deviceDescriptor;
  std::vector<std::uint8_t> bos;
  std::vector<std::uint8_t> hubDescriptor;
  // Answers every control request first when set: return bytes transferred or -errno, or nullopt
  // to fall back to the descriptors above. Other requests answer 0 (accepted, no data).
  std::function<std::optional<int>(const qv::UsbControlRequest&, void* data)> onControl;
  int openError = 0;        // open fails with -openError when non-zero
  int claimPortError = 0;   // claimPort fails with -claimPortError when non-zero
  int submitError = 0;      // submitUrb fails with -submitError when non-zero
  // Scripted outcomes of the next calls of an operation, by its name in calls() ("reset",
  // "submitUrb", "discardUrb", ...): each call takes the first entry, an errno it fails with (0:
  // the call works as usual); once the list is used up calls work as usual again.
  std::map<std::string, std::vector<int>> errors;
  // mapBuffer fails with -mapError when non-zero; otherwise it gives memory filled with 0xEE,
  // as if an earlier transfer had left it there.
  int mapError = 0;
  unsigned interfaceCount = 1;  // disconnectClaim fails with -EINVAL on higher interfaces
  std::map<unsigned, std::string> drivers;  // interface -> kernel driver (getDriver)
};

class FakeUsbfs : public qv::Usbfs {
 public:
  FakeUsbfs();   // installs itself
  ~FakeUsbfs();  // restores the real implementation

  void addDevice(const std::string& node, FakeUsbDevice device);
  FakeUsbDevice& device(const std::string& node);

  // Every control request, in order; every other call as one text line ("open /dev/..",
  // "claimPort /dev/.. 3", "releasePort ..", "close ..", "reset ..", "discardUrb ..", ...).
  std::vector<FakeControl> controls() const;
  std::vector<std::string> calls() const;
  // Descriptors currently open, by node.
  std::vector<std::string> openNodes() const;
  // Ports claimed on a node and not released or closed.
  std::vector<unsigned> claimedPorts(const std::string& node) const;

  // The name of the thread of every accepted submitUrb, in order ("rx3", "op11").
  std::vector<std::string> submitters() const;
  // The thread that made the last call in calls() starting with `prefix`; empty when none did.
  std::string threadOfLast(const std::string& prefix) const;
  // URBs submitted on a node and not yet reaped, in submission order.
  std::vector<usbdevfs_urb*> pendingUrbs(const std::string& node) const;
  // Finishes a submitted URB as the kernel would (status, actual_length set); it is then reaped
  // in completion order and poll reports the descriptor writable. False if it is not pending.
  bool completeUrb(usbdevfs_urb* urb, int status, int actualLength);
  // The device goes away: open fails with -ENOENT, every operation on its open descriptors
  // fails with -ENODEV and poll reports POLLHUP | POLLERR at once.
  void unplug(const std::string& node);
  // The device stays but its open descriptors die, as when another program takes the whole
  // device from the generic driver and gives it back: every operation on them fails with -ENODEV
  // and poll reports POLLHUP | POLLERR, while open works and gives working descriptors.
  void killDescriptors(const std::string& node);

  int open(const std::string& path, int flags) override;
  void close(int fd) override;
  std::optional<std::string> nodePath(int fd) override;
  int control(int fd, const qv::UsbControlRequest& request, void* data) override;
  int submitUrb(int fd, usbdevfs_urb* urb) override;
  int reapUrbNoDelay(int fd, usbdevfs_urb** urb) override;
  int discardUrb(int fd, usbdevfs_urb* urb) override;
  int reset(int fd) override;
  int resetEndpoint(int fd, unsigned endpoint) override;
  int clearHalt(int fd, unsigned endpoint) override;
  int setConfiguration(int fd, int value) override;
  int setInterface(int fd, unsigned interface, unsigned altSetting) override;
  int releaseInterface(int fd, unsigned interface) override;
  int getDriver(int fd, unsigned interface, std::string* driver) override;
  int disconnectDriver(int fd, unsigned interface) override;
  int disconnectClaim(int fd, unsigned interface) override;
  int claimPort(int fd, unsigned port) override;
  int releasePort(int fd, unsigned port) override;
  int allocStreams(int fd, unsigned streams, const std::vector<std::uint8_t>& endpoints) override;
  int freeStreams(int fd, const std::vector<std::uint8_t>& endpoints) override;
  // Anonymous memory stands in for the node's (so that whoever unmaps it, it goes the same way);
  // calls() records "mapBuffer <node> <length>". mappedBuffers(): mappings not yet unmapped.
  void* mapBuffer(int fd, std::size_t length, int* error) override;
  void unmapBuffer(void* buffer, std::size_t length) override;
  std::size_t mappedBuffers() const;
  // True when [p, p + length) lies inside one live mapping.
  bool isMapped(const void* p, std::size_t length) const;
  // Reports a descriptor with a finished URB writable (POLLOUT | POLLWRNORM) at once; otherwise
  // sleeps up to the timeout (at most 20 ms) and reports nothing ready. Reaps and polls are not
  // recorded in calls(). A discarded URB that has not finished is reaped with -ENOENT.
  int poll(int fd, short events, int timeoutMs, short* revents) override;

  // BOS descriptor bytes holding a Container ID capability with `id` (and a USB 2 extension first).
  static std::vector<std::uint8_t> bosWithContainerId(const std::uint8_t id[16]);
  // A hub class descriptor with `ports` ports and wHubCharacteristics `characteristics`.
  static std::vector<std::uint8_t> hubDescriptorFor(std::uint8_t ports, std::uint16_t characteristics);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace qvtest
