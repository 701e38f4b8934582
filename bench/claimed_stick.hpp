#pragma once
// A USB mass storage device opened through usbfs for the benchmarks that drive it themselves:
// its Bulk-Only interface found in its descriptors and claimed away from usb-storage for the
// object's life, then given back to the kernel's driver.

#include <memory>
#include <string>

#include "bulk_only.hpp"

namespace qvbench {

class ClaimedStick {
 public:
  // `device`: a sysfs name ("2-3") or a usbfs node path. nullptr with a one-line reason in *error.
  static std::unique_ptr<ClaimedStick> open(const std::string& device, std::string* error);
  ~ClaimedStick();
  ClaimedStick(const ClaimedStick&) = delete;
  ClaimedStick& operator=(const ClaimedStick&) = delete;

  int fd() const { return fd_; }
  const std::string& node() const { return node_; }
  const qvusb::BulkOnlyEndpoints& endpoints() const { return endpoints_; }

 private:
  ClaimedStick() = default;

  std::string node_;
  int fd_ = -1;
  unsigned interface_ = 0;
  qvusb::BulkOnlyEndpoints endpoints_;
};

}  // namespace qvbench
