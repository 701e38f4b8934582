// pipeline: how much of a loopback TCP connection's bandwidth, and how little more than its round
// trip, the server's transfer path costs.
//
// A client sends bulk IN requests over a real loopback TCP connection to the server's own
// connection threads; each request goes through the receive thread (and the dispatcher when
// others are waiting), the bulk request handler, the device's operation queue, a usbfs that
// finishes every URB the moment it is submitted, the reaper, and back out on the stream. Beside
// it, in the same iteration, the raw figure of a plain loopback TCP stream is measured: for the
// 1 MiB rows its bandwidth with the same chunk size, for the 64-byte row its round trip with the
// same frame sizes (an echo thread). The figure that counts is the ratio of the two (the machine
// is shared and noisy; absolute rates mean little): raw time / relay time, with the goals 0.9 for
// the 1 MiB rows at every depth and 0.5 (at most twice a raw round trip) for the 64-byte row.
//
// Rows: "small" splits each transfer into 16 KiB URBs (kernels up to 3.2), "large" sends it as one
// URB. `depth` requests are kept in flight. Replies go out uncompressed: the fake device's data
// are whatever the heap held, which LZ4 might shrink to nothing and so flatter the figure.
//
// The 64-byte row at depth 1 is one round trip after another: its `us_per_transfer` is the fixed
// cost of a transfer (thread hand-overs, allocations, wakeups), which the 1 MiB rows hide, and
// `raw_rtt_us` the raw round trip beside it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_pair.hpp"
#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/framing.hpp"
#include "net/tcp_transport.hpp"
#include "runtime/logging.hpp"
#include "runtime/memory.hpp"
#include "runtime/threads.hpp"
#include "sharing/binding.hpp"
#include "sharing/device_requests.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/device_engine.hpp"
#include "sharing/urb_relay.hpp"
#include "usb/device_list.hpp"
#include "usb/urb_limits.hpp"
#include "usb/usbfs.hpp"

namespace {

constexpr std::uint32_t kTransfer = 1 << 20;
constexpr int kTransfersPerIteration = 64;
constexpr std::uint32_t kAddress = 11;
// Transfers up to this size are measured as round trips, against raw TCP round trips.
constexpr std::uint32_t kRoundTripLimit = 4096;

// A device that has every URB's data ready at once: submit finishes it, poll wakes the reaper.
class InstantUsbfs : public qv::Usbfs {
 public:
  int open(const std::string&, int) override { return 100; }
  void close(int) override {}
  std::optional<std::string> nodePath(int) override { return std::nullopt; }
  int control(int, const qv::UsbControlRequest&, void*) override { return 0; }
  int submitUrb(int, usbdevfs_urb* urb) override {
    urb->status = 0;
    urb->actual_length = urb->buffer_length;
    {
      std::lock_guard<std::mutex> guard(lock_);
      finished_.push_back(urb);
    }
    ready_.notify_one();
    return 0;
  }
  int reapUrbNoDelay(int, usbdevfs_urb** urb) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_.empty()) return -EAGAIN;
    *urb = finished_.front();
    finished_.pop_front();
    return 0;
  }
  int discardUrb(int, usbdevfs_urb*) override { return -EINVAL; }
  // No mapped buffers: this device has its data ready at once, so the kernel's buffer costs that
  // mapping saves do not arise here, and the rows measure the thread path alone.
  void* mapBuffer(int, std::size_t, int* error) override {
    if (error) *error = -ENODEV;
    return nullptr;
  }
  void unmapBuffer(void*, std::size_t) override {}
  int reset(int) override { return 0; }
  int resetEndpoint(int, unsigned) override { return 0; }
  int clearHalt(int, unsigned) override { return 0; }
  int setConfiguration(int, int) override { return 0; }
  int setInterface(int, unsigned, unsigned) override { return 0; }
  int releaseInterface(int, unsigned) override { return 0; }
  int getDriver(int, unsigned, std::string*) override { return -ENODATA; }
  int disconnectDriver(int, unsigned) override { return -ENODATA; }
  int disconnectClaim(int, unsigned) override { return 0; }
  int claimPort(int, unsigned) override { return 0; }
  int releasePort(int, unsigned) override { return 0; }
  int allocStreams(int, unsigned streams, const std::vector<std::uint8_t>&) override { return int(streams); }
  int freeStreams(int, const std::vector<std::uint8_t>&) override { return 0; }
  int poll(int, short, int timeoutMs, short* revents) override {
    std::unique_lock<std::mutex> guard(lock_);
    ready_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !finished_.empty(); });
    if (revents) *revents = finished_.empty() ? 0 : POLLOUT;
    return finished_.empty() ? 0 : 1;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<usbdevfs_urb*> finished_;
};

