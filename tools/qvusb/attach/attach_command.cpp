// `qvusb attach`: a device of the server used by this machine's own kernel drivers. The device is
// bound, a socket pair is attached to a free port of vhci_hcd, and one thread, "vhciBridge",
// carries the traffic both ways: it waits on the kernel's socket and the server connection
// together, sends the requests a kernel command becomes as soon as it is read, and writes the
// kernel's answer (RET_SUBMIT) as soon as the server's is read. The bridge is that thread's alone,
// so no lock, queue or hand-over lies between a URB and its request or its answer, and the kernel
// sees answers in the bridge's order. Writes block, but neither end stalls them for long: vhci
// reads its socket all the time, and the server reads requests while its replies wait (it refuses
// what goes past a connection's budget rather than stopping to read).
//
// The main thread waits for the end: a signal (the device is unbound, exit 0), an unbind notice
// (exit 7), a lost connection or a broken kernel stream (exit 3). A server that stays silent,
// and does not answer an echo either, counts as a lost connection: a network that drops
// everything leaves the stream open for minutes. The waiter watches for that, not the traffic
// thread, which may sit in a write to the server that is gone. Every end detaches the port first, so the URBs still pending in the
// kernel fail at once and no process waits on them. `--persist` runs the same attachment once
// per device and attaches again after each end (persist_command.cpp).
//
// `qvusb attach --list` shows the vhci ports in use, with what this tool noted in /run/qvusb
// about the ports it attached.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "attach_notes.hpp"
#include "attachment.hpp"
#include "cli_text.hpp"
#include "command.hpp"
#include "device_text.hpp"
#include "device_use.hpp"
#include "selector.hpp"
#include "silence_watch.hpp"
#include "transfer_text.hpp"
#include "vhci_bridge.hpp"
#include "vhci_host.hpp"

namespace qvtool {
namespace {

using qv::MessageType;

constexpr int kPollMs = 200;
// An unlink the server has not settled by then is answered anyway: usb_kill_urb must not wait for
// a device that stopped answering.
constexpr auto kUnlinkGrace = std::chrono::seconds(10);
constexpr std::size_t kReadChunk = 256 * 1024;

volatile sig_atomic_t stopSignal = 0;
void onStopSignal(int signal) { stopSignal = signal; }

using End = AttachEnd;

// Everything of one output, whatever the socket takes at a time. False when the kernel's end is gone.
bool writeAll(int fd, const qvusb::KernelOutput& o) {
  std::span<const uint8_t> parts[] = {o.head, o.data, o.tail};
  std::size_t part = 0, offset = 0;
  while (part < 3) {
    iovec iov[3];
    int count = 0;
    for (std::size_t i = part; i < 3; ++i) {
      const std::size_t skip = i == part ? offset : 0;
      if (parts[i].size() <= skip) continue;
      iov[count].iov_base = const_cast<uint8_t*>(parts[i].data() + skip);
      iov[count].iov_len = parts[i].size() - skip;
      ++count;
    }
    if (count == 0) return true;
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = std::size_t(count);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    std::size_t done = std::size_t(n);
    while (part < 3 && done >= parts[part].size() - offset) {
      done -= parts[part].size() - offset;
      offset = 0;
      ++part;
    }
    offset += done;
  }
  return true;
}

class Attachment : public LiveAttachment {
 public:
  Attachment(qvusb::Connection& c, uint32_t address, std::span<const uint8_t> descriptors, int kernelFd,
             bool readahead)
      : c_(c), address_(address), bridge_(address, descriptors, readahead), kernelFd_(kernelFd) {}

  void start() {
    silence_ = qvusb::SilenceWatch(std::chrono::steady_clock::now());
    watchedPings_ = c_.pingsReceived();
    thread_ = std::thread([this] { run(); });
  }

  // Stops the thread; the kernel's end must already be detached. A server that is gone or has
  // let go of the device is not waited for: a send blocked on it ends with the connection.
  void stop() override {
    stop_ = true;
    ::shutdown(kernelFd_, SHUT_RDWR);
    const End e = end_.load();
    if (e == End::ConnectionLost || e == End::Unbound || e == End::Kicked) c_.shutdown();
    if (thread_.joinable()) thread_.join();
  }

