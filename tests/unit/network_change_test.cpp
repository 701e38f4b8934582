// The network change monitor: the walk over one receive of routing netlink messages, and the
// monitor thread against the kernel inside a network namespace of the test's own.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/network_change.hpp"
#include "netns.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

struct Attribute {
  std::uint16_t type;
  std::size_t valueLength;
};

// One netlink message as the kernel lays it out: 16-byte header, 8-byte ifaddrmsg, attributes
// padded to 4 bytes. `family` is the ifaddrmsg's address family.
Bytes message(std::uint16_t type, const std::vector<Attribute>& attributes, std::uint8_t family = AF_INET) {
  Bytes b(24, 0);
  b[16] = family;
  for (const Attribute& a : attributes) {
    const std::size_t at = b.size();
    b.resize(at + ((4 + a.valueLength + 3) & ~std::size_t{3}), 0xAB);
    put16(b, at, static_cast<std::uint16_t>(4 + a.valueLength));
    put16(b, at + 2, a.type);
  }
  put32(b, 0, static_cast<std::uint32_t>(b.size()));
  put16(b, 4, type);
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The walk over an exact-size heap copy, so that a read past the end shows under the sanitizer.
bool walk(const Bytes& bytes) {
  auto block = std::make_unique<std::uint8_t[]>(bytes.size() + 1);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  return qv::sawNewLocalAddress(block.get(), bytes.size());
}

// A new IPv4 address as the kernel announces it: IFA_ADDRESS, IFA_LOCAL, IFA_LABEL "v0", flags.
const Bytes kNewAddress = message(RTM_NEWADDR, {{IFA_ADDRESS, 4}, {IFA_LOCAL, 4}, {IFA_LABEL, 3}, {IFA_FLAGS, 4}});
const Bytes kDeletedAddress = message(RTM_DELADDR, {{IFA_ADDRESS, 4}, {IFA_LOCAL, 4}, {IFA_LABEL, 3}});
// IPv6 addresses carry IFA_ADDRESS only.
const Bytes kNewIpv6Address = message(RTM_NEWADDR, {{IFA_ADDRESS, 16}, {IFA_CACHEINFO, 16}, {IFA_FLAGS, 4}}, AF_INET6);
const Bytes kDone = message(NLMSG_DONE, {});

Bytes withLength(Bytes b, std::uint32_t length) {
  put32(b, 0, length);
  return b;
}

Bytes truncated(const Bytes& b, std::size_t keep) { return Bytes(b.begin(), b.begin() + keep); }

// The new address with its IFA_LOCAL attribute's length set to `length`.
Bytes localAttributeLength(std::uint16_t length) {
  Bytes b = kNewAddress;
  put16(b, 24 + 8, length);  // IFA_ADDRESS (8 bytes) comes first
  return b;
}

struct WalkCase {
  const char* name;
  Bytes bytes;
  bool restart;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class NetlinkWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(NetlinkWalk, RestartsOnlyForANewLocalAddress) { EXPECT_EQ(walk(GetParam().bytes), GetParam().restart); }

INSTANTIATE_TEST_SUITE_P(
    Messages, NetlinkWalk,
    ::testing::Values(
        WalkCase{"NewAddress", kNewAddress, true},
        WalkCase{"Removal", kDeletedAddress, false},
        WalkCase{"NewIpv6Address", kNewIpv6Address, false},
        WalkCase{"NewAddressWithoutLocal", message(RTM_NEWADDR, {{IFA_ADDRESS, 4}, {IFA_LABEL, 3}}), false},
        WalkCase{"SeveralMessagesOneOfThemNew", join({kDeletedAddress, kNewIpv6Address, kNewAddress}), true},
        WalkCase{"SeveralNewAddresses", join({kNewAddress, kNewAddress, kNewAddress}), true},
        WalkCase{"NewAddressAfterEndOfDump", join({kDeletedAddress, kDone, kNewAddress}), false},
        WalkCase{"NewAddressBeforeEndOfDump", join({kNewAddress, kDone}), true},
        // A message longer than what was received ends the walk; what came before still counts.
        WalkCase{"TruncatedNewAddress", truncated(kNewAddress, kNewAddress.size() - 4), false},
        WalkCase{"NewAddressThenTruncated", join({kNewAddress, truncated(kDeletedAddress, 20)}), true},
        WalkCase{"TruncatedThenNewAddress",
                 join({withLength(kDeletedAddress, 4096), kNewAddress}), false},
        WalkCase{"LengthBelowHeader", join({withLength(kDeletedAddress, 15), kNewAddress}), false},
        WalkCase{"LengthZero", join({withLength(kDeletedAddress, 0), kNewAddress}), false},
        // A message length need not be padded: the next one starts at the rounded-up offset.
        WalkCase{"UnpaddedLengthStepsToTheNextMessage",
                 join({withLength(kDeletedAddress, static_cast<std::uint32_t>(kDeletedAddress.size() - 3)),
                       kNewAddress}),
                 true},
        WalkCase{"HeaderOnlyNewAddress", withLength(truncated(kNewAddress, 16), 16), false},
        WalkCase{"FewerBytesThanAHeader", truncated(kNewAddress, 15), false},
        WalkCase{"Empty", Bytes{}, false},
        // Attribute lengths: below 4 or beyond the message ends the attribute walk.
        WalkCase{"AttributeLengthBelowFour", localAttributeLength(3), false},
        WalkCase{"AttributeLengthBeyondMessage", localAttributeLength(200), false},
        WalkCase{"AttributeLengthExact", localAttributeLength(8), true},
        WalkCase{"BadAttributeInFirstMessageOnly",
                 join({[] {
                         Bytes b = kNewAddress;
                         put16(b, 24, 2);  // the first attribute's length
                         return b;
                       }(),
                       kNewAddress}),
                 true}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// The monitor thread started inside a network namespace of the test's own, with one veth end
// carrying an IPv4 address.
class NetworkChangeMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ns_ = lab_.addNamespace("mon");
    ASSERT_FALSE(ns_.empty());
    ASSERT_TRUE(lab_.exec(ns_, "ip link add d0 type veth peer name d1").ok());
    ASSERT_TRUE(lab_.addAddress(ns_, "d0", "192.0.2.7/24"));
    ASSERT_TRUE(lab_.up(ns_, "d0"));
    // Started from inside the namespace, the thread and its socket belong to it.
    ASSERT_TRUE(
        lab_.runIn(ns_, [&] { monitor_ = std::thread(qv::runNetworkChangeMonitor, std::cref(stop_), std::ref(restart_)); }));
  }
  void TearDown() override {
    stop_ = true;
    if (monitor_.joinable()) monitor_.join();
  }

  // The socket is bound once the thread runs; an address change before that would be missed, so
  // repeat the change until one is seen.
  bool listening() {
    for (int i = 0; i < 20; ++i) {
      const std::string cidr = "198.51.100." + std::to_string(i + 1) + "/24";
      if (!lab_.addAddress(ns_, "d0", cidr)) return false;
      if (qvtest::eventually([&] { return restart_.load(); }, 500ms)) return true;
    }
    return false;
  }

  qvtest::NetnsLab lab_{"ncm"};
  std::string ns_;
  std::atomic<bool> stop_{false}, restart_{false};
  std::thread monitor_;
};

// Adding an IPv4 address in the namespace asks for a restart, removing one does not, and a stop
// request ends the thread within about a second.
TEST_F(NetworkChangeMonitor, KernelAddressChangesInANamespace) {
  ASSERT_TRUE(listening()) << "no restart request for a new IPv4 address";

  restart_ = false;
  ASSERT_TRUE(lab_.removeAddress(ns_, "d0", "192.0.2.7/24"));
  // A new address after the removal proves the removal's notification has been read by then.
  ASSERT_TRUE(lab_.addAddress(ns_, "d0", "203.0.113.9/24"));
  ASSERT_TRUE(qvtest::eventually([&] { return restart_.load(); }));
  restart_ = false;
  ASSERT_TRUE(lab_.removeAddress(ns_, "d0", "203.0.113.9/24"));
  // The removal reaches the socket at once; a wrong restart would show within the poll period.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(restart_.load()) << "an address removal asked for a restart";

  const auto asked = std::chrono::steady_clock::now();
  stop_ = true;
  monitor_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
}

// A netlink socket of a process (as root, which may send to the address group) announces a new
// address exactly as the kernel would. The announcement reaches every member of the group, the
// monitor included, but only the kernel speaks for the host's addresses.
TEST_F(NetworkChangeMonitor, AnAnnouncementFromAUserSocketIsIgnored) {
  ASSERT_TRUE(listening()) << "no restart request for a new IPv4 address";
  restart_ = false;

  int member = -1, forger = -1;
  ASSERT_TRUE(lab_.runIn(ns_, [&] {
    member = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  }));
  ASSERT_GE(member, 0);
  ASSERT_GE(forger, 0);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closeMember{member}, closeForger{forger};
  sockaddr_nl group{};
  group.nl_family = AF_NETLINK;
  group.nl_groups = RTMGRP_IPV4_IFADDR;
  ASSERT_EQ(bind(member, reinterpret_cast<sockaddr*>(&group), sizeof group), 0) << strerror(errno);

  // To the group and, as netlink does with every send, to the kernel, which leaves alone a
  // message that is not a request. Interface index 0 names no interface in any case.
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = 0;
  to.nl_groups = RTMGRP_IPV4_IFADDR;
  ASSERT_EQ(sendto(forger, kNewAddress.data(), kNewAddress.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(kNewAddress.size()))
      << strerror(errno);

  // The group's members got it, from a port id other than the kernel's.
  pollfd p{member, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the announcement reached no member of the group";
  std::uint8_t got[4096];
  sockaddr_nl from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = recvfrom(member, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  ASSERT_EQ(n, static_cast<ssize_t>(kNewAddress.size()));
  EXPECT_EQ(Bytes(got, got + n), kNewAddress);
  EXPECT_NE(from.nl_pid, 0u);
  ASSERT_TRUE(walk(kNewAddress)) << "the kernel's own announcement of this would ask for a restart";

  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(restart_.load()) << "a user socket's announcement asked for a restart";
  // The monitor is still there for the kernel's.
  ASSERT_TRUE(lab_.addAddress(ns_, "d0", "203.0.113.10/24"));
  EXPECT_TRUE(qvtest::eventually([&] { return restart_.load(); }));
}

}  // namespace
