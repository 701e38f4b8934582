/*
 * Stands in for the kernel's usbfs in memory, so that code calling through qv::setUsbfs runs
 * against scripted devices. Each operation returns zero or a positive result, or a negative errno
 * value, as the scripted device dictates. An URB goes from submitUrb into its descriptor's pending
 * list, is moved to the finished queue by completeUrb or discardUrb, and leaves through
 * reapUrbNoDelay, with poll telling when one waits. One mutex guards the shared state, and most
 * operations run under it through a common helper that also records them for tests to inspect.
 */
#include "fake_usbfs.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

namespace qvtest {

namespace {

// Linux limits a thread name to 16 bytes with its terminator. The buffer starts zeroed, so a
// failed lookup gives an empty name.
std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

struct FakeUsbfs::Impl {
  // State of one open descriptor. Closing erases it whole, which frees its ports and forgets its
  // URBs without giving them a status.
  struct Open {
    std::string node;
    std::set<unsigned> ports;
    std::vector<usbdevfs_urb*> pending;  // submitted, not finished
    std::deque<usbdevfs_urb*> finished;  // finished, not reaped
    bool dead = false;                   // killDescriptors
  };
  mutable std::mutex mutex;
  std::map<std::string, FakeUsbDevice> devices;
  // Nodes listed here keep their entry in `devices`. Presence is judged by node name, so adding
  // the node again revives descriptors opened before the unplug, unless they are marked dead.
  std::set<std::string> unplugged;
  std::map<int, Open> fds;
  std::vector<FakeControl> controls;
  std::vector<std::string> calls;
  std::vector<std::string> submitters;
  // Keyed by index in `calls`, so entries of `calls` must not be removed or reordered. Only
  // simple() writes here; open and close leave no thread name.
  std::map<std::size_t, std::string> callThreads;
  std::map<const std::uint8_t*, std::size_t> mappings;  // by index in `calls`, for the simple operations
  // Counts up without reuse, so a closed number gives -EBADF instead of reaching a later open.
  int nextFd = 1000;

  // Looks up an open descriptor of a present device; the error otherwise. Called locked.
  int find(int fd, Open** open) {
    // An unknown number gives -EBADF, a known one whose device is gone -ENODEV. *open is set on
    // success only and may be used just while the lock is held.
    auto it = fds.find(fd);
    if (it == fds.end()) return -EBADF;
    if (unplugged.count(it->second.node) || it->second.dead) return -ENODEV;
    *open = &it->second;
    return 0;
  }
  // The common shape of the simple operations: recorded, checked, then `fn` runs locked.
  template <typename Fn>
  int simple(int fd, const std::string& what, const std::string& args, Fn&& fn) {
    // Held while `fn` runs, and not recursive: `fn` must work on the Impl directly, as calling a
    // locking method of the fake would deadlock.
    std::lock_guard<std::mutex> guard(mutex);
    auto it = fds.find(fd);
    // Recorded before any check, so failed calls show up too. `args` brings its own leading space:
    // claiming port 3 gives "claimPort <node> 3", or "claimPort fd7 3" when descriptor 7 is
    // unknown.
    calls.push_back(what + " " + (it == fds.end() ? "fd" + std::to_string(fd) : it->second.node) + args);
    callThreads[calls.size() - 1] = threadName();
    Open* open = nullptr;
    if (int rc = find(fd, &open); rc < 0) return rc;
    FakeUsbDevice& device = devices[open->node];
    // Scripted results are used up one per call, and only by calls on a live descriptor. A zero
    // lets its call through: with {0, EBUSY} the first call runs `fn`, the second returns -EBUSY
    // and the third runs `fn` again.
    if (auto it = device.errors.find(what); it != device.errors.end() && !it->second.empty()) {
      const int err = it->second.front();
      it->second.erase(it->second.begin());
      if (err) return -err;
    }
    return fn(*open, device);
  }
};

namespace {

// Puts a space before each value, so {129, 2} becomes " 129 2" and an empty list adds nothing to
// the call record.
std::string join(const std::vector<std::uint8_t>& values) {
  std::string out;
  for (auto v : values) out += " " + std::to_string(v);
  return out;
}

// An empty answer acts as a stalled request, -EPIPE. Otherwise the answer is cut to the requested
// length: 18 bytes asked for with length 8 copy 8 and return 8.
int copyAnswer(const std::vector<std::uint8_t>& answer, const qv::UsbControlRequest& request, void* data) {
  if (answer.empty()) return -EPIPE;
  const std::size_t n = std::min<std::size_t>(answer.size(), request.length);
  if (n && data) std::memcpy(data, answer.data(), n);
  return static_cast<int>(n);
}

}  // namespace

FakeUsbfs::FakeUsbfs() : impl_(new Impl) { qv::setUsbfs(this); }

// Uninstalled before the state is deleted, so that later lookups of the installed usbfs no longer
// find this object.
FakeUsbfs::~FakeUsbfs() {
  qv::setUsbfs(nullptr);
  delete impl_;
}

// Replaces the whole script of a node already present and plugs it back in.
void FakeUsbfs::addDevice(const std::string& node, FakeUsbDevice device) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->devices[node] = std::move(device);
  impl_->unplugged.erase(node);
}

// An unknown node gets a default entry here, which open() then accepts. The lock covers the lookup
// alone, so the caller must keep other threads off the device while changing it through the
// reference.
FakeUsbDevice& FakeUsbfs::device(const std::string& node) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->devices[node];
}

