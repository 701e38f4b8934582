// `qvusb discover`'s bookkeeping and output: one entry per instance however many interfaces it is
// seen on, and texts from the network that cannot break the lines or the JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discover.hpp"

namespace {

using qvusb::DiscoveredServer;

DiscoveredServer server(const std::string& name, const std::string& address, bool tls = false) {
  DiscoveredServer s;
  s.name = name;
  s.type = tls ? qvusb::kTlsServiceType : qvusb::kPlainServiceType;
  s.host = "hub.local";
  s.address = address;
  s.port = tls ? 7574 : 7575;
  s.tls = tls;
  s.serial = "qz00000000c0ffee42";
  return s;
}

TEST(DiscoverMerge, OneEntryPerInstancePreferringANonLoopbackAddress) {
  std::vector<DiscoveredServer> servers;
  qvusb::mergeDiscovered(servers, server("Hub", "127.0.0.1"));
  qvusb::mergeDiscovered(servers, server("Hub", "192.0.2.1"));
  qvusb::mergeDiscovered(servers, server("Hub", "127.0.0.1"));
  qvusb::mergeDiscovered(servers, server("Hub", "198.51.100.1"));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].address, "192.0.2.1");

  // The same name in TLS mode is another service; a changed port is taken.
  qvusb::mergeDiscovered(servers, server("Hub", "192.0.2.1", true));
  DiscoveredServer moved = server("Hub", "192.0.2.1");
  moved.port = 9000;
  qvusb::mergeDiscovered(servers, moved);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].port, 9000);
  EXPECT_FALSE(servers[0].tls);
  EXPECT_TRUE(servers[1].tls);

  // Sorted by name, then type.
  qvusb::mergeDiscovered(servers, server("Another", "192.0.2.5"));
  EXPECT_EQ(servers.front().name, "Another");

  qvusb::forgetDiscovered(servers, "Hub", qvusb::kPlainServiceType);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1].name, "Hub");
  EXPECT_TRUE(servers[1].tls);
}

TEST(DiscoverByName, OneEntryPerServerSoThatTwoOfOneNameStayTwo) {
  std::vector<DiscoveredServer> servers;
  // One server seen on loopback and on two links.
  qvusb::mergeDistinct(servers, server("Hub", "127.0.0.1"));
  qvusb::mergeDistinct(servers, server("Hub", "192.0.2.1"));
  qvusb::mergeDistinct(servers, server("Hub", "198.51.100.1"));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].address, "192.0.2.1");
  // Another server of that name elsewhere, told apart by its serial.
  DiscoveredServer other = server("Hub", "203.0.113.7");
  other.serial = "qz00000000c0ffee43";
  qvusb::mergeDistinct(servers, other);
  ASSERT_EQ(servers.size(), 2u);
  // Without serials, host and address tell them apart.
  DiscoveredServer bare1 = server("Bare", "192.0.2.8"), bare2 = server("Bare", "192.0.2.9");
  bare1.serial = bare2.serial = "";
  qvusb::mergeDistinct(servers, bare1);
  qvusb::mergeDistinct(servers, bare1);
  qvusb::mergeDistinct(servers, bare2);
  EXPECT_EQ(qvusb::serversCalled(servers, "Bare", false).size(), 2u);
  EXPECT_EQ(qvusb::serversCalled(servers, "Hub", false).size(), 2u);
}

TEST(DiscoverByName, TheNameMeansThePlainServiceUnlessTlsIsAskedOrTheOnlyOne) {
  const std::vector<DiscoveredServer> seen = {
      server("Hub", "192.0.2.1"),                // one server in plain mode
      server("Lab", "192.0.2.2", true),          // one in TLS mode, announced under its own name
      server("Lab (SSL)", "192.0.2.3", true),    // and one under the name TLS mode gives it
      server("Hub (SSL)", "192.0.2.4", true),
  };
  const struct {
    const char* name;
    bool tls;
    std::vector<std::string> addresses;
  } kCases[] = {
      {"Hub", false, {"192.0.2.1"}},
      {"Hub", true, {"192.0.2.4"}},
      {"Hub (SSL)", false, {"192.0.2.4"}},
      {"Lab", false, {"192.0.2.2", "192.0.2.3"}},
      {"Lab", true, {"192.0.2.2", "192.0.2.3"}},
      {"Lab (SSL)", true, {"192.0.2.3"}},
      {"hub", false, {}},  // names compare exactly
      {"Nobody", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (c.tls ? " tls" : ""));
    std::vector<std::string> addresses;
    for (const auto& s : qvusb::serversCalled(seen, c.name, c.tls)) addresses.push_back(s.address);
    EXPECT_EQ(addresses, c.addresses);
  }
}

TEST(DiscoverOutput, TextLinesAndJson) {
  std::vector<DiscoveredServer> servers = {server("Quorvane USB Sharing", "192.0.2.1"),
                                           server("Quorvane USB Sharing (SSL)", "192.0.2.1", true)};
  EXPECT_EQ(qvusb::discoveredText(servers),
            "Quorvane USB Sharing\thub.local\t192.0.2.1\t7575\tplain\tqz00000000c0ffee42\n"
            "Quorvane USB Sharing (SSL)\thub.local\t192.0.2.1\t7574\tTLS\tqz00000000c0ffee42\n");
  EXPECT_EQ(qvusb::discoveredJson(servers),
            "{\"servers\":[{\"name\":\"Quorvane USB Sharing\",\"type\":\"_qvusb._tcp\",\"host\":\"hub.local\","
            "\"address\":\"192.0.2.1\",\"port\":7575,\"tls\":false,\"serial\":\"qz00000000c0ffee42\"},"
            "{\"name\":\"Quorvane USB Sharing (SSL)\",\"type\":\"_ssl_qvusb._tcp\",\"host\":\"hub.local\","
            "\"address\":\"192.0.2.1\",\"port\":7574,\"tls\":true,\"serial\":\"qz00000000c0ffee42\"}]}");
  EXPECT_EQ(qvusb::discoveredText({}), "");
  EXPECT_EQ(qvusb::discoveredJson({}), "{\"servers\":[]}");
}

TEST(DiscoverOutput, HostileNamesStayOnTheirLine) {
  DiscoveredServer s = server("Evil\tname\nInjected\x1b[31m", "192.0.2.9");
  s.serial = "q\"z\\";
  s.host = "h\rost";
  EXPECT_EQ(qvusb::discoveredText({s}), "Evil?name?Injected?[31m\th?ost\t192.0.2.9\t7575\tplain\tq\"z\\\n");
  EXPECT_EQ(qvusb::discoveredJson({s}),
            "{\"servers\":[{\"name\":\"Evil\\u0009name\\u000aInjected\\u001b[31m\",\"type\":\"_qvusb._tcp\","
            "\"host\":\"h\\u000dost\",\"address\":\"192.0.2.9\",\"port\":7575,\"tls\":false,\"serial\":\"q\\\"z\\\\\"}]}");
}

}  // namespace
