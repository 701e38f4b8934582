#pragma once
// The local kernel's virtual host controller (vhci_hcd) as sysfs shows it: its ports, attaching a
// socket to a free port and detaching a port. Every path lies below a root ("/sys" on a real
// system), so tests lay fixture trees.
//
// The client reads these files itself rather than through the daemon's sysfs layer, which logs
// through the daemon's logger and which the client does not link.
//
// The control files live on controller 0 only (devices/platform/vhci_hcd.0/{attach,detach,status});
// the ports of further controllers are listed in status.1, status.2 ..., with port numbers that
// count across controllers, and attach and detach take those numbers. Each controller has a
// high-speed ("hs") and a SuperSpeed ("ss") root hub; the kernel picks the hub by the speed
// written to attach but detaches by port number alone, so a SuperSpeed device must go on an
// "ss" port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvusb {

// Port states of the status files.
inline constexpr int kVhciPortFree = 4, kVhciPortNotAssigned = 5, kVhciPortUsed = 6, kVhciPortError = 7;
// The kernel's speed numbers (enum usb_device_speed).
inline constexpr int kKernelSpeedLow = 1, kKernelSpeedFull = 2, kKernelSpeedHigh = 3, kKernelSpeedSuper = 5;

struct VhciPort {
  bool superSpeedHub = false;  // "ss" rather than "hs"
  int port = 0;
  int state = 0;
  int speed = 0;
  uint32_t devid = 0;
  std::string busid;  // the attached device's name on the local bus, "0-0" when free
};

// The lines of one status file. nullopt when its header is not the one this client knows (older
// kernels print another layout) or a line does not read.
std::optional<std::vector<VhciPort>> parseVhciStatus(std::string_view text);

// The socket pair between the bridge (`pair[0]`) and vhci_hcd (`pair[1]`, handed to attach()).
// Both ends get buffers that hold a few whole transfers (kVhciSocketBuffer each way): with the
// default of about 200 KiB, a 1 MiB answer crosses in five or more slices, each of which makes
// vhci's receive thread and the bridge wake one another. 0, or -errno with *error set.
inline constexpr int kVhciSocketBuffer = 4 << 20;
int vhciSocketPair(int pair[2], std::string* error);

// The kernel speed for a bind answer's speed code (0 low, 1 full, 2 high, 3 super); 0 if unknown.
int kernelSpeed(uint8_t serverSpeed);

class VhciHost {
 public:
  explicit VhciHost(std::string sysRoot = "/sys");

  // vhci_hcd.0 with its attach file exists (the vhci-hcd module is loaded).
  bool present() const;
  // Every port of every controller; nullopt with a reason in *error.
  std::optional<std::vector<VhciPort>> ports(std::string* error) const;
  // Attaches the socket `sockfd` (of this process) to a free port of the hub that suits `speed`;
  // a port taken meanwhile (EBUSY, EAGAIN) makes it try the next free one, reading the status
  // again after each round, a few rounds at most. The port number, or -errno with *error set
  // (-ENOSPC when no port is free).
  int attach(int sockfd, uint32_t devid, int speed, std::string* error) const;
  // 0 or -errno.
  int detach(int port) const;

 private:
  std::string controlFile(const std::string& name) const;
  std::string root_;
};

}  // namespace qvusb