  End end() const override { return end_.load(); }

  void watch() override {
    if (end_ != End::None) return;
    const uint64_t messages = messages_.load();
    const int pings = c_.pingsReceived();
    const bool heard = messages != watchedMessages_ || pings != watchedPings_;
    watchedMessages_ = messages;
    watchedPings_ = pings;
    switch (silence_.look(std::chrono::steady_clock::now(), heard)) {
      case qvusb::SilenceWatch::Verdict::Fine: break;
      case qvusb::SilenceWatch::Verdict::Probe: probe_ = true; break;  // the traffic thread sends it
      case qvusb::SilenceWatch::Verdict::Silent:
        finish(End::ConnectionLost, "no word from " + c_.describePeer() + " for " +
                                        std::to_string(silence_.limit().count() / 1000) + " s");
    }
  }
  std::string endText() override {
    std::lock_guard<std::mutex> hold(endLock_);
    return endText_;
  }
  void finish(End why, std::string text = {}) override {
    std::lock_guard<std::mutex> hold(endLock_);
    End none = End::None;
    if (end_.compare_exchange_strong(none, why)) endText_ = std::move(text);
  }

 private:
  void flushKernel() {
    for (auto& o : bridge_.takeKernelOutput()) {
      if (!writeAll(kernelFd_, o)) {
        finish(End::KernelClosed, "the kernel closed its end of the vhci socket");
        return;
      }
    }
  }

  // Everything the bridge asks for, in one write where it can: a command and its readahead reach
  // the server together.
  bool sendRequests() {
    const auto requests = bridge_.takeRequests();
    if (requests.empty() || c_.sendAll(requests)) return true;
    finish(End::ConnectionLost, "lost the connection to " + c_.describePeer());
    return false;
  }

  // Everything the kernel has written so far; false when its end is gone or its stream broke.
  bool fromKernel(std::vector<uint8_t>& buffer) {
    ssize_t n = ::recv(kernelFd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      if (!stop_) finish(End::KernelClosed, "the kernel closed its end of the vhci socket");
      return false;
    }
    const bool ok = bridge_.fromKernel(std::span<const uint8_t>(buffer.data(), std::size_t(n)));
    // Requests first: an answer the bridge gives at once (an unlink of nothing, a URB readahead
    // had asked for) must not hold them up.
    if (!sendRequests()) return false;
    flushKernel();
    if (!ok) finish(End::KernelBroken, "the kernel's stream broke: " + bridge_.failure());
    return ok && end_ == End::None;
  }

  // Every message the connection holds already, read without waiting; false when it ended.
  bool fromServer() {
    while (auto m = c_.receive(0)) {
      ++messages_;
      if (!bridge_.fromServer(m)) notice(*m);
      // Readahead may ask for the status as soon as a data phase is answered: that goes first.
      if (!sendRequests()) return false;
      flushKernel();
      if (end_ != End::None) return false;
    }
    if (c_.closed()) {
      finish(End::ConnectionLost, c_.describePeer() + " closed the connection");
      return false;
    }
    return true;
  }

  void run() {
    pthread_setname_np(pthread_self(), "vhciBridge");
    std::vector<uint8_t> buffer(kReadChunk);
    // The connection may hold messages that arrived with the bind answer.
    if (!fromServer()) return;
    while (!stop_) {
      pollfd p[2] = {{kernelFd_, POLLIN, 0}, {c_.pollFd(), POLLIN, 0}};
      int ready = ::poll(p, 2, kPollMs);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0 && p[1].revents && !fromServer()) return;
      if (ready > 0 && p[0].revents && !fromKernel(buffer)) return;
      // Its answer is a message like any other to watch(); the bridge and notice() ignore it.
      if (probe_.exchange(false) && !c_.send(*qvusb::makeRequest(MessageType::Echo, nullptr, 0))) {
        finish(End::ConnectionLost, "lost the connection to " + c_.describePeer());
        return;
      }
      bridge_.expire(std::chrono::steady_clock::now(), kUnlinkGrace);
      // An unlink given up on ends a readahead prediction, whose abort must go out now, not
      // with the next message either side happens to send.
      if (!sendRequests()) return;
      flushKernel();
      if (end_ != End::None) return;
    }
  }

