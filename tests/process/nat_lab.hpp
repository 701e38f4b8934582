#pragma once
// Two private networks, each behind a router that masquerades like a home router, joined by a
// "public" network on which the relay lives:
//
//   server 192.0.2.2 -- 192.0.2.1 routerA 203.0.113.2 --+
//                                                        +-- bridge, relay 203.0.113.1 (public)
//   client 198.51.100.2 -- 198.51.100.1 routerB 203.0.113.3 --+
//
// The public namespace has no route into either private network, so the only way between the
// server and the client is through both routers' address translation. Each router drops
// unsolicited UDP at its WAN address in an input chain: without that, conntrack confirms an entry
// for a stranger's datagram and the router's next mapping towards that peer gets another source
// port, so a punched hole would point nowhere. Every address is from the documentation ranges.
// The namespaces, and whatever still runs in them, go away with the lab.

#include <gtest/gtest.h>

#include <string>

#include "../support/netns.hpp"

namespace qvtest {

class NatLab {
 public:
  static constexpr const char* kRelayAddress = "203.0.113.1";
  static constexpr const char* kRouterAPublic = "203.0.113.2";
  static constexpr const char* kRouterBPublic = "203.0.113.3";
  static constexpr const char* kServerAddress = "192.0.2.2";
  static constexpr const char* kClientAddress = "198.51.100.2";
  // The name of each router's WAN interface, inside its namespace.
  static constexpr const char* kWan = "wan";

  NatLab() = default;
  ::testing::AssertionResult build();

  NetnsLab& lab() { return lab_; }
  const std::string& publicSide() const { return public_; }
  const std::string& routerA() const { return routerA_; }
  const std::string& routerB() const { return routerB_; }
  const std::string& server() const { return server_; }
  const std::string& client() const { return client_; }

  // UDP datagrams the router's input chain has dropped at its WAN side; -1 when unreadable.
  long droppedAt(const std::string& router);

 private:
  ::testing::AssertionResult router(const std::string& ns, const std::string& wanCidr, const std::string& lanCidr);

  NetnsLab lab_{"nat"};
  std::string public_, routerA_, routerB_, server_, client_;
};

}  // namespace qvtest
