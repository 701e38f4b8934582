// trivial_relay: the ceiling of a user-space relay on this machine. It reads a USB mass storage
// device through usbfs with 1 MiB READ(10) commands, as usb_baseline does, and writes each block
// into a loopback TCP socket that a second thread reads to the end; nothing else. A relay that
// also carries requests, framing and a client cannot beat it on the same device and machine.
//
//   trivial_relay --device NAME|/dev/bus/usb/BBB/DDD --bytes N [--no-mmap] [--json]
//
// One command at a time: the wrapper out (USBDEVFS_BULK), the 1 MiB data phase as one URB
// (submitted, then reaped), the status in, then the block into the socket. The data buffer is
// mapped from the usbfs node where the kernel allows (--no-mmap: a heap buffer), so the kernel
// neither allocates nor copies it per command. N (a whole number of MiB) may exceed the medium:
// the reads wrap to block 0. The sink checks that every 512-byte block starts with its own number
// (the test appliance's stick image carries it). The clock runs from the first command to the
// last byte the sink received.
//
// Output is one line; with --json
//   {"bytes":N,"seconds":S,"mbytes_per_s":R,"buffers":"mmap"|"heap"}
// where MB is 10^6 bytes. Exit status: 0 done, 1 usage, 2 no device, 3 a command or the socket failed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_failure.hpp"
#include "claimed_stick.hpp"
#include "loopback_pair.hpp"
#include "bulk_only.hpp"
#include "device_use.hpp"

namespace {

constexpr int kExitUsage = 1, kExitSetup = 2, kExitTransfer = 3;
constexpr unsigned kTimeoutMs = 5000;
constexpr uint32_t kCommand = 1 << 20, kBlock = 512, kPerCommand = kCommand / kBlock;

const char kUsage[] = "usage: trivial_relay --device NAME|/dev/bus/usb/BBB/DDD --bytes N [--no-mmap] [--json]\n";

using qvbench::Failure;
using qvbench::fail;

// The device, its Bulk-Only interface claimed from usb-storage until the end.
class Stick {
 public:
  explicit Stick(const std::string& device) {
    std::string error;
    stick_ = qvbench::ClaimedStick::open(device, &error);
    if (!stick_) fail(kExitSetup, error);
    fd_ = stick_->fd();
    e_ = stick_->endpoints();
  }
  Stick(const Stick&) = delete;
  Stick& operator=(const Stick&) = delete;

  int fd() const { return fd_; }

  void wrapper(const std::vector<uint8_t>& cdb, uint32_t inLength) {
    auto w = qvusb::commandBlockWrapper(++tag_, inLength, inLength > 0, cdb);
    usbdevfs_bulktransfer t{e_.out, unsigned(w.size()), kTimeoutMs, w.data()};
    if (ioctl(fd_, USBDEVFS_BULK, &t) != int(w.size()))
      fail(kExitTransfer, "command wrapper out: " + std::string(std::strerror(errno)));
  }
  uint8_t status() {
    uint8_t csw[qvusb::kStatusWrapperLength];
    usbdevfs_bulktransfer t{e_.in, sizeof csw, kTimeoutMs, csw};
    const int n = ioctl(fd_, USBDEVFS_BULK, &t);
    if (n < 0) fail(kExitTransfer, "status wrapper in: " + std::string(std::strerror(errno)));
    auto s = qvusb::parseCommandStatus({csw, std::size_t(n)});
    if (!s || s->tag != tag_) fail(kExitTransfer, "status wrapper in: not the wrapper of tag " + std::to_string(tag_));
    return s->status;
  }
  // A data phase in one URB on `buffer`: the bytes that came.
  int dataIn(uint8_t* buffer, uint32_t length) {
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = e_.in;
    urb.buffer = buffer;
    urb.buffer_length = int(length);
    if (ioctl(fd_, USBDEVFS_SUBMITURB, &urb) != 0) fail(kExitTransfer, "USBDEVFS_SUBMITURB: " + errnoText());
    void* reaped = nullptr;
    while (ioctl(fd_, USBDEVFS_REAPURB, &reaped) != 0)
      if (errno != EINTR) fail(kExitTransfer, "USBDEVFS_REAPURB: " + errnoText());
    if (reaped != &urb) fail(kExitTransfer, "USBDEVFS_REAPURB gave back another URB");
    if (urb.status != 0) fail(kExitTransfer, "data phase: " + std::string(std::strerror(-urb.status)));
    return urb.actual_length;
  }

 private:
  static std::string errnoText() { return std::strerror(errno); }

  std::unique_ptr<qvbench::ClaimedStick> stick_;  // claimed for the object's life
  int fd_ = -1;
  qvusb::BulkOnlyEndpoints e_;
  uint32_t tag_ = 0;
};


// The reading end: whole commands' blocks, each checked for its number. Sets `problem` and stops
// at the first wrong block or a closed socket.
void sink(int fd, uint64_t commands, uint32_t blocks, std::string& problem) {
  std::vector<uint8_t> block(kCommand);
  uint32_t lba = 0;
  for (uint64_t c = 0; c < commands; ++c) {
    for (std::size_t got = 0; got < kCommand;) {
      const ssize_t n = recv(fd, block.data() + got, kCommand - got, 0);
      if (n <= 0) {
        problem = "the sink's socket closed early";
        return;
      }
      got += std::size_t(n);
    }
    if (lba + kPerCommand > blocks) lba = 0;
    for (uint32_t i = 0; i < kPerCommand; ++i) {
      const uint8_t* at = block.data() + std::size_t(i) * kBlock;
      if (uint32_t(at[0] | at[1] << 8 | at[2] << 16 | uint32_t(at[3]) << 24) != lba + i) {
        problem = "block " + std::to_string(lba + i) + " does not carry its number";
        return;
      }
    }
    lba += kPerCommand;
  }
}

struct Buffer {
  uint8_t* data = nullptr;
  bool mapped = false;
  std::unique_ptr<uint8_t[]> heap;