  // A message that answers no request of the bridge.
  void notice(const qv::Message& m) {
    if (auto text = qvusb::parseNotice(m)) {
      std::fprintf(stderr, "qvusb: the server says: %s\n", qvusb::printable(*text).c_str());
      return;
    }
    auto value = qvusb::parseUnbindNotice(m);
    if (!value || m.address() != address_) return;
    if (*value == qv::kUnbindNoticeKicked)
      finish(End::Kicked, "device " + std::to_string(address_) + " was taken by another client");
    else
      finish(End::Unbound, "the server unbound device " + std::to_string(address_) +
                               " (it was unplugged, or the server gave it up)");
  }

  qvusb::Connection& c_;
  uint32_t address_;
  qvusb::VhciBridge bridge_;
  int kernelFd_;
  std::atomic<bool> stop_{false};
  std::atomic<End> end_{End::None};
  std::mutex endLock_;
  std::string endText_;
  std::thread thread_;
  std::atomic<uint64_t> messages_{0};  // from the server, pings aside
  std::atomic<bool> probe_{false};       // an echo request is due
  // watch()'s own.
  qvusb::SilenceWatch silence_;
  uint64_t watchedMessages_ = 0;
  int watchedPings_ = 0;
};

// The note that describes port `p`, if a qvusb noted it.
const qvusb::AttachNote* noteOf(const std::vector<qvusb::AttachNote>& notes, const qvusb::VhciPort& p) {
  for (const auto& n : notes)
    if (n.port == p.port && n.devid == p.devid) return &n;
  return nullptr;
}

std::string owner(const qvusb::AttachNote& n) {
  return "qvusb pid " + std::to_string(n.pid) + (qvusb::noteOwnerAlive(n.pid) ? "" : " (gone)");
}

std::string noteJson(const qvusb::AttachNote& n) {
  return ",\"address\":" + std::to_string(n.address) + ",\"server\":" + qvusb::jsonString(n.server) +
         ",\"selector\":" + qvusb::jsonString(n.selector) + ",\"attachState\":" + qvusb::jsonString(n.state) +
         ",\"since\":" + qvusb::jsonString(qvusb::noteTime(n.since)) + ",\"product\":" +
         qvusb::jsonString(n.product) + ",\"pid\":" + std::to_string(n.pid) +
         ",\"alive\":" + (qvusb::noteOwnerAlive(n.pid) ? "true" : "false");
}

int listPorts(const Options& o) {
  qvusb::VhciHost host;
  if (!host.present()) {
    std::fprintf(stderr, "qvusb: the vhci-hcd kernel module is not loaded (modprobe vhci-hcd)\n");
    return kLocalSetup;
  }
  std::string error;
  auto ports = host.ports(&error);
  if (!ports) {
    std::fprintf(stderr, "qvusb: %s\n", error.c_str());
    return kLocalSetup;
  }
  const auto notes = qvusb::AttachNotes().all();
  std::string json = "{\"ports\":[";
  int used = 0;
  for (const auto& p : *ports) {
    if (p.state == qvusb::kVhciPortFree) continue;
    const qvusb::AttachNote* note = noteOf(notes, p);
    if (o.json) {
      json += std::string(used ? "," : "") + "{\"port\":" + std::to_string(p.port) + ",\"state\":" +
              std::to_string(p.state) + ",\"devid\":" + std::to_string(p.devid) + ",\"busid\":" +
              qvusb::jsonString(p.busid) + ",\"qvusb\":" + (note ? "true" : "false");
      if (note) json += noteJson(*note);
      json += "}";
    } else if (note) {
      std::printf("port %d: device %u (%s) from %s, selector %s, attached since %s, local bus id %s, %s\n", p.port,
                  note->address, qvusb::printable(note->product).c_str(), note->server.c_str(),
                  qvusb::printable(note->selector).c_str(), qvusb::noteTime(note->since).c_str(), p.busid.c_str(),
                  owner(*note).c_str());
    } else {
      std::printf("port %d: in use (state %d, devid %08x, local bus id %s), not attached by qvusb\n", p.port,
                  p.state, p.devid, p.busid.c_str());
    }
    ++used;
  }
  // Devices a qvusb attach --persist holds no port for at the moment.
  std::string waitingJson;
  int waiting = 0;
  for (const auto& n : notes) {
    if (n.port >= 0 || !qvusb::noteOwnerAlive(n.pid)) continue;
    if (o.json) {
      waitingJson += std::string(waiting ? "," : "") + "{\"port\":null" + noteJson(n) + "}";
    } else {
      std::printf("no port: %s from %s, %s since %s, %s\n", qvusb::printable(n.selector).c_str(), n.server.c_str(),
                  n.state.c_str(), qvusb::noteTime(n.since).c_str(), owner(n).c_str());
    }
    ++waiting;
  }
  if (o.json)
    std::printf("%s],\"waiting\":[%s]}\n", json.c_str(), waitingJson.c_str());
  else if (used == 0)
    std::printf("No vhci port is in use\n");
  return kOk;
}

const char* endWord(End e) {
  switch (e) {
    case End::Unbound:
    case End::Kicked: return "binding lost";
    case End::ConnectionLost: return "connection lost";
    case End::KernelClosed:
    case End::KernelBroken: return "vhci socket ended";
    default: return "";
  }
}

}  // namespace

