#pragma once
// A lab of network namespaces that a test builds for itself and that disappears with it.
//
// Loopback carries no multicast and shares the host's networks, so tests that need a link of their
// own (multicast DNS, NAT, address changes) build namespaces joined by veth pairs. Every name the
// lab creates carries this process's pid and a counter, so parallel tests and other developers'
// runs never meet; interface names live only inside the lab's namespaces (a veth pair is created
// inside its first namespace and its peer is moved straight into the second), so they need no
// uniqueness on the host. The destructor kills whatever still runs inside the namespaces and
// deletes them, which also deletes their veth ends; it runs on failed assertions too.
//
// Use only the documentation ranges 192.0.2.0/24, 198.51.100.0/24 and 203.0.113.0/24 for
// addresses. Needs root and iproute2.
//
//   qvtest::NetnsLab lab("disc");
//   const std::string server = lab.addNamespace("srv"), browser = lab.addNamespace("brw");
//   ASSERT_TRUE(lab.link(server, "v0", browser, "v1"));
//   ASSERT_TRUE(lab.addAddress(server, "v0", "192.0.2.1/24"));
//   ASSERT_TRUE(lab.up(server, "v0"));
//   lab.exec(browser, "ping -c1 192.0.2.1");
//   lab.runIn(server, [&] { /* sockets made here live in the server namespace */ });

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

// Single-quotes `text` for /bin/sh.
inline std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// What a shell command did: its exit code (-1 when it did not exit normally) and its standard
// output and standard error, interleaved.
struct ShellResult {
  int code = -1;
  std::string output;
  bool ok() const { return code == 0; }
};

// Runs `command` through /bin/sh and waits for it.
inline ShellResult runShell(const std::string& command) {
  ShellResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.code = WEXITSTATUS(status);
  return result;
}

// Runs `body` on a short-lived thread that has entered the network namespace `name` (a name under
// /run/netns) and waits for it. Sockets it creates, and threads it starts, belong to that
// namespace; the calling thread is not moved. False when the namespace could not be entered (then
// `body` did not run).
template <typename Body>
bool runInNetns(const std::string& name, Body&& body) {
  bool entered = false;
  std::thread worker([&] {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool joined = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (!joined) return;
    entered = true;
    body();
  });
  worker.join();
  return entered;
}

class NetnsLab {
 public:
  // `tag` (a few letters) goes into every namespace name, to tell labs apart in `ip netns list`.
  explicit NetnsLab(std::string tag = "lab") : prefix_("qv" + std::move(tag) + "-" + std::to_string(getpid()) + "-" +
                                                       std::to_string(nextLabNumber()) + "-") {}
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab() { destroy(); }

  // Creates a namespace with its loopback up and returns its full name ("" on failure). `role`
  // is a short word ("srv", "router") kept in the name.
  std::string addNamespace(const std::string& role) {
    const std::string name = prefix_ + role;
    if (!runShell("ip netns add " + shellQuote(name)).ok()) return "";
    namespaces_.push_back(name);
    if (!exec(name, "ip link set lo up").ok()) return "";
    return name;
  }
  const std::vector<std::string>& namespaces() const { return namespaces_; }

  // A veth pair: `ifA` in namespace `a`, `ifB` in namespace `b`. Both ends stay down until up().
  bool link(const std::string& a, const std::string& ifA, const std::string& b, const std::string& ifB) {
    return exec(a, "ip link add " + shellQuote(ifA) + " type veth peer name " + shellQuote(ifB) + " netns " +
                       shellQuote(b))
        .ok();
  }

  // A bridge inside `ns`, up with multicast on: a switch for more than two namespaces on one link.
  bool addBridge(const std::string& ns, const std::string& bridge) {
    return exec(ns, "ip link add " + shellQuote(bridge) + " type bridge").ok() && up(ns, bridge);
  }
  // Puts `ifname` (in `ns`) on `bridge` and brings it up.
  bool attach(const std::string& ns, const std::string& ifname, const std::string& bridge) {
    return exec(ns, "ip link set " + shellQuote(ifname) + " master " + shellQuote(bridge)).ok() && up(ns, ifname);
  }

  // `cidr` as "192.0.2.1/24".
  bool addAddress(const std::string& ns, const std::string& ifname, const std::string& cidr) {
    return exec(ns, "ip addr add " + shellQuote(cidr) + " dev " + shellQuote(ifname)).ok();
  }
  bool removeAddress(const std::string& ns, const std::string& ifname, const std::string& cidr) {
    return exec(ns, "ip addr del " + shellQuote(cidr) + " dev " + shellQuote(ifname)).ok();
  }

  // Brings the interface up with multicast on.
  bool up(const std::string& ns, const std::string& ifname) {
    return exec(ns, "ip link set " + shellQuote(ifname) + " multicast on up").ok();
  }
  bool down(const std::string& ns, const std::string& ifname) {
    return exec(ns, "ip link set " + shellQuote(ifname) + " down").ok();
  }

  // `route` is what follows "ip route add", e.g. "default via 192.0.2.1" or "224.0.0.0/4 dev v0".
  bool addRoute(const std::string& ns, const std::string& route) { return exec(ns, "ip route add " + route).ok(); }
  // Sends multicast out of `ifname`: needed in a namespace without a default route.
  bool multicastRoute(const std::string& ns, const std::string& ifname) {
    return addRoute(ns, "224.0.0.0/4 dev " + shellQuote(ifname));
  }

  // Writes a sysctl inside the namespace, e.g. ("net.ipv4.ip_forward", "1").
  bool sysctl(const std::string& ns, const std::string& key, const std::string& value) {
    return exec(ns, "sysctl -q -w " + shellQuote(key + "=" + value)).ok();
  }

  // Runs a shell command inside the namespace and waits for it.
  ShellResult exec(const std::string& ns, const std::string& command) {
    return runShell("ip netns exec " + shellQuote(ns) + " /bin/sh -c " + shellQuote(command));
  }

  // As runInNetns.
  template <typename Body>
  bool runIn(const std::string& ns, Body&& body) {
    return runInNetns(ns, std::forward<Body>(body));
  }

  // The command-line prefix that runs a program inside the namespace: {"ip", "netns", "exec", ns}.
  static std::vector<std::string> execPrefix(const std::string& ns) { return {"ip", "netns", "exec", ns}; }

  // Kills what still runs inside the namespaces and deletes them. Idempotent.
  void destroy() {
    for (const std::string& name : namespaces_) {
      // `ip netns pids` lists every process whose network namespace this is.
      runShell("for p in $(ip netns pids " + shellQuote(name) + " 2>/dev/null); do kill -9 $p; done");
      runShell("ip netns del " + shellQuote(name));
    }
    namespaces_.clear();
  }

 private:
  static int nextLabNumber() {
    static std::atomic<int> number{0};
    return number++;
  }

  std::string prefix_;
  std::vector<std::string> namespaces_;
};

}  // namespace qvtest