  Buffer(int fd, bool tryMmap) {
    if (tryMmap) {
      void* p = mmap(nullptr, kCommand, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) {
        data = static_cast<uint8_t*>(p), mapped = true;
        return;
      }
    }
    heap = std::make_unique<uint8_t[]>(kCommand);
    data = heap.get();
  }
  ~Buffer() {
    if (mapped) munmap(data, kCommand);
  }
};

int run(int argc, char** argv) {
  std::string device;
  uint64_t bytes = 0;
  bool tryMmap = true, asJson = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      asJson = true;
    } else if (arg == "--no-mmap") {
      tryMmap = false;
    } else if (i + 1 < argc && arg == "--device") {
      device = argv[++i];
    } else if (i + 1 < argc && arg == "--bytes") {
      char* end = nullptr;
      bytes = std::strtoull(argv[++i], &end, 10);
      if (*end || bytes == 0 || bytes % kCommand) fail(kExitUsage, "--bytes: a whole number of MiB\n" + std::string(kUsage));
    } else {
      fail(kExitUsage, "cannot read the arguments\n" + std::string(kUsage));
    }
  }
  if (device.empty() || !bytes) fail(kExitUsage, "--device and --bytes are required\n" + std::string(kUsage));

  Stick stick(device);
  bool ready = false;
  for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
    stick.wrapper(qvusb::testUnitReadyCommand(), 0);
    ready = stick.status() == 0;
    if (!ready) {
      uint8_t sense[18];
      stick.wrapper({0x03, 0, 0, 0, sizeof sense, 0}, sizeof sense);
      stick.dataIn(sense, sizeof sense);
      stick.status();
    }
  }
  if (!ready) fail(kExitTransfer, "TEST UNIT READY does not pass");
  Buffer buffer(stick.fd(), tryMmap);
  stick.wrapper(qvusb::readCapacityCommand(), 8);
  if (stick.dataIn(buffer.data, 8) != 8 || stick.status() != 0) fail(kExitTransfer, "READ CAPACITY(10) failed");
  const uint8_t* d = buffer.data;
  const uint32_t blocks = (uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]) + 1;
  if (blocks < kPerCommand) fail(kExitUsage, "the medium holds less than one command's blocks");

  auto [writer, reader] = qvbench::loopbackPair();
  if (writer < 0) fail(kExitSetup, std::string("cannot make a loopback TCP pair: ") + std::strerror(errno));
  const uint64_t commands = bytes / kCommand;
  std::string problem;
  const auto start = std::chrono::steady_clock::now();
  std::thread receiving([&, fd = reader] { sink(fd, commands, blocks, problem); });
  uint32_t lba = 0;
  std::string failure;
  for (uint64_t c = 0; c < commands && failure.empty(); ++c) {
    if (lba + kPerCommand > blocks) lba = 0;
    try {
      stick.wrapper(qvusb::read10Command(lba, uint16_t(kPerCommand)), kCommand);
      const int n = stick.dataIn(buffer.data, kCommand);
      if (stick.status() != 0 || n != int(kCommand)) fail(kExitTransfer, "READ(10) at block " + std::to_string(lba));
    } catch (const Failure& f) {
      failure = f.message;
      break;
    }
    for (uint32_t sent = 0; sent < kCommand;) {
      const ssize_t n = send(writer, buffer.data + sent, kCommand - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        failure = "send: " + std::string(std::strerror(errno));
        break;
      }
      sent += uint32_t(n);
    }
    lba += kPerCommand;
  }
  shutdown(writer, SHUT_WR);
  receiving.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(writer);
  close(reader);
  if (!failure.empty()) fail(kExitTransfer, failure);
  if (!problem.empty()) fail(kExitTransfer, problem);

  const double rate = seconds > 0 ? double(bytes) / seconds / 1e6 : 0;
  const char* kind = buffer.mapped ? "mmap" : "heap";
  if (asJson)
    std::printf("{\"bytes\":%llu,\"seconds\":%.6f,\"mbytes_per_s\":%.3f,\"buffers\":\"%s\"}\n",
                static_cast<unsigned long long>(bytes), seconds, rate, kind);
  else
    std::printf("trivial_relay %s: %llu bytes in %.6f s, %.3f MB/s, 1 MiB READ(10) into loopback TCP (%s buffer)\n",
                device.c_str(), static_cast<unsigned long long>(bytes), seconds, rate, kind);
  return std::fflush(stdout) == 0 ? 0 : kExitTransfer;
}

}  // namespace

int main(int argc, char** argv) {
  return qvbench::runReporting("trivial_relay", [&] { return run(argc, argv); });
}
