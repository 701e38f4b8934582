#pragma once
// The usbfs seam: every operation the server performs on a usbfs device node, as one table of
// operations. The product uses the real one (ioctls on the node); unit tests install a scripted
// fake with setUsbfs.
//
// Common contract: `fd` is a descriptor returned by open() of the same implementation; results
// are 0 (or a count) on success and a negative errno on failure, never -1 with errno. No
// operation takes ownership of memory passed to it, except that a URB given to submitUrb belongs
// to the kernel until reapUrbNoDelay returns it (or discardUrb has been followed by its reap).
// Only poll and control block (up to their timeouts); every other operation returns at once or
// after the kernel has done the one thing it was asked.

#include <linux/usbdevice_fs.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct UsbControlRequest {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
  unsigned timeoutMs = 0;
};

class Usbfs {
 public:
  virtual ~Usbfs() = default;

  // open(2) of a node (a logical path: /dev/... goes through hostPath) with O_CLOEXEC added; the
  // new descriptor, which the caller closes with close(); or -errno.
  virtual int open(const std::string& path, int flags) = 0;
  virtual void close(int fd) = 0;
  // The node path `fd` was opened from (/proc/self/fd/N), without the test root.
  virtual std::optional<std::string> nodePath(int fd) = 0;

  // USBDEVFS_CONTROL: blocks up to the request's timeout. IN data land in `data` (length bytes),
  // OUT data are taken from it. The number of bytes transferred, or -errno (-EPIPE: stall,
  // -ETIMEDOUT, -ENODEV: device gone).
  virtual int control(int fd, const UsbControlRequest& request, void* data) = 0;

  // USBDEVFS_SUBMITURB: 0 or -errno. The URB and its buffer stay owned by the caller but must
  // stay valid until reaped.
  virtual int submitUrb(int fd, usbdevfs_urb* urb) = 0;
  // USBDEVFS_REAPURBNDELAY: 0 with *urb set to a finished URB, -EAGAIN when none is finished,
  // -ENODEV when the device is gone.
  virtual int reapUrbNoDelay(int fd, usbdevfs_urb** urb) = 0;
  // USBDEVFS_DISCARDURB: 0 (the URB will still be reaped, with -ENOENT or -ECONNRESET) or -errno
  // (-EINVAL: it was already finished).
  virtual int discardUrb(int fd, usbdevfs_urb* urb) = 0;

  virtual int reset(int fd) = 0;                                  // USBDEVFS_RESET
  virtual int resetEndpoint(int fd, unsigned endpoint) = 0;       // USBDEVFS_RESETEP
  virtual int clearHalt(int fd, unsigned endpoint) = 0;           // USBDEVFS_CLEAR_HALT
  virtual int setConfiguration(int fd, int value) = 0;            // USBDEVFS_SETCONFIGURATION
  virtual int setInterface(int fd, unsigned interface, unsigned altSetting) = 0;  // USBDEVFS_SETINTERFACE
  virtual int releaseInterface(int fd, unsigned interface) = 0;   // USBDEVFS_RELEASEINTERFACE
  // USBDEVFS_GETDRIVER: 0 with the driver's name, -ENODATA when no driver holds the interface.
  virtual int getDriver(int fd, unsigned interface, std::string* driver) = 0;
  // USBDEVFS_IOCTL with USBDEVFS_DISCONNECT: detaches the kernel driver from the interface.
  virtual int disconnectDriver(int fd, unsigned interface) = 0;
  // USBDEVFS_DISCONNECT_CLAIM with flags 0 and no driver name: takes the interface from whatever
  // kernel driver holds it and claims it for this descriptor.
  virtual int disconnectClaim(int fd, unsigned interface) = 0;
  // USBDEVFS_CLAIM_PORT / USBDEVFS_RELEASE_PORT on a hub's node; claims end when the fd closes.
  virtual int claimPort(int fd, unsigned port) = 0;
  virtual int releasePort(int fd, unsigned port) = 0;
  virtual int allocStreams(int fd, unsigned streams, const std::vector<std::uint8_t>& endpoints) = 0;
  virtual int freeStreams(int fd, const std::vector<std::uint8_t>& endpoints) = 0;

  // mmap(2) of `length` bytes (a multiple of the page size) of the node, kernel 4.6 and later:
  // zeroed memory the kernel uses for every URB whose buffer lies inside it, with no buffer of
  // its own to allocate, zero and copy. The mapping, or nullptr with *error set to -errno
  // (-ENOMEM past usbfs_memory_mb or without contiguous memory; -ENODEV, -EINVAL or -EPERM where
  // the kernel or the host controller offers none). It stays valid after the descriptor closes,
  // until unmapBuffer.
  virtual void* mapBuffer(int fd, std::size_t length, int* error) = 0;
  virtual void unmapBuffer(void* buffer, std::size_t length) = 0;

  // poll(2) of one descriptor: >0 with *revents set, 0 on timeout, -errno.
  virtual int poll(int fd, short events, int timeoutMs, short* revents) = 0;
};

// The implementation in use: the real one unless a test installed another.
Usbfs& usbfs();
// Installs `replacement` (not owned); nullptr goes back to the real implementation.
void setUsbfs(Usbfs* replacement);

}  // namespace qv
