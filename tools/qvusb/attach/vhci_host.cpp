/*
 * Reads the port tables that vhci_hcd publishes in sysfs, picks a free port and hands the kernel a
 * socket by writing one line to a control file. Attaching looks at the status files afresh in each
 * round, because a port seen free can be gone by the time the line is written. Inside, failures
 * travel as negative errno values, and the text for the user is added where the path or the line
 * written is known. The object holds nothing but the sysfs root, so its answers come from the
 * kernel's present state and not from a cache.
 */
#include "vhci_host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace qvusb {
namespace {

constexpr const char* kPlatform = "/devices/platform";
// parseVhciStatus() reads the columns by position, so both the order and the number of these words
// matter.
constexpr const char* kStatusHeader[] = {"hub", "port", "sta", "spd", "dev", "sockfd", "local_busid"};
constexpr int kAttachRounds = 5;

// The whole file, or -errno.
int readFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  out->clear();
  char buffer[4096];
  // Reads up to end of file instead of asking for the size first: sysfs reports a nominal size for
  // an attribute, not the length of its text.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return -e;
    }
    if (n == 0) break;
    out->append(buffer, std::size_t(n));
  }
  ::close(fd);
  return 0;
}

// One write of the whole text, as sysfs attributes want; 0 or -errno.
int writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  int e = n < 0 ? errno : 0;
  ::close(fd);
  // A short write is an error and is not continued: sysfs would take the remainder as a new
  // command of its own.
  if (n >= 0 && std::size_t(n) != text.size()) return -EIO;
  return -e;
}

// Ten characters are enough for 4294967295, the largest value in decimal. strtoul() by itself
// would take a sign and wrap "-1" round to a huge number, hence the look at the first character.
// "0004" in base 10 gives 4, "00010002" in base 16 gives 65538. *value is written on success only.
bool readUnsigned(const std::string& text, int base, uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, base);
  if (errno || *end || v > 0xffffffffUL || text[0] == '-' || text[0] == '+') return false;
  *value = uint32_t(v);
  return true;
}

}  // namespace

std::optional<std::vector<VhciPort>> parseVhciStatus(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  {
    std::istringstream header(line);
    std::string word;
    for (const char* expected : kStatusHeader)
      if (!(header >> word) || word != expected) return std::nullopt;
    // An eighth column means another layout, even when the first seven fit.
    if (header >> word) return std::nullopt;
  }
  // One bad line discards the whole result. A header with no lines after it is valid and gives an
  // empty vector, not nullopt.
  std::vector<VhciPort> ports;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string hub, port, state, speed, devid, sockfd, busid, extra;
    if (!(fields >> hub >> port >> state >> speed >> devid >> sockfd >> busid) || (fields >> extra))
      return std::nullopt;
    VhciPort p;
    if (hub != "hs" && hub != "ss") return std::nullopt;
    p.superSpeedHub = hub == "ss";
    uint32_t n = 0, s = 0, sp = 0, d = 0;
    if (!readUnsigned(port, 10, &n) || !readUnsigned(state, 10, &s) || !readUnsigned(speed, 10, &sp) ||
        !readUnsigned(devid, 16, &d) || n > 0xffff)
      return std::nullopt;
    p.port = int(n);
    p.state = int(s);
    p.speed = int(sp);
    p.devid = d;
    p.busid = busid;
    ports.push_back(p);
  }
  return ports;
}

// Adding one to the code would not do: 0, 1 and 2 become 1, 2 and 3, but 3 becomes 5.
int kernelSpeed(uint8_t serverSpeed) {
  switch (serverSpeed) {
    case 0: return kKernelSpeedLow;
    case 1: return kKernelSpeedFull;
    case 2: return kKernelSpeedHigh;
    case 3: return kKernelSpeedSuper;
    default: return 0;
  }
}

VhciHost::VhciHost(std::string sysRoot) : root_(std::move(sysRoot)) {}

std::string VhciHost::controlFile(const std::string& name) const {
  return root_ + kPlatform + "/vhci_hcd.0/" + name;
}

