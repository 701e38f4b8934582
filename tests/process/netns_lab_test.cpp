// The network namespace lab and the harness's ways of running programs inside it: other suites
// build their networks on these, so a lab that leaks namespaces or runs things in the wrong place
// must fail here first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "harness.hpp"
#include "netns.hpp"

namespace qvtest {
namespace {

bool namespaceListed(const std::string& name) {
  return std::filesystem::exists("/run/netns/" + name);
}

// Binds a UDP socket to `address` on the calling thread's network namespace: only works where an
// interface carries that address.
bool canBind(const char* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, address, &in.sin_addr);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
  close(fd);
  return bound;
}

TEST(NetnsLabTest, LinkedNamespacesReachEachOtherAndVanishWithTheLab) {
  ASSERT_EQ(geteuid(), 0u) << "network namespaces need root";
  std::string a, b;
  {
    NetnsLab lab("labt");
    a = lab.addNamespace("a");
    b = lab.addNamespace("b");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a.find(std::to_string(getpid())), std::string::npos) << a;
    ASSERT_TRUE(lab.link(a, "va", b, "vb"));
    ASSERT_TRUE(lab.addAddress(a, "va", "192.0.2.1/24"));
    ASSERT_TRUE(lab.addAddress(b, "vb", "192.0.2.2/24"));
    ASSERT_TRUE(lab.up(a, "va"));
    ASSERT_TRUE(lab.up(b, "vb"));
    // A sysctl set inside changes only the namespace: set the opposite of the host's value.
    const std::string hostForward = readFile("/proc/sys/net/ipv4/ip_forward");
    const std::string other = hostForward == "1\n" ? "0" : "1";
    ASSERT_TRUE(lab.sysctl(a, "net.ipv4.ip_forward", other));
    EXPECT_EQ(lab.exec(a, "cat /proc/sys/net/ipv4/ip_forward").output, other + "\n");
    EXPECT_EQ(readFile("/proc/sys/net/ipv4/ip_forward"), hostForward);

    const ShellResult ping = lab.exec(b, "ping -c1 -W5 192.0.2.1");
    EXPECT_TRUE(ping.ok()) << ping.output;
    EXPECT_NE(lab.exec(a, "ip link show va").output.find("MULTICAST"), std::string::npos);

    // The address lives only inside namespace a: a thread entered there can bind it, this one not.
    bool boundInside = false;
    ASSERT_TRUE(lab.runIn(a, [&] { boundInside = canBind("192.0.2.1"); }));
    EXPECT_TRUE(boundInside);
    EXPECT_FALSE(canBind("192.0.2.1"));
    EXPECT_FALSE(lab.runIn("qvnone-" + std::to_string(getpid()), [] {}));

    // A process left running inside does not keep the namespace alive.
    ASSERT_TRUE(lab.exec(a, "sleep 300 >/dev/null 2>&1 &").ok());
  }
  EXPECT_FALSE(namespaceListed(a));
  EXPECT_FALSE(namespaceListed(b));
}

TEST(NetnsLabTest, SpawnedProgramRunsInsideTheNamespaceWithItsOutputInFiles) {
  ASSERT_EQ(geteuid(), 0u) << "network namespaces need root";
  NetnsLab lab("labt");
  const std::string ns = lab.addNamespace("s");
  ASSERT_FALSE(ns.empty());
  char tmpl[] = "/tmp/qvlab.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
  const std::string dir = tmpl;
  const pid_t pid = spawnWithOutput({"/bin/sh", "-c", "ip -o link show; echo oops >&2; exit 3"},
                                    dir + "/out", dir + "/err", ns);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(waitForPid(pid, kWait).exitedWith(3));
  const std::string links = readFile(dir + "/out");
  EXPECT_NE(links.find("lo:"), std::string::npos) << links;
  // Only loopback exists in a fresh namespace.
  EXPECT_EQ(links.find("2:"), std::string::npos) << links;
  EXPECT_EQ(readFile(dir + "/err"), "oops\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qvtest