bool readAll(int fd, void* buffer, std::size_t length) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (length) {
    const ssize_t n = recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= std::size_t(n);
  }
  return true;
}

bool writeAll(int fd, const void* buffer, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  while (length) {
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= std::size_t(n);
  }
  return true;
}


// The raw stream: `count` chunks of `size` bytes written by one thread and read by another.
double rawSeconds(int count, std::uint32_t size) {
  auto [reader, writer] = qvbench::loopbackPair();
  std::vector<std::uint8_t> out(size, 0x5a), in(size);
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&, w = writer] {
    for (int i = 0; i < count; ++i)
      if (!writeAll(w, out.data(), out.size())) return;
  });
  for (int i = 0; i < count; ++i)
    if (!readAll(reader, in.data(), in.size())) break;
  sender.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(reader);
  ::close(writer);
  return seconds;
}

// The raw round trip: `count` times a request of `requestSize` bytes to an echo thread that
// answers each with `replySize` bytes, one after the other, as the client does at depth 1.
double rawRoundTripSeconds(int count, std::size_t requestSize, std::size_t replySize) {
  auto [client, server] = qvbench::loopbackPair();
  std::thread echo([&, s = server] {
    std::vector<std::uint8_t> request(requestSize), reply(replySize, 0x5a);
    for (int i = 0; i < count; ++i)
      if (!readAll(s, request.data(), request.size()) || !writeAll(s, reply.data(), reply.size())) return;
  });
  std::vector<std::uint8_t> request(requestSize, 0x33), reply(replySize);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i)
    if (!writeAll(client, request.data(), request.size()) || !readAll(client, reply.data(), reply.size())) break;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  echo.join();
  ::close(client);
  ::close(server);
  return seconds;
}

// The server side: connection list, DeviceManager, handlers, one device on the instant usbfs
// with its three threads, and one connection (the client's) that holds it.
class Server {
 public:
  Server() {
    qv::setUsbfs(&usbfs_);
    qv::config().set("CompressionLimit", "-1");
    qv::config().set("PingInterval", "60");
    qv::createConnectionList();
    qv::startDeviceManager();
    qv::registerHandlers();
    qv::startCompletionWorker();

    auto record = std::make_unique<qv::DeviceRecord>();
    record->address = kAddress;
    record->state = qv::kDeviceAvailable;
    record->fd = qv::usbfs().open("/dev/bus/usb/001/002", O_RDWR);
    qv::deviceList().append(std::move(record));
    qv::addDeviceEngine(kAddress);
    qv::withEngine(kAddress, [](qv::DeviceEngine& e) {
      e.opThread = qv::startThread("op11", [] { qv::operationWorker(kAddress); });
      e.reaperThread = qv::startThread("rt11", [] { qv::reaperLoop(kAddress); });
      e.completionThread = qv::startThread("completion", [] { qv::completionWorker(kAddress); });
    });

    auto [client, server] = qvbench::loopbackPair();
    client_ = client;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    getpeername(server, reinterpret_cast<sockaddr*>(&peer), &length);
    qv::addConnection(qv::makeTcpTransport(server, false), peer);
    auto binding = std::make_unique<qv::Binding>();
    binding->bindingId = 1;
    binding->connectionId = qv::connectionIds().back();
    binding->deviceAddress = kAddress;
    qv::bindingList().append(std::move(binding));
  }
  ~Server() {
    ::shutdown(client_, SHUT_RDWR);
    qv::removeAllConnections("benchmark done");
    qv::stopDeviceManager();  // removes the device and stops its threads
    qv::stopCompletionWorker();
    ::close(client_);
    qv::setUsbfs(nullptr);
  }

