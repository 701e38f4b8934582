// usb_baseline: reads a given amount of data from a USB device straight through usbfs and reports
// bytes, seconds and throughput: the yardstick the server's relayed transfer rates are held up to.
//
//   usb_baseline --device NAME --mode storage|sourcesink --bytes N [--urb-size N] [--depth N]
//                [--command-size N] [--no-mmap] [--no-check] [--json]
//
// NAME is a sysfs name ("2-3") or a usbfs node ("/dev/bus/usb/002/002"). Sizes take a K, M or G
// suffix (binary multiples). --urb-size (default 1 MiB) is the length of each bulk IN URB and must
// be a multiple of the endpoint's packet size; --depth (default 4) URBs stay in flight, together
// below usbcore's usbfs_memory_mb. In the appliance the stick reads about twice as fast with 1 MiB
// URBs as with 64 KiB ones, and the gadget is no slower. The buffers are mapped from the usbfs
// node, so the kernel moves data without a copy; --no-mmap (or a kernel that refuses the mapping)
// uses heap buffers instead.
//
// storage: a Bulk-Only mass storage device. Reset recovery, TEST UNIT READY, READ CAPACITY(10),
// then READ(10) commands from block 0 of --command-size bytes each (default: 65535 blocks, the
// most one READ(10) takes); the data phase runs through the URB queue and every CSW is checked
// (signature, tag, status, residue). N must be a whole number of blocks and fit the medium.
// sourcesink: the SourceSink gadget's bulk IN endpoint. With pattern 1 every byte equals its offset
// within its packet modulo 63; every byte is checked and the outcome reported as "verified". N must
// be a whole number of packets.
//
// Output is one line; with --json
//   {"mode":...,"device":...,"bytes":N,"seconds":S,"mbytes_per_s":R,"fnv1a64":"hex",
//    "verified":bool,"urb_size":N,"depth":N,"buffers":"mmap"|"heap"}
// where MB is 10^6 bytes and fnv1a64 is the 64-bit FNV-1a hash of every byte read, in order.
// Hashing is byte-serial and caps a fast device (the stick: about 500 MB/s of hashing against
// about 2 GB/s of reading), so throughput figures come from --no-check, which skips the hash and
// the pattern check ("fnv1a64":null, "verified":false). The clock runs from the first command or
// URB to the last completion; opening, claiming and the capacity query are outside it.
// Exit status: 0 done, 1 usage (including a request the device cannot satisfy: past the end,
// misaligned), 2 device or I/O error, named on stderr with the ioctl and the errno text.
//
// The reader keeps `depth` URBs queued on one endpoint and resubmits each as soon as it is reaped,
// hashing (and checking) the data meanwhile, so the device never waits for the reader while URBs
// remain queued. A data phase is one bulk stream: every URB after the first is a continuation, so
// an error or (for storage, where short means failure) a short packet cancels the rest in the
// kernel before they could swallow the CSW.

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_failure.hpp"