std::vector<FakeControl> FakeUsbfs::controls() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->controls;
}

std::vector<std::string> FakeUsbfs::calls() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->calls;
}

// One entry per descriptor in the order they were opened, so a node opened twice is listed twice.
std::vector<std::string> FakeUsbfs::openNodes() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [fd, open] : impl_->fds) out.push_back(open.node);
  return out;
}

std::vector<unsigned> FakeUsbfs::claimedPorts(const std::string& node) const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  std::set<unsigned> ports;
  for (const auto& [fd, open] : impl_->fds)
    if (open.node == node) ports.insert(open.ports.begin(), open.ports.end());
  return {ports.begin(), ports.end()};
}

// Grouped by descriptor and in submission order within each. The pointers are the submitter's own
// URBs, not copies.
std::vector<usbdevfs_urb*> FakeUsbfs::pendingUrbs(const std::string& node) const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  std::vector<usbdevfs_urb*> out;
  for (const auto& [fd, open] : impl_->fds)
    if (open.node == node) out.insert(out.end(), open.pending.begin(), open.pending.end());
  return out;
}

// Finds the URB by address, and returns false if it is not pending, for instance already finished
// or its descriptor closed. The data buffer is not filled here: a test must write the data first,
// since another thread may reap the URB as soon as the lock is released.
bool FakeUsbfs::completeUrb(usbdevfs_urb* urb, int status, int actualLength) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  for (auto& [fd, open] : impl_->fds) {
    auto it = std::find(open.pending.begin(), open.pending.end(), urb);
    if (it == open.pending.end()) continue;
    open.pending.erase(it);
    urb->status = status;
    urb->actual_length = actualLength;
    open.finished.push_back(urb);
    return true;
  }
  return false;
}

// Descriptors and their URBs stay in place, but operations on them now give -ENODEV, poll reports
// a hang-up and new opens fail with -ENOENT.
void FakeUsbfs::unplug(const std::string& node) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->unplugged.insert(node);
}

// Unlike unplug, this hits only the descriptors open now; the node can be opened again and the new
// descriptor works.
void FakeUsbfs::killDescriptors(const std::string& node) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  for (auto& [fd, open] : impl_->fds)
    if (open.node == node) open.dead = true;
}

int FakeUsbfs::open(const std::string& path, int) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->calls.push_back("open " + path);
  auto it = impl_->devices.find(path);
  if (it == impl_->devices.end() || impl_->unplugged.count(path)) return -ENOENT;
  // Scripted errors are positive errno values, negated on the way out.
  if (it->second.openError) return -it->second.openError;
  const int fd = impl_->nextFd++;
  impl_->fds[fd].node = path;
  return fd;
}

void FakeUsbfs::close(int fd) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->fds.find(fd);
  if (it == impl_->fds.end()) {
    impl_->calls.push_back("close fd" + std::to_string(fd));
    return;
  }
  impl_->calls.push_back("close " + it->second.node);
  impl_->fds.erase(it);
}

// Does not go through find(), so it still answers for an unplugged or dead descriptor.
std::optional<std::string> FakeUsbfs::nodePath(int fd) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->fds.find(fd);
  if (it == impl_->fds.end()) return std::nullopt;
  return it->second.node;
}

