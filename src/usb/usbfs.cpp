// The real usbfs: each operation is one ioctl (or poll) on the node's descriptor, with the
// kernel's errno handed back negated. No state besides the installed test replacement.
#include "usb/usbfs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "usb/sysfs.hpp"

namespace qv {

namespace {

int result(int rc) { return rc < 0 ? -errno : rc; }

// The ioctls whose argument is one unsigned int: an endpoint, an interface or a port number.
int numberIoctl(int fd, unsigned long request, unsigned value) {
  unsigned int number = value;
  return result(::ioctl(fd, request, &number));
}

// USBDEVFS_ALLOC_STREAMS and FREE_STREAMS take a header followed by the endpoint numbers.
std::unique_ptr<usbdevfs_streams, decltype(&std::free)> streamsRequest(unsigned streams,
                                                                       const std::vector<std::uint8_t>& endpoints) {
  auto* request = static_cast<usbdevfs_streams*>(std::calloc(1, sizeof(usbdevfs_streams) + endpoints.size()));
  if (request) {
    request->num_streams = streams;
    request->num_eps = static_cast<unsigned>(endpoints.size());
    if (!endpoints.empty()) std::memcpy(request->eps, endpoints.data(), endpoints.size());
  }
  return {request, &std::free};
}

class RealUsbfs : public Usbfs {
 public:
  int open(const std::string& path, int flags) override {
    return result(::open(hostPath(path).c_str(), flags | O_CLOEXEC));
  }

  void close(int fd) override { ::close(fd); }

  std::optional<std::string> nodePath(int fd) override {
    // Our own descriptor table, never the test root's /proc.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    return fromHostPath(std::string_view(target, static_cast<std::size_t>(n)));
  }

  int control(int fd, const UsbControlRequest& request, void* data) override {
    usbdevfs_ctrltransfer transfer{};
    transfer.bRequestType = request.requestType;
    transfer.bRequest = request.request;
    transfer.wValue = request.value;
    transfer.wIndex = request.index;
    transfer.wLength = request.length;
    transfer.timeout = request.timeoutMs;
    transfer.data = data;
    return result(::ioctl(fd, USBDEVFS_CONTROL, &transfer));
  }

  int submitUrb(int fd, usbdevfs_urb* urb) override { return result(::ioctl(fd, USBDEVFS_SUBMITURB, urb)); }
  int reapUrbNoDelay(int fd, usbdevfs_urb** urb) override {
    return result(::ioctl(fd, USBDEVFS_REAPURBNDELAY, urb));
  }
  int discardUrb(int fd, usbdevfs_urb* urb) override { return result(::ioctl(fd, USBDEVFS_DISCARDURB, urb)); }
  int reset(int fd) override { return result(::ioctl(fd, USBDEVFS_RESET, nullptr)); }

  int resetEndpoint(int fd, unsigned endpoint) override { return numberIoctl(fd, USBDEVFS_RESETEP, endpoint); }
  int clearHalt(int fd, unsigned endpoint) override { return numberIoctl(fd, USBDEVFS_CLEAR_HALT, endpoint); }
  int setConfiguration(int fd, int value) override {
    int configuration = value;
    return result(::ioctl(fd, USBDEVFS_SETCONFIGURATION, &configuration));
  }
  int setInterface(int fd, unsigned interface, unsigned altSetting) override {
    usbdevfs_setinterface setting{interface, altSetting};
    return result(::ioctl(fd, USBDEVFS_SETINTERFACE, &setting));
  }
  int releaseInterface(int fd, unsigned interface) override {
    return numberIoctl(fd, USBDEVFS_RELEASEINTERFACE, interface);
  }

  int getDriver(int fd, unsigned interface, std::string* driver) override {
    usbdevfs_getdriver query{};
    query.interface = interface;
    const int rc = result(::ioctl(fd, USBDEVFS_GETDRIVER, &query));
    if (rc < 0) return rc;
    query.driver[sizeof query.driver - 1] = '\0';
    if (driver) *driver = query.driver;
    return 0;
  }
  int disconnectDriver(int fd, unsigned interface) override {
    usbdevfs_ioctl command{};
    command.ifno = static_cast<int>(interface);
    command.ioctl_code = USBDEVFS_DISCONNECT;
    command.data = nullptr;
    return result(::ioctl(fd, USBDEVFS_IOCTL, &command));
  }

  int disconnectClaim(int fd, unsigned interface) override {
    usbdevfs_disconnect_claim claim{};
    claim.interface = interface;
    claim.flags = 0;
    return result(::ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, &claim));
  }

  int claimPort(int fd, unsigned port) override { return numberIoctl(fd, USBDEVFS_CLAIM_PORT, port); }
  int releasePort(int fd, unsigned port) override { return numberIoctl(fd, USBDEVFS_RELEASE_PORT, port); }

  int allocStreams(int fd, unsigned streams, const std::vector<std::uint8_t>& endpoints) override {
    auto request = streamsRequest(streams, endpoints);
    if (!request) return -ENOMEM;
    return result(::ioctl(fd, USBDEVFS_ALLOC_STREAMS, request.get()));
  }
  int freeStreams(int fd, const std::vector<std::uint8_t>& endpoints) override {
    auto request = streamsRequest(0, endpoints);
    if (!request) return -ENOMEM;
    return result(::ioctl(fd, USBDEVFS_FREE_STREAMS, request.get()));
  }

  void* mapBuffer(int fd, std::size_t length, int* error) override {
    void* buffer = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (buffer != MAP_FAILED) return buffer;
    if (error) *error = -errno;
    return nullptr;
  }
  void unmapBuffer(void* buffer, std::size_t length) override { ::munmap(buffer, length); }

  int poll(int fd, short events, int timeoutMs, short* revents) override {
    pollfd entry{fd, events, 0};
    const int rc = ::poll(&entry, 1, timeoutMs);
    if (rc < 0) return -errno;
    if (revents) *revents = entry.revents;
    return rc;
  }
};

std::atomic<Usbfs*> gReplacement{nullptr};

}  // namespace

Usbfs& usbfs() {
  static auto* real = new RealUsbfs;  // never destroyed: device threads may outlive exit
  Usbfs* replacement = gReplacement.load();
  return replacement ? *replacement : *real;
}

void setUsbfs(Usbfs* replacement) { gReplacement = replacement; }

}  // namespace qv