namespace qv {
namespace {

constexpr const char* kTool = "usb_baseline";
constexpr int kExitUsage = 1;
constexpr int kExitDevice = 2;
constexpr unsigned kSyncTimeoutMs = 5000;
constexpr int kReapTimeoutMs = 10000;

using qvbench::Failure;
using qvbench::fail;

[[noreturn]] void failErrno(const std::string& what, int err) {
  std::string text = what + ": " + std::strerror(err);
  if (err == ENOMEM) text += " (usbfs_memory_mb of usbcore bounds the bytes in flight)";
  fail(kExitDevice, text);
}

// ---- command line

struct Options {
  std::string device;
  std::string mode;
  std::uint64_t bytes = 0;
  std::size_t urbSize = 1 << 20;
  unsigned depth = 4;
  std::uint64_t commandSize = 0;  // 0: as many blocks as one READ(10) takes
  bool mmapBuffers = true;
  bool check = true;
  bool json = false;
};

constexpr const char* kUsage =
    "usage: usb_baseline --device NAME|/dev/bus/usb/BBB/DDD --mode storage|sourcesink --bytes N\n"
    "                    [--urb-size N] [--depth N] [--command-size N] [--no-mmap] [--no-check] [--json]\n";

bool parseSize(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return false;
  unsigned shift = 0;
  if (*end == 'K' || *end == 'k')
    shift = 10, ++end;
  else if (*end == 'M' || *end == 'm')
    shift = 20, ++end;
  else if (*end == 'G' || *end == 'g')
    shift = 30, ++end;
  if (*end != '\0' || (shift && value > (~0ULL >> shift))) return false;
  out = value << shift;
  return true;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  bool haveBytes = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(kExitUsage, arg + " needs a value\n" + kUsage);
      return argv[++i];
    };
    auto size = [&](std::uint64_t low, std::uint64_t high) {
      std::string text = value();
      std::uint64_t n = 0;
      if (!parseSize(text, n) || n < low || n > high)
        fail(kExitUsage, arg + " " + text + ": expected a number from " + std::to_string(low) + " to " +
                             std::to_string(high) + "\n" + kUsage);
      return n;
    };
    if (arg == "--device")
      o.device = value();
    else if (arg == "--mode")
      o.mode = value();
    else if (arg == "--bytes")
      o.bytes = size(1, ~0ULL >> 1), haveBytes = true;
    else if (arg == "--urb-size")
      o.urbSize = size(1, 64ULL << 20);
    else if (arg == "--depth")
      o.depth = static_cast<unsigned>(size(1, 1024));
    else if (arg == "--command-size")
      o.commandSize = size(1, ~0ULL >> 1);
    else if (arg == "--no-mmap")
      o.mmapBuffers = false;
    else if (arg == "--no-check")
      o.check = false;
    else if (arg == "--json")
      o.json = true;
    else if (arg == "--help" || arg == "-h")
      fail(kExitUsage, kUsage);
    else
      fail(kExitUsage, "unknown argument " + arg + "\n" + kUsage);
  }
  if (o.device.empty() || !haveBytes)
    fail(kExitUsage, std::string("--device and --bytes are required\n") + kUsage);
  if (o.mode != "storage" && o.mode != "sourcesink")
    fail(kExitUsage, "--mode must be storage or sourcesink\n" + std::string(kUsage));
  return o;
}

// ---- finding the device and its endpoints

std::string readSysfs(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) fail(kExitDevice, "cannot read " + path + ": " + std::strerror(errno ? errno : EIO));
  return text;
}

std::string usbfsNode(const std::string& device) {
  if (device.find('/') != std::string::npos) return device;
  if (device.find_first_not_of("0123456789-.") != std::string::npos || device.find('-') == std::string::npos)
    fail(kExitUsage, "--device " + device + ": expected a sysfs name such as 2-3 or a usbfs node path");
  std::string dir = "/sys/bus/usb/devices/" + device;
  if (access(dir.c_str(), F_OK) != 0)
    fail(kExitDevice, "no USB device " + device + " (" + dir + ": " + std::strerror(errno) + ")");
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(readSysfs(dir + "/busnum").c_str()),
                std::atoi(readSysfs(dir + "/devnum").c_str()));
  return node;
}

struct Endpoint {
  std::uint8_t address = 0;
  std::uint16_t maxPacket = 0;
};

struct Interface {
  std::uint8_t number = 0, cls = 0, subclass = 0, protocol = 0;
  Endpoint bulkIn, bulkOut;
};

