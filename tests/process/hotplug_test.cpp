// Hotplug in the running daemon: uevents forged by a local process are read and dropped, the
// daemon keeps serving and stops cleanly. The daemon runs in a network namespace of the test's own
// (uevent multicasts do not cross namespaces), so the forged messages reach nobody else.
#include <dirent.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/uevent.hpp"
#include "server_test.hpp"

namespace qvtest {
namespace {

const std::string kForged = "/devices/platform/qvforged/usb1/";

// Runs `body` on a thread in a fresh network namespace with its loopback up. What that thread
// starts (the daemon) and the sockets it opens live in that namespace.
void inPrivateNetns(const std::function<void()>& body) {
  std::string failure;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
      return;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &lo) != 0 || (lo.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &lo)) != 0) {
      failure = std::string("bringing lo up: ") + strerror(errno);
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    body();
  });
  t.join();
  ASSERT_EQ(failure, "");
}

std::string kernelAdd(const std::string& path) {
  return "add@" + path + std::string("\0ACTION=add\0DEVPATH=", 20) + path + std::string("\0SUBSYSTEM=usb\0", 15);
}

// The udev monitor form: "libudev", magic 0xFEEDCAFE in network order, header size, property
// offset and length in host order, then the NUL-separated properties.
std::string udevAdd(const std::string& path) {
  std::string block = std::string("ACTION=add\0DEVPATH=", 19) + path + std::string("\0SUBSYSTEM=usb\0", 15);
  std::string m(40, '\0');
  std::memcpy(m.data(), "libudev", 8);
  const unsigned char magic[4] = {0xfe, 0xed, 0xca, 0xfe};
  std::memcpy(m.data() + 8, magic, 4);
  const std::uint32_t header = 40, offset = 40, length = static_cast<std::uint32_t>(block.size());
  std::memcpy(m.data() + 12, &header, 4);
  std::memcpy(m.data() + 16, &offset, 4);
  std::memcpy(m.data() + 20, &length, 4);
  return m + block;
}

// Bytes waiting on the daemon's uevent socket (bound with its pid as port id); nullopt when it
// has none.
std::optional<long> ueventBacklog(pid_t pid) {
  std::istringstream table(readFile("/proc/" + std::to_string(pid) + "/net/netlink"));
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string sk, groups;
    long protocol = -1, port = -1, rmem = -1;
    row >> sk >> protocol >> port >> groups >> rmem;
    if (protocol == NETLINK_KOBJECT_UEVENT && port == pid) return rmem;
  }
  return std::nullopt;
}

std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name = readFile(dir + "/" + e->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  closedir(d);
  return names;
}

bool hasThread(pid_t pid, const std::string& name) {
  for (const auto& n : threadNames(pid))
    if (n == name) return true;
  return false;
}

class Hotplug : public ServerTest {
 protected:
  bool logMentions(const std::string& text) const { return readFile(logPath()).find(text) != std::string::npos; }

  void expectCleanStop() {
    signal(SIGTERM);
    const ExitStatus status = waitExit();
    EXPECT_TRUE(status.exitedWith(0)) << status;
    const auto log = readLog(logPath());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().message, ">>> Shutdown <<<") << describe(log);
  }
};

TEST_F(Hotplug, UeventsFromProcessesAreIgnored) {
  inPrivateNetns([&] {
    startWith("");
    Witness witness;
    // What any root process in the namespace can send: the kernel's form to the kernel's group,
    // the udev form to udev's group.
    sendUevent(1, kernelAdd(kForged + "1-1"));
    sendUevent(2, udevAdd(kForged + "1-2"));
    sendUevent(1 | 2, kernelAdd(kForged + "1-3"));
    ASSERT_EQ(witness.received(), 3) << "the forged messages were not delivered";
    ASSERT_TRUE(eventually([&] { return ueventBacklog(proc_.pid()) == 0L; }))
        << "the daemon did not read its uevent socket";
    // Read and dropped; a queued item would be handled (its missing uevent file reported) within
    // moments.
    std::this_thread::sleep_for(500ms);

    auto client = connectClient();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->echo()) << "no longer serving";
    client.reset();
    expectCleanStop();
  });
  EXPECT_FALSE(logMentions("qvforged")) << readFile(logPath());
}

// In udev mode root's messages on udev's group are taken (udev runs as root); the ones before it
// that were forged by another user or sent to the kernel's group are not, and the one taken shows
// that the daemon had read them all by then.
TEST_F(Hotplug, UdevModeTakesOnlyRootsMessagesOnTheUdevGroup) {
  inPrivateNetns([&] {
    startWith("UdevMode=1\n");
    sendUevent(1, kernelAdd(kForged + "1-1"));
    sendUevent(1, udevAdd(kForged + "1-2"));
    sendUevent(2, udevAdd(kForged + "1-3"), 1000);
    sendUevent(2, udevAdd("/devices/platform/qvtaken/usb1/1-4"));
    EXPECT_TRUE(waitForLog("qvtaken/usb1/1-4/uevent'")) << readFile(logPath());
    auto client = connectClient();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->echo());
    client.reset();
    expectCleanStop();
  });
  EXPECT_FALSE(logMentions("qvforged")) << readFile(logPath());
}

TEST_F(Hotplug, ShutdownStopsBothThreadsAndEndsCleanly) {
  inPrivateNetns([&] {
    startWith("");
    // Hotplug starts after the listener announces itself: give it a moment on a slow build.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((!hasThread(proc_.pid(), "hotplug") || !hasThread(proc_.pid(), "hotplugRx")) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(hasThread(proc_.pid(), "hotplug"));
    EXPECT_TRUE(hasThread(proc_.pid(), "hotplugRx"));
    // The listener waits on its socket a second at a time; the consumer on an empty queue.
    expectCleanStop();
    EXPECT_EQ(err(), "");
  });
}

}  // namespace
}  // namespace qvtest
