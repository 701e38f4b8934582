// Hotplug messages are outside input: whatever reaches the uevent socket is parsed, in kernel
// form or in udev monitor form. Both parsers see every input; an item they make must name a USB
// device by a path taken from the examined (first 512) bytes of the message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/logging.hpp"
#include "usb/hotplug.hpp"
#include "usb/sysfs.hpp"

namespace {

constexpr std::size_t kExamined = 512;

void check(const std::optional<qv::HotplugItem>& item, const std::uint8_t* input, std::size_t size) {
  if (!item) return;
  const std::string& path = item->path;
  if (path.empty() || !qv::isUsbDeviceName(path)) abort();
  if (path.find('\0') != std::string::npos) abort();
  const std::string_view examined(reinterpret_cast<const char*>(input), size < kExamined ? size : kExamined);
  if (examined.find(path) == std::string_view::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::setLogStream(fopen("/dev/null", "w"), true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[size]);
  if (size) memcpy(input.get(), data, size);

  check(qv::parseKernelUevent(input.get(), size), input.get(), size);
  check(qv::parseUdevMessage(input.get(), size), input.get(), size);
  return 0;
}
