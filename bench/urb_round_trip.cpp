// urb_round_trip: the time one small URB takes to come back, through usbfs on a USB device: a
// GET_DESCRIPTOR(device) control transfer, and a TEST UNIT READY as Bulk-Only Transport sends it
// (the 31-byte command wrapper out, the 13-byte status wrapper in). Run on a device attached
// through vhci_hcd, every URB crosses the bridge of `qvusb attach` (or the kernel's own USB/IP);
// run on the local stick, it gives the floor.
//
//   urb_round_trip --device NAME [--rounds N] [--json]
//
// NAME is a sysfs name ("2-3", "3-1"). The storage interface is taken from its driver for the run
// (USBDEVFS_DISCONNECT_CLAIM) and given back at the end. Output: medians and quartiles in
// microseconds of each kind, one line (or one JSON object). Exit 0, 1 usage, 2 device error.

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Bot {
  unsigned interface = 0, out = 0, in = 0;
};

std::string firstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// The first Bulk-Only interface in the active configuration's descriptors.
bool findBot(const std::vector<uint8_t>& d, Bot* bot) {
  bool inBot = false;
  for (std::size_t at = 0; at + 2 <= d.size() && d[at] >= 2; at += d[at]) {
    if (d[at + 1] == 4 && at + 9 <= d.size()) {
      inBot = d[at + 5] == 8 && d[at + 6] == 6 && d[at + 7] == 0x50;
      if (inBot) bot->interface = d[at + 2];
    } else if (d[at + 1] == 5 && inBot && at + 7 <= d.size() && (d[at + 3] & 3) == 2) {
      (d[at + 2] & 0x80 ? bot->in : bot->out) = d[at + 2];
    }
    if (bot->in && bot->out) return true;
  }
  return false;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::size_t(p * double(v.size() - 1))];
}

int fail(const char* what) {
  std::fprintf(stderr, "urb_round_trip: %s: %s\n", what, std::strerror(errno));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  int rounds = 500;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--device" && i + 1 < argc) name = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--json") json = true;
    else name.clear(), i = argc;
  }
  if (name.empty() || rounds < 1) {
    std::fprintf(stderr, "usage: urb_round_trip --device NAME [--rounds N] [--json]\n");
    return 1;
  }
  const std::string sys = "/sys/bus/usb/devices/" + name;
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(firstLine(sys + "/busnum").c_str()),
                std::atoi(firstLine(sys + "/devnum").c_str()));
  const int fd = ::open(node, O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(node);
  std::vector<uint8_t> descriptors(65536);
  const ssize_t n = ::read(fd, descriptors.data(), descriptors.size());
  if (n < 18) return fail("reading the descriptors");
  descriptors.resize(std::size_t(n));
  descriptors.erase(descriptors.begin(), descriptors.begin() + 18);
  Bot bot;
  if (!findBot(descriptors, &bot)) {
    std::fprintf(stderr, "urb_round_trip: %s has no Bulk-Only interface\n", name.c_str());
    return 1;
  }
  usbdevfs_disconnect_claim claim{};
  claim.interface = bot.interface;
  claim.flags = USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
  std::strcpy(claim.driver, "usbfs");
  if (ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, &claim) != 0) return fail("USBDEVFS_DISCONNECT_CLAIM");

  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  std::vector<double> control, storage;
  uint8_t device[18];
  for (int r = 0; r < rounds; ++r) {
    usbdevfs_ctrltransfer c{0x80, 6, 0x0100, 0, sizeof device, 5000, device};
    const auto t0 = Clock::now();
    if (ioctl(fd, USBDEVFS_CONTROL, &c) != int(sizeof device)) return fail("GET_DESCRIPTOR");
    control.push_back(micros(Clock::now() - t0));

    uint8_t cbw[31] = {'U', 'S', 'B', 'C'};
    std::memcpy(cbw + 4, &r, 4);  // the tag; data length 0, flags 0, LUN 0, a 6-byte CDB of zeros
    cbw[14] = 6;
    uint8_t csw[13] = {};
    usbdevfs_bulktransfer out{bot.out, sizeof cbw, 5000, cbw}, in{bot.in, sizeof csw, 5000, csw};
    const auto t1 = Clock::now();
    if (ioctl(fd, USBDEVFS_BULK, &out) != int(sizeof cbw)) return fail("the command wrapper");
    if (ioctl(fd, USBDEVFS_BULK, &in) != int(sizeof csw)) return fail("the status wrapper");
    storage.push_back(micros(Clock::now() - t1));
    if (std::memcmp(csw, "USBS", 4) != 0 || std::memcmp(csw + 4, &r, 4) != 0) {
      std::fprintf(stderr, "urb_round_trip: status wrapper %d does not answer its command\n", r);
      return 2;
    }
  }
  unsigned interface = bot.interface;
  ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
  usbdevfs_ioctl connect{int(interface), USBDEVFS_CONNECT, nullptr};
  ioctl(fd, USBDEVFS_IOCTL, &connect);
  ::close(fd);

  const double c50 = percentile(control, 0.5), s50 = percentile(storage, 0.5);
  if (json)
    std::printf("{\"device\":\"%s\",\"rounds\":%d,\"get_descriptor_us\":%.1f,\"get_descriptor_q1_us\":%.1f,"
                "\"get_descriptor_q3_us\":%.1f,\"test_unit_ready_us\":%.1f,\"test_unit_ready_q1_us\":%.1f,"
                "\"test_unit_ready_q3_us\":%.1f}\n",
                name.c_str(), rounds, c50, percentile(control, 0.25), percentile(control, 0.75), s50,
                percentile(storage, 0.25), percentile(storage, 0.75));
  else
    std::printf("%s: GET_DESCRIPTOR %.1f us, TEST UNIT READY %.1f us (medians of %d)\n", name.c_str(), c50, s50,
                rounds);
  return 0;
}
