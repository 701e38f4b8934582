// urb_latency: the time one small URB takes to go to a USB mass storage device and back, on
// one of two paths: straight through usbfs ioctls on a device node (a local device, or one that
// vhci_hcd shows for a remote one), or through a qvusbd server with the client library.
//
//   urb_latency --usbfs NAME|/dev/bus/usb/BBB/DDD [--iterations N] [--json]
//   urb_latency --server HOST[:PORT] --device ADDRESS [--iterations N] [--json]
//
// Each iteration times three things, one after the other, so that noise hits them alike:
//   get_descriptor   a control GET_DESCRIPTOR of the device descriptor (18 bytes in);
//   test_unit_ready  a TEST UNIT READY: the 31-byte command wrapper out, then the 13-byte status in;
//   bulk_in_18       the data phase of a REQUEST SENSE of 18 bytes alone (wrapper before and status
//                    after the clock): a bulk IN round trip of the control transfer's size.
// Every status wrapper must carry its tag and, for TEST UNIT READY, a pass. The first iterations
// (an eighth, at least 4) warm the path up and are not counted. Before them, TEST UNIT READY is
// asked until it passes, with a REQUEST SENSE after each failure (a reset or a bind leaves a unit
// attention).
//
// usbfs: the mass storage interface is taken from its kernel driver (USBDEVFS_DISCONNECT_CLAIM)
// and given back at the end, so the device's disk goes away and returns. Server: the device is
// bound, then unbound at the end.
//
// Output is one line; with --json
//   {"path":"usbfs"|"server","iterations":N,
//    "get_descriptor":{"median_us":X,"min_us":X,"max_us":X}, "test_unit_ready":{...}, "bulk_in_18":{...}}
// Exit status: 0 done, 1 usage, 2 no device, no server or a refused bind, 3 a transfer that failed.

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_failure.hpp"
#include "bulk_only.hpp"
#include "claimed_stick.hpp"
#include "cli_text.hpp"
#include "client.hpp"
#include "device_use.hpp"
#include "transfer_text.hpp"

namespace {

constexpr int kExitUsage = 1, kExitSetup = 2, kExitTransfer = 3;
constexpr unsigned kTimeoutMs = 5000;
constexpr uint8_t kSenseLength = 18;

const char kUsage[] =
    "usage: urb_latency --usbfs NAME|/dev/bus/usb/BBB/DDD [--iterations N] [--json]\n"
    "       urb_latency --server HOST[:PORT] --device ADDRESS [--iterations N] [--json]\n";

using qvbench::Failure;
using qvbench::fail;

// One way to the device: a control IN transfer and bulk transfers, each returning the byte count
// or a negative errno.
class Path {
 public:
  virtual ~Path() = default;
  virtual const char* name() const = 0;
  virtual qvusb::BulkOnlyEndpoints endpoints() const = 0;
  virtual int controlIn(const qvusb::ControlSetup& setup, uint8_t* data) = 0;
  virtual int bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) = 0;
  virtual int bulkIn(uint8_t endpoint, uint8_t* data, uint32_t length) = 0;
};

// ---- usbfs

class UsbfsPath : public Path {
 public:
  explicit UsbfsPath(const std::string& device) {
    std::string error;
    stick_ = qvbench::ClaimedStick::open(device, &error);
    if (!stick_) fail(kExitSetup, error);
    fd_ = stick_->fd();
    endpoints_ = stick_->endpoints();
  }

  const char* name() const override { return "usbfs"; }
  qvusb::BulkOnlyEndpoints endpoints() const override { return endpoints_; }
  int controlIn(const qvusb::ControlSetup& s, uint8_t* data) override {
    usbdevfs_ctrltransfer t{s.requestType, s.request, s.value, s.index, s.length, kTimeoutMs, data};
    const int n = ioctl(fd_, USBDEVFS_CONTROL, &t);
    return n < 0 ? -errno : n;
  }
  int bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) override {
    usbdevfs_bulktransfer t{endpoint, unsigned(data.size()), kTimeoutMs, const_cast<uint8_t*>(data.data())};
    const int n = ioctl(fd_, USBDEVFS_BULK, &t);
    return n < 0 ? -errno : n;
  }
  int bulkIn(uint8_t endpoint, uint8_t* data, uint32_t length) override {
    usbdevfs_bulktransfer t{endpoint, length, kTimeoutMs, data};
    const int n = ioctl(fd_, USBDEVFS_BULK, &t);
    return n < 0 ? -errno : n;
  }

 private:
  std::unique_ptr<qvbench::ClaimedStick> stick_;  // claimed for the object's life
  int fd_ = -1;
  qvusb::BulkOnlyEndpoints endpoints_;
};