namespace attach {

std::optional<std::string> check(const Options& o) {
  if (o.list) {
    if (!o.args.empty() || o.persist || o.take) return std::string("attach --list takes no device and no other option");
    return std::nullopt;
  }
  if (o.args.empty()) return std::string("attach takes DEVICE (or --list)");
  if (!o.persist && o.args.size() != 1) return std::string("attach takes one DEVICE; --persist takes several");
  if (!o.persist && (o.retryRefused || o.retryMaxMs))
    return std::string("--retry-refused and --retry-max belong to attach --persist");
  for (const auto& a : o.args) {
    std::string error;
    if (!qvusb::parseSelector(a, &error)) return "attach: " + error;
  }
  return std::nullopt;
}

std::optional<int> cannotAttachHere(const qvusb::VhciHost& host) {
  if (!host.present()) {
    std::fprintf(stderr, "qvusb: the vhci-hcd kernel module is not loaded (modprobe vhci-hcd)\n");
    return kLocalSetup;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "qvusb: attach must run as root: it writes to vhci_hcd's files in sysfs\n");
    return kLocalSetup;
  }
  return std::nullopt;
}

std::optional<qvusb::BindReply> bindTaking(qvusb::Connection& c, uint32_t address, int timeoutMs) {
  auto request = qvusb::makeRequest(MessageType::UnbindRequest, nullptr, 0);
  request->setAddress(address);
  if (!c.send(*request)) return std::nullopt;
  // The kick runs after the holder's own unbind, which may take the server a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto reply = qvusb::bindDevice(c, address, timeoutMs);
    if (!reply || reply->result != qv::kBindInUse || std::chrono::steady_clock::now() >= deadline) return reply;
    ::usleep(100 * 1000);
  }
}

std::unique_ptr<LiveAttachment> startLink(qvusb::Connection& c, uint32_t address, std::span<const uint8_t> descriptors,
                                          int kernelFd, bool readahead) {
  auto a = std::make_unique<Attachment>(c, address, descriptors, kernelFd, readahead);
  a->start();
  return a;
}

}  // namespace attach

std::unique_ptr<LiveAttachment> startAttachment(qvusb::Connection& c, uint32_t address,
                                                std::span<const uint8_t> descriptors, int kernelFd, bool readahead) {
  return attach::startLink(c, address, descriptors, kernelFd, readahead);
}