// Tests existence only; missing write permission shows up when attach() or detach() opens the
// file.
bool VhciHost::present() const { return ::access(controlFile("attach").c_str(), F_OK) == 0; }

std::optional<std::vector<VhciPort>> VhciHost::ports(std::string* error) const {
  // status for controller 0, status.N for each further vhci_hcd.N.
  int controllers = 0;
  // A directory that cannot be opened leaves the count at 0 and ends in the same error as one
  // without controllers. The count also decides the file names below: two entries mean status and
  // status.1.
  if (DIR* dir = ::opendir((root_ + kPlatform).c_str())) {
    while (dirent* e = ::readdir(dir))
      if (std::strncmp(e->d_name, "vhci_hcd.", 9) == 0) ++controllers;
    ::closedir(dir);
  }
  if (controllers == 0) {
    *error = "no vhci_hcd controller in " + root_ + kPlatform;
    return std::nullopt;
  }
  std::vector<VhciPort> all;
  for (int i = 0; i < controllers; ++i) {
    const std::string path = controlFile(i == 0 ? "status" : "status." + std::to_string(i));
    std::string text;
    // One unreadable file fails the call, so a caller does not mistake a partial list for the
    // whole.
    if (int rc = readFile(path, &text); rc < 0) {
      *error = "cannot read " + path + ": " + std::strerror(-rc);
      return std::nullopt;
    }
    auto ports = parseVhciStatus(text);
    if (!ports) {
      *error = path + " is not in the layout this client knows";
      return std::nullopt;
    }
    all.insert(all.end(), ports->begin(), ports->end());
  }
  return all;
}

int vhciSocketPair(int pair[2], std::string* error) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    // Kept before the message is built, as building a string may change errno.
    const int e = errno;
    *error = std::string("cannot make a socket pair: ") + std::strerror(e);
    return -e;
  }
  // The forced sizes pass net.core.{w,r}mem_max (attach runs as root); where that is refused, the
  // plain ones get what those limits allow, which only costs speed.
  const int size = kVhciSocketBuffer;
  for (int i = 0; i < 2; ++i) {
    if (::setsockopt(pair[i], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(pair[i], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::setsockopt(pair[i], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(pair[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return 0;
}

int VhciHost::attach(int sockfd, uint32_t devid, int speed, std::string* error) const {
  const bool superSpeed = speed >= kKernelSpeedSuper;
  // Stays -ENOSPC until a write has been tried, which is how the end of the function tells "no
  // free port" from "lost each race".
  int last = -ENOSPC;
  for (int round = 0; round < kAttachRounds; ++round) {
    auto ports = this->ports(error);
    if (!ports) return -ENOENT;
    bool tried = false;
    for (const VhciPort& p : *ports) {
      if (p.state != kVhciPortFree || p.superSpeedHub != superSpeed) continue;
      tried = true;
      // Port 8, socket 5, devid 65538 and speed 5 give "8 5 65538 5". The devid is decimal here,
      // though the status files show it in hex.
      const std::string line = std::to_string(p.port) + " " + std::to_string(sockfd) + " " + std::to_string(devid) +
                               " " + std::to_string(speed);
      last = writeFile(controlFile("attach"), line);
      if (last == 0) return p.port;
      // These two codes concern this port alone, so the next one is worth trying. Other errors end
      // the attempt.
      if (last != -EBUSY && last != -EAGAIN) {
        *error = "writing \"" + line + "\" to " + controlFile("attach") + ": " + std::strerror(-last);
        return last;
      }
    }
    // Without a candidate, further rounds would only read the same files again. If an earlier
    // round lost its ports to others, `last` still holds that error and the second message below
    // is used.
    if (!tried) break;
  }
  if (last == -ENOSPC)
    *error = std::string("no free port on vhci_hcd's ") + (superSpeed ? "SuperSpeed" : "high-speed") + " root hub";
  else
    *error = "every free vhci port was taken while attaching: " + std::string(std::strerror(-last));
  return last;
}

int VhciHost::detach(int port) const { return writeFile(controlFile("detach"), std::to_string(port)); }

}  // namespace qvusb