  // `count` bulk IN transfers of `size` bytes with `depth` of them in flight; false on a failure.
  bool transfers(int count, std::uint32_t size, int depth) {
    qv::Message request(qv::MessageType::BulkTransfer, 13);
    request.setAddress(kAddress);
    qv::writeLe32(request.payload(), 0x81);
    request.payload()[4] = 0;
    qv::writeLe32(request.payload() + 5, USBDEVFS_URB_TYPE_BULK);
    qv::writeLe32(request.payload() + 9, size);
    std::uint8_t frame[qv::kPrefixLength + qv::kHeaderLength + 13];
    qv::encodePrefix(frame, {0, std::uint32_t(request.size())});
    std::memcpy(frame + qv::kPrefixLength, request.data(), request.size());

    reply_.resize(qv::kHeaderLength + 4 + size);
    int sent = 0;
    for (; sent < depth && sent < count; ++sent)
      if (!writeAll(client_, frame, sizeof frame)) return false;
    for (int received = 0; received < count; ++received) {
      std::uint8_t prefix[qv::kPrefixLength];
      if (!readAll(client_, prefix, sizeof prefix)) return false;
      const qv::FramePrefix p = qv::decodePrefix(prefix);
      if (p.compressedLength || p.messageLength > reply_.size()) return false;
      if (!readAll(client_, reply_.data(), p.messageLength)) return false;
      if (reply_[0] != qv::wire(qv::MessageType::BulkReply)) {
        --received;  // a ping or a notice
        continue;
      }
      if (qv::readLe32(reply_.data() + 33) != size) return false;
      if (sent < count) {
        if (!writeAll(client_, frame, sizeof frame)) return false;
        ++sent;
      }
    }
    return true;
  }

 private:
  InstantUsbfs usbfs_;
  int client_ = -1;
  std::vector<std::uint8_t> reply_;
};

void pipeline(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const int depth = int(state.range(1));
  const auto size = std::uint32_t(state.range(2));
  if (large)
    qv::setUrbLimits("6.1.0");
  else
    qv::resetUrbLimits();
  Server server;
  double rawTotal = 0, relayTotal = 0;
  // A small transfer's row compares round trips: the request's and the reply's frames.
  const bool roundTrip = size <= kRoundTripLimit;
  const std::size_t requestFrame = qv::kPrefixLength + qv::kHeaderLength + 13;
  const std::size_t replyFrame = qv::kPrefixLength + qv::kHeaderLength + 4 + size;
  for (auto _ : state) {
    rawTotal += roundTrip ? rawRoundTripSeconds(kTransfersPerIteration, requestFrame, replyFrame)
                          : rawSeconds(kTransfersPerIteration, size);
    const auto start = std::chrono::steady_clock::now();
    if (!server.transfers(kTransfersPerIteration, size, depth)) {
      state.SkipWithError("a transfer failed");
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    relayTotal += seconds;
    state.SetIterationTime(seconds);
  }
  const double transfers = double(state.iterations()) * kTransfersPerIteration;
  const double bytes = transfers * size;
  state.SetBytesProcessed(std::int64_t(bytes));
  state.counters["raw_MBps"] = rawTotal > 0 ? bytes / rawTotal / 1e6 : 0;
  state.counters["relay_MBps"] = relayTotal > 0 ? bytes / relayTotal / 1e6 : 0;
  state.counters["ratio"] = rawTotal > 0 && relayTotal > 0 ? rawTotal / relayTotal : 0;
  state.counters["us_per_transfer"] = transfers > 0 ? relayTotal / transfers * 1e6 : 0;
  if (roundTrip) state.counters["raw_rtt_us"] = transfers > 0 ? rawTotal / transfers * 1e6 : 0;
  state.SetLabel(large ? "large URBs" : "small URBs");
  qv::resetUrbLimits();
}

BENCHMARK(pipeline)
    ->ArgNames({"large", "depth", "bytes"})
    ->Args({0, 1, kTransfer})
    ->Args({0, 2, kTransfer})
    ->Args({0, 4, kTransfer})
    ->Args({1, 1, kTransfer})
    ->Args({1, 4, kTransfer})
    ->Args({1, 1, 64})
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // The server's log goes nowhere: connections and devices come and go in every row.
  FILE* sink = fopen("/dev/null", "w");
  if (sink) qv::setLogStream(sink, false);
  qv::tuneAllocator();  // as the server does at start-up
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