namespace attach {

int run(const Options& o) {
  if (o.list) return listPorts(o);
  // Every answer the bridge reads is a buffer of its own; above the default threshold each would
  // be a fresh mapping whose pages the kernel zeroes while the answer arrives (a few per cent of
  // a read's time). The server keeps such buffers in its heap the same way.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  if (o.persist) return runPersistent(o);
  const auto selector = *qvusb::parseSelector(o.args[0], nullptr);
  qvusb::VhciHost host;
  if (auto status = cannotAttachHere(host)) return *status;

  // Signals are taken by the main thread only; the traffic thread inherits the blocked mask.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaction(s, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Session session = openSession(o);
  if (!session.connection) return session.status;
  qvusb::Connection* c = session.connection;
  std::string error;
  const ResolvedDevice resolved = resolveDevice(*c, o, selector);
  if (resolved.status != kOk) return resolved.status;
  qvusb::DeviceDescription seen = resolved.description.value_or(qvusb::DeviceDescription{});
  seen.address = resolved.address;
  const uint32_t address = seen.address;
  auto reply = qvusb::bindDevice(*c, address, o.timeoutMs);
  if (reply && reply->result == qv::kBindInUse && o.take) reply = bindTaking(*c, address, o.timeoutMs);
  if (!reply) return noAnswer(*c, "bind answer for device " + std::to_string(address), o.timeoutMs);
  if (!reply->bound()) {
    std::fprintf(stderr, "qvusb: bind refused: %s\n", qvusb::bindResultText(reply->result).c_str());
    return kBindRefused;
  }
  const int speed = qvusb::kernelSpeed(reply->speed);

  auto giveBack = [&](int status) {
    qvusb::unbindDevice(*c, address, o.timeoutMs);
    return status;
  };
  if (speed == 0) {
    std::fprintf(stderr, "qvusb: the server reports speed code %u, which vhci_hcd has no port for\n", reply->speed);
    return giveBack(kLocalSetup);
  }
  int pair[2];
  if (qvusb::vhciSocketPair(pair, &error) != 0) {
    std::fprintf(stderr, "qvusb: %s\n", error.c_str());
    return giveBack(kLocalSetup);
  }
  const int port = host.attach(pair[1], address, speed, &error);
  ::close(pair[1]);  // the kernel holds its own reference once attached
  if (port < 0) {
    ::close(pair[0]);
    std::fprintf(stderr, "qvusb: cannot attach to vhci_hcd: %s\n", error.c_str());
    return giveBack(kLocalSetup);
  }
  const qvusb::AttachNotes notes;
  qvusb::AttachNote note;
  note.pid = long(::getpid());
  note.selector = selector.text;
  note.server = c->describePeer();
  note.state = "attached";
  note.since = std::time(nullptr);
  note.port = port;
  note.devid = address;
  note.address = address;
  note.vendorId = seen.vendorId;
  note.productId = seen.productId;
  note.serial = reply->serial;
  note.nickname = seen.nickname;
  note.product = reply->product;
  notes.write(note);

  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&stopSignals, s);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  Attachment attachment(*c, address, reply->descriptors, pair[0], !o.noReadahead);
  attachment.start();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  std::printf("Attached device %u (%s, %s speed) from %s on vhci port %d; Ctrl-C detaches it\n", address,
              qvusb::printable(reply->product).c_str(), qvusb::speedName(reply->speed).c_str(),
              c->describePeer().c_str(), port);
  std::fflush(stdout);

  // SIGUSR1 is `qvusb detach` asking, which for a single device is the same as a stop.
  while (!stopSignal && attachment.end() == End::None) {
    attachment.watch();
    ::usleep(50 * 1000);
  }
  if (stopSignal) attachment.finish(End::Signal);

  // Detaching first makes the kernel fail what is still pending; then the threads can stop.
  const int detached = host.detach(port);
  attachment.stop();
  ::close(pair[0]);
  notes.remove(note);
  if (detached < 0 && detached != -EINVAL)
    std::fprintf(stderr, "qvusb: detaching vhci port %d: %s\n", port, std::strerror(-detached));

  const End end = attachment.end();
  if (end == End::Signal) {
    auto notice = qvusb::unbindDevice(*c, address, o.timeoutMs);
    std::printf("Detached vhci port %d%s\n", port,
                notice && *notice == qv::kUnbindNoticeUnbound ? " and unbound the device" : "");
    return kOk;
  }
  std::fprintf(stderr, "qvusb: %s: %s; detached vhci port %d\n", endWord(end), attachment.endText().c_str(), port);
  if (end == End::Unbound || end == End::Kicked) return kBindingLost;
  if (end == End::KernelClosed || end == End::KernelBroken) giveBack(0);
  return kNoAnswer;
}

}  // namespace attach
}  // namespace qvtool