// ---- qvusbd through the client library

class ServerPath : public Path {
 public:
  ServerPath(const std::string& server, uint32_t address) : address_(address) {
    auto target = qvusb::parseTarget(server);
    if (!target) fail(kExitUsage, "cannot read the server address " + server);
    std::string error;
    c_ = qvusb::Connection::connect(target->host, target->port ? target->port : 7575, nullptr, &error);
    if (!c_) fail(kExitSetup, error);
    c_->setAutoLiveness(true);
    qvusb::Hello hello;
    hello.clientName = "urb_latency";
    if (!c_->hello(hello)) fail(kExitSetup, "no server information from " + c_->describePeer());
    auto bound = qvusb::bindDevice(*c_, address, int(kTimeoutMs));
    if (!bound) fail(kExitSetup, "no bind answer for device " + std::to_string(address));
    if (!bound->bound()) fail(kExitSetup, "bind refused: " + qvusb::bindResultText(bound->result));
    auto found = qvusb::bulkOnlyEndpoints(qvusb::endpointsOf(bound->descriptors));
    if (!found) fail(kExitSetup, "device " + std::to_string(address) + " has no Bulk-Only interface");
    endpoints_ = *found;
  }
  ~ServerPath() override { qvusb::unbindDevice(*c_, address_, int(kTimeoutMs)); }

  const char* name() const override { return "server"; }
  qvusb::BulkOnlyEndpoints endpoints() const override { return endpoints_; }
  int controlIn(const qvusb::ControlSetup& s, uint8_t* data) override {
    return finish(qvusb::transfer(*c_, qvusb::controlRequest(address_, s), int(kTimeoutMs)), data, s.length);
  }
  int bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) override {
    return finish(qvusb::transfer(*c_, qvusb::bulkRequest(address_, endpoint, data, 0), int(kTimeoutMs)), nullptr, 0);
  }
  int bulkIn(uint8_t endpoint, uint8_t* data, uint32_t length) override {
    return finish(qvusb::transfer(*c_, qvusb::bulkRequest(address_, endpoint, {}, length), int(kTimeoutMs)), data,
                  length);
  }

 private:
  static int finish(const std::optional<qvusb::TransferResult>& r, uint8_t* data, uint32_t room) {
    if (!r) return -ETIMEDOUT;
    if (r->status < 0) return r->status;
    if (data) std::copy_n(r->data.begin(), std::min<std::size_t>(r->data.size(), room), data);
    return int(r->actual);
  }

  std::unique_ptr<qvusb::Connection> c_;
  uint32_t address_;
  qvusb::BulkOnlyEndpoints endpoints_;
};

// ---- the measurement

using Clock = std::chrono::steady_clock;

class Commands {
 public:
  explicit Commands(Path& p) : p_(p), e_(p.endpoints()) {}

  void sendWrapper(const std::vector<uint8_t>& cdb, uint32_t inLength) {
    const int n = p_.bulkOut(e_.out, qvusb::commandBlockWrapper(++tag_, inLength, inLength > 0, cdb));
    if (n != int(qvusb::kCommandWrapperLength)) fail(kExitTransfer, "command wrapper out: " + result(n));
  }
  // The CSW's status byte; fails on a transfer error or a wrapper with a wrong tag.
  uint8_t status() {
    uint8_t csw[qvusb::kStatusWrapperLength];
    const int n = p_.bulkIn(e_.in, csw, sizeof csw);
    if (n < 0) fail(kExitTransfer, "status wrapper in: " + result(n));
    auto s = qvusb::parseCommandStatus({csw, std::size_t(n)});
    if (!s || s->tag != tag_) fail(kExitTransfer, "status wrapper in: not the wrapper of tag " + std::to_string(tag_));
    return s->status;
  }
  void data(uint32_t length) {
    uint8_t buffer[256];
    const int n = p_.bulkIn(e_.in, buffer, length);
    if (n < 0) fail(kExitTransfer, "data in: " + result(n));
  }
  static std::string result(int n) { return n < 0 ? std::strerror(-n) : std::to_string(n) + " bytes"; }