// The alternate-setting-0 interfaces of the configuration with value `active`, from the raw
// descriptors usbfs returns on read (device descriptor, then every configuration's full set).
std::vector<Interface> parseInterfaces(const std::vector<std::uint8_t>& raw, int active) {
  std::vector<Interface> found;
  std::size_t at = USB_DT_DEVICE_SIZE;
  while (at + USB_DT_CONFIG_SIZE <= raw.size()) {
    std::size_t total = raw[at + 2] | raw[at + 3] << 8;
    if (raw[at + 1] != USB_DT_CONFIG || total < USB_DT_CONFIG_SIZE || at + total > raw.size()) break;
    if (raw[at + 5] == active) {
      Interface* current = nullptr;
      for (std::size_t p = at + raw[at]; p + 2 <= at + total && raw[p] >= 2; p += raw[p]) {
        if (p + raw[p] > at + total) break;
        if (raw[p + 1] == USB_DT_INTERFACE && raw[p] >= USB_DT_INTERFACE_SIZE) {
          current = nullptr;
          if (raw[p + 3] != 0) continue;
          found.push_back({raw[p + 2], raw[p + 5], raw[p + 6], raw[p + 7], {}, {}});
          current = &found.back();
        } else if (raw[p + 1] == USB_DT_ENDPOINT && raw[p] >= USB_DT_ENDPOINT_SIZE && current &&
                   (raw[p + 3] & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_BULK) {
          Endpoint ep{raw[p + 2], static_cast<std::uint16_t>((raw[p + 4] | raw[p + 5] << 8) & 0x7FF)};
          Endpoint& slot = (ep.address & USB_DIR_IN) ? current->bulkIn : current->bulkOut;
          if (slot.address == 0) slot = ep;
        }
      }
    }
    at += total;
  }
  return found;
}

// ---- the open device

class Device {
 public:
  explicit Device(std::string node) : node_(std::move(node)) {
    fd_ = open(node_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) failErrno("cannot open " + node_, errno);
  }
  ~Device() {
    if (claimed_) ioctl(fd_, USBDEVFS_RELEASEINTERFACE, &interface_);
    if (reattach_) {
      usbdevfs_ioctl request{static_cast<int>(interface_), USBDEVFS_CONNECT, nullptr};
      ioctl(fd_, USBDEVFS_IOCTL, &request);
    }
    close(fd_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int fd() const { return fd_; }
  const std::string& node() const { return node_; }

  [[noreturn]] void failIoctl(const std::string& ioctlName, int err, const std::string& detail = {}) const {
    failErrno(ioctlName + " on " + node_ + (detail.empty() ? "" : " " + detail), err);
  }

  std::vector<Interface> interfaces() {
    std::vector<std::uint8_t> raw(65536);
    ssize_t n = pread(fd_, raw.data(), raw.size(), 0);
    if (n < USB_DT_DEVICE_SIZE) failErrno("cannot read the descriptors of " + node_, n < 0 ? errno : EIO);
    raw.resize(static_cast<std::size_t>(n));
    std::uint8_t config = 0;
    usbdevfs_ctrltransfer get{USB_DIR_IN, USB_REQ_GET_CONFIGURATION, 0, 0, 1, kSyncTimeoutMs, &config};
    if (ioctl(fd_, USBDEVFS_CONTROL, &get) != 1) failIoctl("USBDEVFS_CONTROL (GET_CONFIGURATION)", errno);
    if (config == 0) fail(kExitDevice, node_ + " is not configured");
    return parseInterfaces(raw, config);
  }

  // Claims the interface, first disconnecting whatever kernel driver holds it.
  void claim(unsigned interface) {
    interface_ = interface;
    usbdevfs_getdriver driver{};
    driver.interface = interface;
    if (ioctl(fd_, USBDEVFS_GETDRIVER, &driver) == 0) {
      if (std::string(driver.driver) == "usbfs")
        fail(kExitDevice,
             "interface " + std::to_string(interface) + " of " + node_ + " is claimed by another usbfs user");
      usbdevfs_disconnect_claim dc{};
      dc.interface = interface;
      dc.flags = USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
      std::strcpy(dc.driver, "usbfs");
      if (ioctl(fd_, USBDEVFS_DISCONNECT_CLAIM, &dc) == 0) {
        claimed_ = reattach_ = true;
        return;
      }
      if (errno != ENOTTY)
        failIoctl("USBDEVFS_DISCONNECT_CLAIM", errno, "(driver " + std::string(driver.driver) + ")");
      usbdevfs_ioctl request{static_cast<int>(interface), USBDEVFS_DISCONNECT, nullptr};
      if (ioctl(fd_, USBDEVFS_IOCTL, &request) < 0 && errno != ENODATA)
        failIoctl("USBDEVFS_IOCTL (USBDEVFS_DISCONNECT)", errno,
                  "(driver " + std::string(driver.driver) + ")");
      reattach_ = true;
    } else if (errno != ENODATA) {
      failIoctl("USBDEVFS_GETDRIVER", errno);
    }
    if (ioctl(fd_, USBDEVFS_CLAIMINTERFACE, &interface) < 0) failIoctl("USBDEVFS_CLAIMINTERFACE", errno);
    claimed_ = true;
  }

  void clearHalt(unsigned endpoint) {
    if (ioctl(fd_, USBDEVFS_CLEAR_HALT, &endpoint) < 0) failIoctl("USBDEVFS_CLEAR_HALT", errno);
  }

  // A synchronous bulk transfer: the byte count, or -errno.
  int bulk(unsigned endpoint, void* data, unsigned length) {
    usbdevfs_bulktransfer transfer{endpoint, length, kSyncTimeoutMs, data};
    int n = ioctl(fd_, USBDEVFS_BULK, &transfer);
    return n < 0 ? -errno : n;
  }

 private:
  std::string node_;
  int fd_ = -1;
  unsigned interface_ = 0;
  bool claimed_ = false;
  bool reattach_ = false;
};

// ---- the URB queue

// What a failed stream tells its caller: the URB status (negative errno) and the bytes that had
// arrived in order before it.
struct StreamError {
  int status;
  std::uint64_t received;
};

class UrbQueue {
 public:
  using Sink = std::function<void(const std::uint8_t*, std::size_t)>;

  UrbQueue(Device& device, Endpoint in, std::size_t urbSize, unsigned depth, bool tryMmap)
      : device_(device), in_(in), urbSize_(urbSize), slots_(depth) {
    for (Slot& slot : slots_) {
      if (!tryMmap) break;
      void* p = mmap(nullptr, urbSize, PROT_READ | PROT_WRITE, MAP_SHARED, device.fd(), 0);
      if (p == MAP_FAILED) break;
      slot.mapped = static_cast<std::uint8_t*>(p);
    }
    mmap_ = tryMmap && std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.mapped; });
    if (!mmap_) {
      unmapAll();
      for (Slot& slot : slots_) slot.heap = std::make_unique<std::uint8_t[]>(urbSize);
    }
  }
  ~UrbQueue() {
    cancelInFlight();
    unmapAll();
  }
  UrbQueue(const UrbQueue&) = delete;
  UrbQueue& operator=(const UrbQueue&) = delete;

  bool mapped() const { return mmap_; }

  // Reads exactly `total` bytes from the endpoint as one bulk stream, handing them to `sink` in
  // order. With `shortIsError`, a short URB ends the stream (the kernel cancels the rest); without
  // it, the shortfall is asked for again. Throws StreamError when a URB fails.
  void read(std::uint64_t total, bool shortIsError, const Sink& sink) {
    std::uint64_t unrequested = total, received = 0;
    bool first = true;
    std::size_t next = 0;
    while (received < total) {
      while (inFlight_ < slots_.size() && unrequested > 0) {
        Slot& slot = slots_[next];
        next = (next + 1) % slots_.size();
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(urbSize_, unrequested));
        usbdevfs_urb& urb = *slot.urb;
        urb = usbdevfs_urb{};
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = in_.address;
        urb.buffer = slot.data();
        urb.buffer_length = static_cast<int>(length);
        urb.flags =
            (first ? 0 : USBDEVFS_URB_BULK_CONTINUATION) | (shortIsError ? USBDEVFS_URB_SHORT_NOT_OK : 0);
        if (ioctl(device_.fd(), USBDEVFS_SUBMITURB, slot.urb.get()) < 0) {
          int err = errno;
          cancelInFlight();
          if (err == EREMOTEIO) throw StreamError{-EREMOTEIO, received};
          device_.failIoctl("USBDEVFS_SUBMITURB", err, endpointText());
        }
        slot.busy = true;
        ++inFlight_;
        unrequested -= length;
        first = false;
      }
      usbdevfs_urb* urb = reap(kReapTimeoutMs);
      Slot& slot = slotOf(urb);
      slot.busy = false;
      --inFlight_;
      if (urb->status != 0) {
        int status = urb->status;
        if (urb->actual_length > 0) sink(slot.data(), static_cast<std::size_t>(urb->actual_length));
        received += static_cast<std::uint64_t>(urb->actual_length);
        cancelInFlight();
        throw StreamError{status, received};
      }
      auto actual = static_cast<std::size_t>(urb->actual_length);
      sink(slot.data(), actual);
      received += actual;
      if (actual < static_cast<std::size_t>(urb->buffer_length)) {
        if (shortIsError) {
          cancelInFlight();
          throw StreamError{-EREMOTEIO, received};
        }
        unrequested += static_cast<std::size_t>(urb->buffer_length) - actual;
      }
    }
  }

 private:
  struct Slot {
    // Apart from the slot: the struct ends in a flexible array, and its address must stay put.
    std::unique_ptr<usbdevfs_urb> urb = std::make_unique<usbdevfs_urb>();
    std::uint8_t* mapped = nullptr;
    std::unique_ptr<std::uint8_t[]> heap;
    bool busy = false;
    std::uint8_t* data() { return mapped ? mapped : heap.get(); }
  };

  std::string endpointText() const {
    char text[32];
    std::snprintf(text, sizeof text, "endpoint 0x%02x", in_.address);
    return text;
  }

  Slot& slotOf(usbdevfs_urb* urb) {
    for (Slot& slot : slots_)
      if (slot.urb.get() == urb) return slot;
    fail(kExitDevice,
         "USBDEVFS_REAPURBNDELAY on " + device_.node() + " returned an URB this reader never submitted");
  }

  // The next completed URB; a device that stays silent for `timeoutMs` is an error.
  usbdevfs_urb* reap(int timeoutMs) {
    for (;;) {
      void* urb = nullptr;
      if (ioctl(device_.fd(), USBDEVFS_REAPURBNDELAY, &urb) == 0) return static_cast<usbdevfs_urb*>(urb);
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) device_.failIoctl("USBDEVFS_REAPURBNDELAY", err, endpointText());
      pollfd p{device_.fd(), POLLOUT, 0};
      int ready = poll(&p, 1, timeoutMs);
      if (ready < 0 && errno != EINTR) failErrno("poll on " + device_.node(), errno);
      if (ready == 0) {
        cancelInFlight();
        device_.failIoctl(
            "USBDEVFS_REAPURBNDELAY", ETIMEDOUT,
            endpointText() + " (no URB completed in " + std::to_string(timeoutMs / 1000) + " s)");
      }
    }
  }

  // Discards every queued URB and reaps them all, so no URB outlives its slot.
  void cancelInFlight() {
    for (Slot& slot : slots_)
      if (slot.busy) ioctl(device_.fd(), USBDEVFS_DISCARDURB, slot.urb.get());
    while (inFlight_ > 0) {
      pollfd p{device_.fd(), POLLOUT, 0};
      if (poll(&p, 1, kReapTimeoutMs) <= 0) break;
      void* urb = nullptr;
      if (ioctl(device_.fd(), USBDEVFS_REAPURBNDELAY, &urb) < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      for (Slot& slot : slots_)
        if (slot.urb.get() == urb) slot.busy = false;
      --inFlight_;
    }
  }

  void unmapAll() {
    for (Slot& slot : slots_) {
      if (slot.mapped) munmap(slot.mapped, urbSize_);
      slot.mapped = nullptr;
    }
  }

  Device& device_;
  Endpoint in_;
  std::size_t urbSize_;
  std::vector<Slot> slots_;
  std::size_t inFlight_ = 0;
  bool mmap_ = false;
};