int FakeUsbfs::control(int fd, const qv::UsbControlRequest& request, void* data) {
  FakeUsbDevice snapshot;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    FakeControl record;
    record.fd = fd;
    record.request = request;
    auto it = impl_->fds.find(fd);
    if (it != impl_->fds.end()) record.node = it->second.node;
    // Bit 0x80 of the request type marks a transfer towards the host. Only data going to the
    // device is copied, and at once, since the buffer belongs to the caller.
    if (!(request.requestType & 0x80) && data && request.length) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      record.outData.assign(bytes, bytes + request.length);
    }
    // Stored ahead of the descriptor check, so a request that fails with -EBADF or -ENODEV is
    // still seen.
    impl_->controls.push_back(record);
    Impl::Open* open = nullptr;
    if (int rc = impl_->find(fd, &open); rc < 0) return rc;
    // A copy, because the device may be changed by others once the lock is dropped.
    snapshot = impl_->devices[open->node];
  }
  // The script runs unlocked: it may call back into the fake.
  if (snapshot.onControl)
    if (auto answer = snapshot.onControl(request, data)) return *answer;

  // The high byte of the value is the descriptor type: 0x0F00 gives 0x0F, the BOS descriptor.
  const unsigned type = request.value >> 8;
  if (request.requestType == 0x80 && request.request == 6) {
    if (type == 0x01) return copyAnswer(snapshot.deviceDescriptor, request, data);
    if (type == 0x0F) return copyAnswer(snapshot.bos, request, data);
  }
  // 0xA0 is a class request to the device; 0x29 is the USB 2.0 hub descriptor and 0x2A the
  // SuperSpeed one. Both get the same scripted bytes.
  if (request.requestType == 0xA0 && request.request == 6 && (type == 0x29 || type == 0x2A))
    return copyAnswer(snapshot.hubDescriptor, request, data);
  // Any other request succeeds with zero bytes and leaves `data` untouched.
  return 0;
}

std::vector<std::string> FakeUsbfs::submitters() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->submitters;
}

// Returns null on failure and then puts the negative errno in *error; on success *error is left as
// it was.
void* FakeUsbfs::mapBuffer(int fd, std::size_t length, int* error) {
  void* buffer = nullptr;
  const int rc = impl_->simple(fd, "mapBuffer", " " + std::to_string(length), [&](Impl::Open&, FakeUsbDevice& d) {
    if (d.mapError) return -d.mapError;
    buffer = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
      buffer = nullptr;
      return -ENOMEM;
    }
    // Anonymous pages start out zeroed; this fill makes bytes nobody has written stand out.
    std::memset(buffer, 0xEE, length);
    impl_->mappings[static_cast<const std::uint8_t*>(buffer)] = length;
    return 0;
  });
  if (rc < 0 && error) *error = rc;
  return rc < 0 ? nullptr : buffer;
}

void FakeUsbfs::unmapBuffer(void* buffer, std::size_t length) {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    // Forgotten before the memory is released: afterwards the kernel may give the same address to
    // another mapBuffer, whose entry this would erase.
    impl_->mappings.erase(static_cast<const std::uint8_t*>(buffer));
  }
  ::munmap(buffer, length);
}

std::size_t FakeUsbfs::mappedBuffers() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->mappings.size();
}

// The whole range must lie inside one mapping. In a mapping of 4096 bytes, offset 4000 with length
// 96 passes and with length 97 does not.
bool FakeUsbfs::isMapped(const void* p, std::size_t length) const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  const auto* at = static_cast<const std::uint8_t*>(p);
  for (const auto& [start, size] : impl_->mappings)
    if (at >= start && at + length <= start + size) return true;
  return false;
}

// Searches backwards for the latest call starting with `prefix`. The result is empty if none
// matches, or if the match is an open or close.
std::string FakeUsbfs::threadOfLast(const std::string& prefix) const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  for (std::size_t i = impl_->calls.size(); i-- > 0;)
    if (impl_->calls[i].rfind(prefix, 0) == 0) {
      auto it = impl_->callThreads.find(i);
      return it == impl_->callThreads.end() ? "" : it->second;
    }
  return "";
}

