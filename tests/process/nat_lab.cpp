#include "nat_lab.hpp"

#include <cstdlib>
#include <regex>

namespace qvtest {
namespace {

::testing::AssertionResult step(bool ok, const std::string& what) {
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "NAT lab: cannot " << what;
}

}  // namespace

::testing::AssertionResult NatLab::router(const std::string& ns, const std::string& wanCidr,
                                          const std::string& lanCidr) {
  // The nat chain rewrites what leaves by the WAN; the filter chain keeps strangers from leaving
  // conntrack entries behind at the router's own address.
  const std::string rules = std::string("table ip natlab {\n") +
                            "  chain post { type nat hook postrouting priority 100; oifname \"" + kWan +
                            "\" masquerade; }\n"
                            "  chain in { type filter hook input priority 0; iifname \"" +
                            kWan + "\" meta l4proto udp counter drop; }\n}\n";
  if (auto r = step(lab_.addAddress(ns, kWan, wanCidr) && lab_.up(ns, kWan), "set up the WAN of " + ns); !r) return r;
  if (auto r = step(lab_.addAddress(ns, "lan", lanCidr) && lab_.up(ns, "lan"), "set up the LAN of " + ns); !r)
    return r;
  if (auto r = step(lab_.addRoute(ns, std::string("default via ") + kRelayAddress), "route " + ns); !r) return r;
  if (auto r = step(lab_.sysctl(ns, "net.ipv4.ip_forward", "1"), "enable forwarding in " + ns); !r) return r;
  ShellResult nft = lab_.exec(ns, "nft -f - <<'EOF'\n" + rules + "EOF");
  if (!nft.ok()) return ::testing::AssertionFailure() << "NAT lab: nft in " << ns << ": " << nft.output;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult NatLab::build() {
  public_ = lab_.addNamespace("pub");
  routerA_ = lab_.addNamespace("rta");
  routerB_ = lab_.addNamespace("rtb");
  server_ = lab_.addNamespace("srv");
  client_ = lab_.addNamespace("cli");
  for (const std::string* ns : {&public_, &routerA_, &routerB_, &server_, &client_})
    if (ns->empty()) return ::testing::AssertionFailure() << "NAT lab: cannot create a namespace";

  if (auto r = step(lab_.addBridge(public_, "br0") && lab_.addAddress(public_, "br0", std::string(kRelayAddress) + "/24"),
                    "make the public bridge");
      !r)
    return r;
  if (auto r = step(lab_.link(routerA_, kWan, public_, "pa") && lab_.attach(public_, "pa", "br0") &&
                        lab_.link(routerB_, kWan, public_, "pb") && lab_.attach(public_, "pb", "br0"),
                    "link the routers to the public side");
      !r)
    return r;
  if (auto r = step(lab_.link(server_, "eth0", routerA_, "lan") && lab_.link(client_, "eth0", routerB_, "lan"),
                    "link the private sides");
      !r)
    return r;
  if (auto r = router(routerA_, std::string(kRouterAPublic) + "/24", "192.0.2.1/24"); !r) return r;
  if (auto r = router(routerB_, std::string(kRouterBPublic) + "/24", "198.51.100.1/24"); !r) return r;
  if (auto r = step(lab_.addAddress(server_, "eth0", std::string(kServerAddress) + "/24") && lab_.up(server_, "eth0") &&
                        lab_.addRoute(server_, "default via 192.0.2.1"),
                    "address the server");
      !r)
    return r;
  if (auto r = step(lab_.addAddress(client_, "eth0", std::string(kClientAddress) + "/24") && lab_.up(client_, "eth0") &&
                        lab_.addRoute(client_, "default via 198.51.100.1"),
                    "address the client");
      !r)
    return r;
  return ::testing::AssertionSuccess();
}

long NatLab::droppedAt(const std::string& router) {
  ShellResult listed = lab_.exec(router, "nft list chain ip natlab in");
  std::smatch m;
  static const std::regex kCounter("counter packets ([0-9]+)");
  if (!listed.ok() || !std::regex_search(listed.output, m, kCounter)) return -1;
  return std::atol(m[1].str().c_str());
}

}  // namespace qvtest
