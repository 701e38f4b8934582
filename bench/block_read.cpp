// block_read: sequential O_DIRECT reads of a block device with a fixed command size, and the
// block layer's own count of the read requests that served them.
//
//   block_read --device /dev/sdX [--passes N] [--block-numbers] [--json]
//
// Each pass reads the device from offset 0 in 1 MiB preads into one buffer, up to its last MiB,
// which it leaves out: usb-storage marks its disks with the last-sector quirk, and sd splits a
// request that reaches the final 8 sectors into one command short of them and 8 one-sector
// commands (usbmon shows it), on every path alike. The buffer is a huge page (MAP_HUGETLB; the
// caller reserves pages through /proc/sys/vm/nr_hugepages), so it is physically contiguous and
// the request needs few segments: a host adapter that takes at most 32 segments per command
// (vhci_hcd) would otherwise split a buffer of scattered 4 KiB pages into commands whose size
// depends on how the pages happen to lie. Without a huge page the buffer is an aligned 2 MiB
// region with MADV_HUGEPAGE, and the output says "buffer":"fallback".
//
// The device's stat file (/sys/class/block/NAME/stat) is read before and after: its read request
// and sector counts give the size of the block layer's requests ("read_requests",
// "request_bytes"), which shows a split by the block layer; a split below it, in sd, shows only
// in the commands themselves (usbmon). Nothing else must read the device meanwhile.
//
// --block-numbers checks that every 512-byte block starts with its own number, little endian (the
// test appliance's stick image carries it), so a path that mixes up data cannot pass.
//
// Output is one line; with --json
//   {"device":D,"bytes":N,"seconds":S,"mbytes_per_s":R,"command_bytes":N,"buffer":"hugetlb"|"fallback",
//    "read_requests":N,"request_bytes":N}
// where MB is 10^6 bytes; request_bytes is the mean size of a read request (0 when none was
// counted). Exit status: 0 done, 1 usage, 2 an I/O error or a block that does not carry its number.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr std::size_t kCommand = 1 << 20;
constexpr std::size_t kHugePage = 2 << 20;
constexpr std::uint32_t kBlock = 512;
constexpr int kExitUsage = 1, kExitIo = 2;

const char kUsage[] = "usage: block_read --device /dev/sdX [--passes N] [--block-numbers] [--json]\n";

struct Options {
  std::string device;
  unsigned passes = 1;
  bool blockNumbers = false;
  bool json = false;
};

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "block_read: %s\n", message.c_str());
  return status;
}

// Read requests and sectors so far, fields 1 and 3 of the block layer's stat file.
struct ReadStat {
  bool known = false;
  unsigned long long requests = 0, sectors = 0;
};

ReadStat readStat(const std::string& device) {
  ReadStat s;
  const std::string name = device.substr(device.rfind('/') + 1);
  std::ifstream in("/sys/class/block/" + name + "/stat");
  unsigned long long merged = 0;
  if (in >> s.requests >> merged >> s.sectors) s.known = true;
  return s;
}

// The read buffer: a huge page when one is reserved, else aligned memory that may get one.
struct Buffer {
  void* base = MAP_FAILED;
  std::uint8_t* data = nullptr;
  std::size_t mapped = 0;
  bool huge = false;