// The URB is read before the descriptor is checked, so it must be valid even for a call that
// fails. Only its address is kept, so it must live until it is reaped or the descriptor is closed.
int FakeUsbfs::submitUrb(int fd, usbdevfs_urb* urb) {
  return impl_->simple(fd, "submitUrb", " " + std::to_string(urb->endpoint), [&](Impl::Open& open, FakeUsbDevice& d) {
    if (d.submitError) return -d.submitError;
    impl_->submitters.push_back(threadName());
    open.pending.push_back(urb);
    return 0;
  });
}

int FakeUsbfs::reapUrbNoDelay(int fd, usbdevfs_urb** urb) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  Impl::Open* open = nullptr;
  // Checked before the queue, so URBs that finished before an unplug can no longer be reaped.
  if (int rc = impl_->find(fd, &open); rc < 0) return rc;
  if (open->finished.empty()) return -EAGAIN;
  *urb = open->finished.front();
  open->finished.pop_front();
  return 0;
}

// A discarded URB is not gone: it joins the finished queue with status -ENOENT and still has to be
// reaped. One that has already finished gives -EINVAL.
int FakeUsbfs::discardUrb(int fd, usbdevfs_urb* urb) {
  return impl_->simple(fd, "discardUrb", "", [&](Impl::Open& open, FakeUsbDevice&) {
    auto it = std::find(open.pending.begin(), open.pending.end(), urb);
    if (it == open.pending.end()) return -EINVAL;
    open.pending.erase(it);
    urb->status = -ENOENT;
    urb->actual_length = 0;
    open.finished.push_back(urb);
    return 0;
  });
}

// Only recorded: claimed ports, drivers and URBs stay as they were.
int FakeUsbfs::reset(int fd) {
  return impl_->simple(fd, "reset", "", [](Impl::Open&, FakeUsbDevice&) { return 0; });
}

int FakeUsbfs::resetEndpoint(int fd, unsigned endpoint) {
  return impl_->simple(fd, "resetEndpoint", " " + std::to_string(endpoint),
                       [](Impl::Open&, FakeUsbDevice&) { return 0; });
}

int FakeUsbfs::clearHalt(int fd, unsigned endpoint) {
  return impl_->simple(fd, "clearHalt", " " + std::to_string(endpoint), [](Impl::Open&, FakeUsbDevice&) { return 0; });
}

int FakeUsbfs::setConfiguration(int fd, int value) {
  return impl_->simple(fd, "setConfiguration", " " + std::to_string(value),
                       [](Impl::Open&, FakeUsbDevice&) { return 0; });
}

int FakeUsbfs::setInterface(int fd, unsigned interface, unsigned altSetting) {
  return impl_->simple(fd, "setInterface", " " + std::to_string(interface) + " " + std::to_string(altSetting),
                       [](Impl::Open&, FakeUsbDevice&) { return 0; });
}

int FakeUsbfs::releaseInterface(int fd, unsigned interface) {
  return impl_->simple(fd, "releaseInterface", " " + std::to_string(interface),
                       [](Impl::Open&, FakeUsbDevice&) { return 0; });
}

int FakeUsbfs::getDriver(int fd, unsigned interface, std::string* driver) {
  return impl_->simple(fd, "getDriver", " " + std::to_string(interface), [&](Impl::Open&, FakeUsbDevice& d) {
    auto it = d.drivers.find(interface);
    if (it == d.drivers.end()) return -ENODATA;
    if (driver) *driver = it->second;
    return 0;
  });
}

int FakeUsbfs::disconnectDriver(int fd, unsigned interface) {
  return impl_->simple(fd, "disconnectDriver", " " + std::to_string(interface), [&](Impl::Open&, FakeUsbDevice& d) {
    return d.drivers.erase(interface) ? 0 : -ENODATA;
  });
}

// Succeeds whether or not a driver was bound, unlike disconnectDriver. With an interfaceCount of
// 2, interfaces 0 and 1 pass and 2 gives -EINVAL.
int FakeUsbfs::disconnectClaim(int fd, unsigned interface) {
  return impl_->simple(fd, "disconnectClaim", " " + std::to_string(interface), [&](Impl::Open&, FakeUsbDevice& d) {
    if (interface >= d.interfaceCount) return -EINVAL;
    d.drivers.erase(interface);
    return 0;
  });
}