// ---- what was read

class Digest {
 public:
  void add(const std::uint8_t* data, std::size_t n) {
    std::uint64_t h = hash_;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
    hash_ = h;
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// SourceSink pattern 1: byte i of every packet the source sends is i % 63. A URB starts on a
// packet boundary and only its last packet may be short, so a URB's data is checked on its own.
class PatternCheck {
 public:
  explicit PatternCheck(std::size_t packet) : reference_(packet) {
    for (std::size_t i = 0; i < packet; ++i) reference_[i] = static_cast<std::uint8_t>(i % 63);
  }
  void addUrb(const std::uint8_t* data, std::size_t n) {
    for (std::size_t at = 0; at < n && ok_; at += reference_.size())
      ok_ = std::memcmp(data + at, reference_.data(), std::min(n - at, reference_.size())) == 0;
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::uint8_t> reference_;
  bool ok_ = true;
};

struct Result {
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::uint64_t hash = 0;
  bool verified = false;
  bool mapped = false;
};

using Clock = std::chrono::steady_clock;

const Interface& pickInterface(const std::vector<Interface>& interfaces, bool storage,
                               const std::string& node) {
  for (const Interface& i : interfaces) {
    if (storage && i.cls == 8 && i.protocol == 0x50 && i.bulkIn.address && i.bulkOut.address) return i;
    if (!storage && i.bulkIn.address) return i;
  }
  fail(kExitDevice, node + (storage ? " has no Bulk-Only mass storage interface"
                                    : " has no interface with a bulk IN endpoint"));
}

// usbfs refuses URBs once all its users together hold usbcore's usbfs_memory_mb (0: no bound);
// a queue that could never fit is a usage error, told before the device is touched.
void checkMemoryBound(const Options& o) {
  std::ifstream in("/sys/module/usbcore/parameters/usbfs_memory_mb");
  std::uint64_t mb = 0;
  if (!(in >> mb) || mb == 0) return;
  if (std::uint64_t{o.depth} * o.urbSize >= mb << 20)
    fail(kExitUsage, "--depth " + std::to_string(o.depth) + " URBs of " + std::to_string(o.urbSize) +
                         " bytes exceed usbcore's usbfs_memory_mb of " + std::to_string(mb) + " MiB");
}

void checkUrbSize(const Options& o, const Endpoint& in) {
  if (in.maxPacket == 0 || o.urbSize % in.maxPacket != 0)
    fail(kExitUsage, "--urb-size " + std::to_string(o.urbSize) +
                         " is not a multiple of the bulk IN packet size " + std::to_string(in.maxPacket));
}

// ---- storage: Bulk-Only Transport

class BulkOnly {
 public:
  BulkOnly(Device& device, const Interface& interface)
      : device_(device), interface_(interface.number), in_(interface.bulkIn), out_(interface.bulkOut) {}

  // Bulk-Only Mass Storage Reset, then both endpoints' halts cleared: what brings a device back
  // to waiting for a CBW whatever phase a command was left in. Returns what failed, or "".
  std::string resetRecovery() {
    pending_ = false;
    usbdevfs_ctrltransfer reset{
        USB_TYPE_CLASS | USB_RECIP_INTERFACE, 0xFF, 0, interface_, 0, kSyncTimeoutMs, nullptr};
    if (ioctl(device_.fd(), USBDEVFS_CONTROL, &reset) < 0)
      return "USBDEVFS_CONTROL (Bulk-Only Mass Storage Reset) on " + device_.node() + ": " +
             std::strerror(errno);
    for (unsigned ep : {unsigned{in_.address}, unsigned{out_.address}})
      if (ioctl(device_.fd(), USBDEVFS_CLEAR_HALT, &ep) < 0)
        return "USBDEVFS_CLEAR_HALT on " + device_.node() + " endpoint " +
               hex(static_cast<std::uint8_t>(ep)) + ": " + std::strerror(errno);
    return {};
  }

  // True from a CBW until its CSW has been read.
  bool pending() const { return pending_; }

  // Sends the CBW of a command whose data phase (if any) comes IN.
  void command(const std::uint8_t* cdb, std::size_t cdbLength, std::uint32_t dataLength) {
    std::uint8_t cbw[31] = {'U', 'S', 'B', 'C'};
    ++tag_;
    put32(cbw + 4, tag_);
    put32(cbw + 8, dataLength);
    cbw[12] = dataLength ? USB_DIR_IN : 0;
    cbw[14] = static_cast<std::uint8_t>(cdbLength);
    std::memcpy(cbw + 15, cdb, cdbLength);
    int n = device_.bulk(out_.address, cbw, sizeof cbw);
    pending_ = true;
    if (n != static_cast<int>(sizeof cbw)) device_.failIoctl("USBDEVFS_BULK", n < 0 ? -n : EIO, "(CBW)");
  }

  // Reads and checks the CSW; returns its status byte (0 passed, 1 failed).
  std::uint8_t status(std::uint32_t expectedResidue = 0) {
    std::uint8_t csw[13];
    int n = device_.bulk(in_.address, csw, sizeof csw);
    if (n == -EPIPE) {
      device_.clearHalt(in_.address);
      n = device_.bulk(in_.address, csw, sizeof csw);
    }
    if (n < 0) device_.failIoctl("USBDEVFS_BULK", -n, "(CSW)");
    if (n != 13 || std::memcmp(csw, "USBS", 4) != 0)
      fail(kExitDevice, device_.node() + ": malformed CSW of " + std::to_string(n) + " bytes");
    if (get32(csw + 4) != tag_)
      fail(kExitDevice, device_.node() + ": CSW tag " + std::to_string(get32(csw + 4)) +
                            " answers no CBW (expected " + std::to_string(tag_) + ")");
    if (csw[12] > 1) fail(kExitDevice, device_.node() + ": CSW reports a phase error");
    if (csw[12] == 0 && get32(csw + 8) != expectedResidue)
      fail(kExitDevice, device_.node() + ": CSW residue " + std::to_string(get32(csw + 8)) + " where " +
                            std::to_string(expectedResidue) + " was due");
    pending_ = false;
    return csw[12];
  }

  // A command with a small data phase, read synchronously: the CSW status.
  std::uint8_t small(const std::vector<std::uint8_t>& cdb, std::uint8_t* data, std::uint32_t length) {
    command(cdb.data(), cdb.size(), length);
    if (length) {
      int n = device_.bulk(in_.address, data, length);
      if (n == -EPIPE)
        device_.clearHalt(in_.address);
      else if (n < 0)
        device_.failIoctl("USBDEVFS_BULK", -n, "(data of SCSI command " + hex(cdb[0]) + ")");
      return status(n < 0 ? length : length - static_cast<std::uint32_t>(n));
    }
    return status();
  }

  // TEST UNIT READY until the unit settles (a fresh device reports a unit attention first), then
  // READ CAPACITY(10).
  void capacity(std::uint32_t& blocks, std::uint32_t& blockSize) {
    std::uint8_t sense[18] = {};
    for (int attempt = 0;; ++attempt) {
      if (small({0x00, 0, 0, 0, 0, 0}, nullptr, 0) == 0) break;
      small({0x03, 0, 0, 0, sizeof sense, 0}, sense, sizeof sense);
      if (attempt == 5)
        fail(kExitDevice,
             device_.node() + ": the unit is not ready (sense key " + std::to_string(sense[2] & 0xF) + ")");
    }
    std::uint8_t answer[8];
    if (small({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, answer, sizeof answer) != 0)
      fail(kExitDevice, device_.node() + ": READ CAPACITY(10) failed");
    auto be32 = [&](int at) {
      return static_cast<std::uint32_t>(answer[at] << 24 | answer[at + 1] << 16 | answer[at + 2] << 8 |
                                        answer[at + 3]);
    };
    std::uint32_t last = be32(0);
    blockSize = be32(4);
    // A medium past 2 TiB reports 0xFFFFFFFF; READ(10) reaches its first 2^32 - 1 blocks only.
    blocks = last == 0xFFFFFFFF ? last : last + 1;
    if (blockSize == 0) fail(kExitDevice, device_.node() + ": READ CAPACITY(10) reports a block size of 0");
  }

  void read10(std::uint32_t lba, std::uint16_t count, std::uint32_t dataLength) {
    std::uint8_t cdb[10] = {0x28, 0};
    for (int i = 0; i < 4; ++i) cdb[2 + i] = static_cast<std::uint8_t>(lba >> (24 - 8 * i));
    cdb[7] = static_cast<std::uint8_t>(count >> 8);
    cdb[8] = static_cast<std::uint8_t>(count);
    command(cdb, sizeof cdb, dataLength);
  }

  const Endpoint& in() const { return in_; }

 private:
  static void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  static std::string hex(std::uint8_t v) {
    char t[5];
    std::snprintf(t, sizeof t, "0x%02x", v);
    return t;
  }

  Device& device_;
  std::uint16_t interface_;
  Endpoint in_, out_;
  std::uint32_t tag_ = 0;
  bool pending_ = false;
};

Result readBlocks(Device& device, BulkOnly& bot, const Options& o) {
  std::uint32_t blocks = 0, blockSize = 0;
  bot.capacity(blocks, blockSize);
  std::uint64_t capacity = std::uint64_t{blocks} * blockSize;
  if (o.bytes % blockSize != 0)
    fail(kExitUsage, "--bytes " + std::to_string(o.bytes) + " is not a whole number of " +
                         std::to_string(blockSize) + "-byte blocks");
  if (o.bytes > capacity)
    fail(kExitUsage, "--bytes " + std::to_string(o.bytes) + " reads past the end of " + device.node() +
                         ", which holds " + std::to_string(capacity) + " bytes");
  std::uint64_t perCommand = o.commandSize ? o.commandSize / blockSize : 0xFFFF;
  if (o.commandSize % blockSize != 0 || perCommand > 0xFFFF)
    fail(kExitUsage, "--command-size " + std::to_string(o.commandSize) + " is not a whole number of " +
                         std::to_string(blockSize) + "-byte blocks up to 65535 of them");

  UrbQueue queue(device, bot.in(), o.urbSize, o.depth, o.mmapBuffers);
  Digest digest;
  auto sink = [&](const std::uint8_t* data, std::size_t n) {
    if (o.check) digest.add(data, n);
  };
  std::uint64_t left = o.bytes;
  std::uint32_t lba = 0;
  auto start = Clock::now();
  while (left > 0) {
    auto count = static_cast<std::uint16_t>(std::min(left / blockSize, perCommand));
    std::uint32_t length = std::uint32_t{count} * blockSize;
    bot.read10(lba, count, length);
    try {
      queue.read(length, true, sink);
    } catch (const StreamError& e) {
      // The CSW still has to be collected for the device to take another CBW.
      if (e.status == -EPIPE) device.clearHalt(bot.in().address);
      std::uint8_t status = bot.status(length - static_cast<std::uint32_t>(e.received));
      char where[96];
      std::snprintf(where, sizeof where, "URB status (READ(10) of %u blocks at block %u; CSW status %u)",
                    count, lba, status);
      device.failIoctl("USBDEVFS_REAPURBNDELAY", -e.status, where);
    }
    if (bot.status() != 0)
      fail(kExitDevice, device.node() + ": READ(10) at block " + std::to_string(lba) + " failed");
    lba += count;
    left -= length;
  }
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.bytes = o.bytes;
  r.hash = digest.value();
  // The stick's content is the caller's to know: the hash is what it compares.
  r.verified = false;
  r.mapped = queue.mapped();
  return r;
}

Result readStorage(Device& device, const Interface& interface, const Options& o) {
  BulkOnly bot(device, interface);
  // A reader that stopped mid-command left the device in its data phase; start from a clean state.
  if (std::string failed = bot.resetRecovery(); !failed.empty()) fail(kExitDevice, failed);
  try {
    return readBlocks(device, bot, o);
  } catch (const Failure&) {
    if (bot.pending()) bot.resetRecovery();
    throw;
  }
}

Result readSourceSink(Device& device, const Interface& interface, const Options& o) {
  if (o.bytes % interface.bulkIn.maxPacket != 0)
    fail(kExitUsage, "--bytes " + std::to_string(o.bytes) + " is not a whole number of " +
                         std::to_string(interface.bulkIn.maxPacket) + "-byte packets");
  UrbQueue queue(device, interface.bulkIn, o.urbSize, o.depth, o.mmapBuffers);
  Digest digest;
  PatternCheck pattern(interface.bulkIn.maxPacket);
  auto start = Clock::now();
  try {
    queue.read(o.bytes, false, [&](const std::uint8_t* data, std::size_t n) {
      if (!o.check) return;
      digest.add(data, n);
      pattern.addUrb(data, n);
    });
  } catch (const StreamError& e) {
    device.failIoctl("USBDEVFS_REAPURBNDELAY", -e.status,
                     "URB status (after " + std::to_string(e.received) + " bytes)");
  }
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.bytes = o.bytes;
  r.hash = digest.value();
  r.verified = o.check && pattern.ok();
  r.mapped = queue.mapped();
  return r;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\', out += c;
    else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else
      out += c;
  }
  return out + "\"";
}

int run(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  bool storage = o.mode == "storage";
  checkMemoryBound(o);
  Device device(usbfsNode(o.device));
  const Interface interface = pickInterface(device.interfaces(), storage, device.node());
  checkUrbSize(o, interface.bulkIn);
  device.claim(interface.number);
  Result r = storage ? readStorage(device, interface, o) : readSourceSink(device, interface, o);
  double rate = r.seconds > 0 ? static_cast<double>(r.bytes) / r.seconds / 1e6 : 0;
  char hash[24] = "none";
  if (o.check) std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(r.hash));
  auto bytes = static_cast<unsigned long long>(r.bytes);
  const char* buffers = r.mapped ? "mmap" : "heap";
  if (o.json) {
    std::printf(
        "{\"mode\":\"%s\",\"device\":%s,\"bytes\":%llu,\"seconds\":%.6f,\"mbytes_per_s\":%.3f,"
        "\"fnv1a64\":%s,\"verified\":%s,\"urb_size\":%zu,\"depth\":%u,\"buffers\":\"%s\"}\n",
        o.mode.c_str(), jsonString(o.device).c_str(), bytes, r.seconds, rate,
        o.check ? jsonString(hash).c_str() : "null", r.verified ? "true" : "false", o.urbSize, o.depth,
        buffers);
  } else {
    std::printf("%s %s: %llu bytes in %.6f s, %.3f MB/s, fnv1a64 %s, %s, %zu-byte URBs x %u (%s)\n",
                o.mode.c_str(), o.device.c_str(), bytes, r.seconds, rate, hash,
                r.verified ? "verified" : "not verified", o.urbSize, o.depth, buffers);
  }
  return std::fflush(stdout) == 0 ? 0 : kExitDevice;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  return qvbench::runReporting(qv::kTool, [&] { return qv::run(argc, argv); });
}