 private:
  Path& p_;
  qvusb::BulkOnlyEndpoints e_;
  uint32_t tag_ = 0;
};

const std::vector<uint8_t> kTestUnitReady(6, 0);
const std::vector<uint8_t> kRequestSense{0x03, 0, 0, 0, kSenseLength, 0};

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

double microseconds(Clock::time_point from) {
  return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
}

struct Figures {
  std::vector<double> descriptor, ready, bulk;
};

Figures measure(Path& path, unsigned iterations) {
  Commands c(path);
  bool ready = false;
  for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
    c.sendWrapper(kTestUnitReady, 0);
    ready = c.status() == 0;
    if (!ready) {
      c.sendWrapper(kRequestSense, kSenseLength);
      c.data(kSenseLength);
      c.status();
    }
  }
  if (!ready) fail(kExitTransfer, "TEST UNIT READY does not pass");

  const qvusb::ControlSetup getDescriptor{USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0,
                                          USB_DT_DEVICE_SIZE};
  const unsigned warmUp = std::max(4u, iterations / 8);
  Figures f;
  for (unsigned i = 0; i < warmUp + iterations; ++i) {
    const bool counted = i >= warmUp;
    uint8_t descriptor[USB_DT_DEVICE_SIZE];
    auto t = Clock::now();
    const int n = path.controlIn(getDescriptor, descriptor);
    if (n != USB_DT_DEVICE_SIZE || descriptor[1] != USB_DT_DEVICE)
      fail(kExitTransfer, "GET_DESCRIPTOR: " + Commands::result(n));
    if (counted) f.descriptor.push_back(microseconds(t));

    t = Clock::now();
    c.sendWrapper(kTestUnitReady, 0);
    if (c.status() != 0) fail(kExitTransfer, "TEST UNIT READY failed");
    if (counted) f.ready.push_back(microseconds(t));

    c.sendWrapper(kRequestSense, kSenseLength);
    t = Clock::now();
    c.data(kSenseLength);
    if (counted) f.bulk.push_back(microseconds(t));
    c.status();
  }
  return f;
}

std::string json(const char* name, const Spread& s) {
  char text[160];
  std::snprintf(text, sizeof text, "\"%s\":{\"median_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f}", name, s.median,
                s.min, s.max);
  return text;
}

int run(int argc, char** argv) {
  std::string usbfs, server;
  uint32_t address = 0;
  unsigned iterations = 200;
  bool asJson = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      asJson = true;
      continue;
    }
    if (i + 1 >= argc) fail(kExitUsage, arg + " needs a value\n" + kUsage);
    const std::string value = argv[++i];
    if (arg == "--usbfs") {
      usbfs = value;
    } else if (arg == "--server") {
      server = value;
    } else if (arg == "--device" || arg == "--iterations") {
      auto n = qvusb::parseNumber(value, arg == "--device" ? 0xffffffffu : 100000u);
      if (!n || !*n) fail(kExitUsage, "cannot read " + arg + " " + value + "\n" + kUsage);
      (arg == "--device" ? address : iterations) = *n;
    } else {
      fail(kExitUsage, "unknown argument " + arg + "\n" + kUsage);
    }
  }
  if (usbfs.empty() == server.empty() || (!server.empty() && !address))
    fail(kExitUsage, std::string("one of --usbfs and --server (with --device) is needed\n") + kUsage);

  std::unique_ptr<Path> path;
  if (!usbfs.empty())
    path = std::make_unique<UsbfsPath>(usbfs);
  else
    path = std::make_unique<ServerPath>(server, address);
  const Figures f = measure(*path, iterations);
  const Spread d = spread(f.descriptor), r = spread(f.ready), b = spread(f.bulk);
  if (asJson)
    std::printf("{\"path\":\"%s\",\"iterations\":%u,%s,%s,%s}\n", path->name(), iterations,
                json("get_descriptor", d).c_str(), json("test_unit_ready", r).c_str(), json("bulk_in_18", b).c_str());
  else
    std::printf("urb_latency (%s), medians of %u: GET_DESCRIPTOR %.1f us, TEST UNIT READY %.1f us, "
                "18-byte bulk IN %.1f us\n",
                path->name(), iterations, d.median, r.median, b.median);
  return std::fflush(stdout) == 0 ? 0 : kExitTransfer;
}

}  // namespace

int main(int argc, char** argv) {
  return qvbench::runReporting("urb_latency", [&] { return run(argc, argv); });
}