int FakeUsbfs::claimPort(int fd, unsigned port) {
  return impl_->simple(fd, "claimPort", " " + std::to_string(port), [&](Impl::Open& open, FakeUsbDevice& d) {
    if (d.claimPortError) return -d.claimPortError;
    // Ports count from 1, and byte 2 of the hub descriptor is the number of ports. A descriptor
    // too short to hold it sets no upper limit.
    if (port == 0 || (d.hubDescriptor.size() > 2 && port > d.hubDescriptor[2])) return -EINVAL;
    // The search includes the calling descriptor, so claiming a port twice gives -EBUSY even to
    // its holder.
    for (const auto& [other, o] : impl_->fds)
      if (o.node == open.node && o.ports.count(port)) return -EBUSY;
    open.ports.insert(port);
    return 0;
  });
}

// Only the descriptor that claimed the port can release it; another one on the same node gets
// -EINVAL.
int FakeUsbfs::releasePort(int fd, unsigned port) {
  return impl_->simple(fd, "releasePort", " " + std::to_string(port), [&](Impl::Open& open, FakeUsbDevice&) {
    return open.ports.erase(port) ? 0 : -EINVAL;
  });
}

// Grants the full number asked for, so 16 streams return 16.
int FakeUsbfs::allocStreams(int fd, unsigned streams, const std::vector<std::uint8_t>& endpoints) {
  return impl_->simple(fd, "allocStreams", " " + std::to_string(streams) + join(endpoints),
                       [&](Impl::Open&, FakeUsbDevice&) { return static_cast<int>(streams); });
}

int FakeUsbfs::freeStreams(int fd, const std::vector<std::uint8_t>& endpoints) {
  return impl_->simple(fd, "freeStreams", join(endpoints), [](Impl::Open&, FakeUsbDevice&) { return 0; });
}

int FakeUsbfs::poll(int fd, short, int timeoutMs, short* revents) {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    auto it = impl_->fds.find(fd);
    if (it == impl_->fds.end()) {
      if (revents) *revents = POLLNVAL;
      return 1;
    }
    if (impl_->unplugged.count(it->second.node) || it->second.dead) {
      if (revents) *revents = POLLHUP | POLLERR;
      return 1;
    }
    // As in usbfs, a URB ready to reap shows as writable. The events asked for are not consulted.
    if (!it->second.finished.empty()) {
      if (revents) *revents = POLLOUT | POLLWRNORM;
      return 1;
    }
  }
  // Waits at most 20 ms: -1 and 500 both become 20, while 5 stays 5. Even an endless wait can thus
  // return 0, and the caller has to poll again. The sleep is outside the lock so that other
  // threads can finish URBs, which the next poll then reports.
  const int wait = timeoutMs < 0 || timeoutMs > 20 ? 20 : timeoutMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  if (revents) *revents = 0;
  return 0;
}

std::vector<std::uint8_t> FakeUsbfs::bosWithContainerId(const std::uint8_t id[16]) {
  // Sized up front: growing the vector by insert trips a false array-bounds warning at -O2.
  std::vector<std::uint8_t> b(32, 0);
  const std::uint8_t head[] = {5, 0x0F, 32, 0, 2,              // BOS header, two capabilities
                               7, 0x10, 0x02, 0x06, 0, 0, 0,  // USB 2.0 extension (LPM)
                               20, 0x10, 0x04, 0};            // Container ID
  std::copy(std::begin(head), std::end(head), b.begin());
  // The three headers take 5 + 7 + 4 = 16 bytes, so the 16 bytes of the ID end exactly at the
  // stated total of 32.
  std::copy(id, id + 16, b.begin() + sizeof(head));
  return b;
}

std::vector<std::uint8_t> FakeUsbfs::hubDescriptorFor(std::uint8_t ports, std::uint16_t characteristics) {
  // One bit per port plus the reserved bit 0, rounded up to bytes: 7 ports need 1 byte, 8 ports
  // need 2.
  const std::size_t maskBytes = (ports + 1 + 7) / 8;
  std::vector<std::uint8_t> b = {0, 0x29, ports, static_cast<std::uint8_t>(characteristics & 0xff),
                                 static_cast<std::uint8_t>(characteristics >> 8), 50, 100};
  b.insert(b.end(), maskBytes, 0x00);  // DeviceRemovable
  b.insert(b.end(), maskBytes, 0xff);  // PortPwrCtrlMask
  // The length byte is known only once both masks are in: 4 ports give 7 + 1 + 1 = 9.
  b[0] = static_cast<std::uint8_t>(b.size());
  return b;
}

}  // namespace qvtest