  Buffer() {
    base = mmap(nullptr, kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE,
                -1, 0);
    if (base != MAP_FAILED) {
      mapped = kHugePage, huge = true;
      data = static_cast<std::uint8_t*>(base);
      return;
    }
    // Twice the size, so that a 2 MiB-aligned region lies inside it.
    base = mmap(nullptr, 2 * kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    mapped = 2 * kHugePage;
    auto at = (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    data = reinterpret_cast<std::uint8_t*>(at);
    madvise(data, kHugePage, MADV_HUGEPAGE);
    std::memset(data, 0, kCommand);
  }
  ~Buffer() {
    if (base != MAP_FAILED) munmap(base, mapped);
  }
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      o.json = true;
    } else if (arg == "--block-numbers") {
      o.blockNumbers = true;
    } else if (i + 1 < argc && arg == "--device") {
      o.device = argv[++i];
    } else if (i + 1 < argc && arg == "--passes") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(argv[++i], &end, 10);
      if (*end || n == 0 || n > 10000) return false;
      o.passes = unsigned(n);
    } else {
      return false;
    }
  }
  return !o.device.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return fail(kExitUsage, std::string("cannot read the arguments\n") + kUsage);
  const int fd = open(o.device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return fail(kExitIo, "cannot open " + o.device + ": " + std::strerror(errno));
  std::uint64_t size = 0;
  if (ioctl(fd, BLKGETSIZE64, &size) != 0) return fail(kExitIo, o.device + ": BLKGETSIZE64: " + std::strerror(errno));
  if (size < 2 * kCommand || size % kCommand)
    return fail(kExitUsage, o.device + " holds " + std::to_string(size) + " bytes, not a whole number of MiB above 1");
  const std::uint64_t end = size - kCommand;
  Buffer buffer;
  if (!buffer.data) return fail(kExitIo, std::string("cannot map the read buffer: ") + std::strerror(errno));
  if (!buffer.huge)
    std::fprintf(stderr,
                 "block_read: no huge page (reserve one in /proc/sys/vm/nr_hugepages); the 1 MiB buffer "
                 "may span scattered pages, and a command may be split\n");

  const ReadStat before = readStat(o.device);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  for (unsigned pass = 0; pass < o.passes; ++pass) {
    for (std::uint64_t offset = 0; offset < end; offset += kCommand) {
      const ssize_t n = pread(fd, buffer.data, kCommand, off_t(offset));
      if (n != ssize_t(kCommand))
        return fail(kExitIo, o.device + ": pread at " + std::to_string(offset) + ": " +
                                 (n < 0 ? std::strerror(errno) : "short read of " + std::to_string(n) + " bytes"));
      if (o.blockNumbers) {
        for (std::uint32_t i = 0; i < kCommand / kBlock; ++i) {
          const std::uint8_t* at = buffer.data + std::size_t(i) * kBlock;
          const auto expected = std::uint32_t(offset / kBlock) + i;
          if (std::uint32_t(at[0] | at[1] << 8 | at[2] << 16 | std::uint32_t(at[3]) << 24) != expected)
            return fail(kExitIo, o.device + ": block " + std::to_string(expected) + " does not carry its number");
        }
      }
      bytes += kCommand;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const ReadStat after = readStat(o.device);
  close(fd);

  const unsigned long long requests = before.known && after.known ? after.requests - before.requests : 0;
  const unsigned long long requestBytes =
      requests ? (after.sectors - before.sectors) * kBlock / requests : 0;  // stat sectors are 512 bytes
  const double rate = seconds > 0 ? double(bytes) / seconds / 1e6 : 0;
  const char* kind = buffer.huge ? "hugetlb" : "fallback";
  if (o.json)
    std::printf("{\"device\":\"%s\",\"bytes\":%llu,\"seconds\":%.6f,\"mbytes_per_s\":%.3f,\"command_bytes\":%zu,"
                "\"buffer\":\"%s\",\"read_requests\":%llu,\"request_bytes\":%llu}\n",
                o.device.c_str(), static_cast<unsigned long long>(bytes), seconds, rate, kCommand, kind, requests,
                requestBytes);
  else
    std::printf("block_read %s: %llu bytes in %.6f s, %.3f MB/s, %zu-byte preads (%s buffer), %llu read requests "
                "of %llu bytes on average\n",
                o.device.c_str(), static_cast<unsigned long long>(bytes), seconds, rate, kCommand, kind, requests,
                requestBytes);
  return std::fflush(stdout) == 0 ? 0 : kExitIo;
}
