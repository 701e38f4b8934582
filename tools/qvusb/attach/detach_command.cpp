// `qvusb detach PORT|DEVICE|--all`: ends attachments that other `qvusb attach` processes hold.
// It finds them by their notes (attach_notes.hpp), asks each holder to let go of the device (a
// request beside the note, then SIGUSR1), and waits for the note to go. A holder that is gone
// (killed, say) leaves its port to this command, which detaches it directly and removes the
// note; one that runs but does not let go in time is reported (exit 3) and keeps the request.
// A PORT that is in use without any note is detached directly too.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "attach_notes.hpp"
#include "cli_text.hpp"
#include "command.hpp"
#include "selector.hpp"
#include "vhci_host.hpp"

namespace qvtool {
namespace {

// How long a holder gets to unbind and let go; its unbind waits for the server's notice.
constexpr auto kHolderGrace = std::chrono::seconds(15);

bool allDigits(const std::string& s) {
  return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
}

// What a note knows about its device, as a description the selector can be matched against.
qvusb::DeviceDescription describedBy(const qvusb::AttachNote& n) {
  qvusb::DeviceDescription d;
  d.address = n.address;
  d.vendorId = n.vendorId;
  d.productId = n.productId;
  d.serial = n.serial;
  d.nickname = n.nickname;
  d.state = 1;
  return d;
}

bool matches(const qvusb::AttachNote& n, const std::string& text) {
  if (n.selector == text) return true;
  auto selector = qvusb::parseSelector(text, nullptr);
  return selector && n.address != 0 && qvusb::selectorMatches(*selector, describedBy(n));
}

bool portInUse(const qvusb::VhciHost& host, int port, uint32_t devid, bool anyDevid) {
  std::string error;
  auto ports = host.ports(&error);
  if (!ports) return false;
  for (const auto& p : *ports)
    if (p.port == port && p.state != qvusb::kVhciPortFree && (anyDevid || p.devid == devid)) return true;
  return false;
}

bool noteStillThere(const qvusb::AttachNotes& notes, const qvusb::AttachNote& n) {
  for (const auto& other : notes.all())
    if (other.pid == n.pid && other.index == n.index) return true;
  return false;
}

std::string what(const qvusb::AttachNote& n) {
  return n.port >= 0 ? "vhci port " + std::to_string(n.port) + " (" + qvusb::printable(n.selector) + ")"
                : qvusb::printable(n.selector) + " (" + n.state + ", no port)";
}

}  // namespace

namespace detach {

std::optional<std::string> check(const Options& o) {
  if (!o.host.empty()) return std::string("detach works on this machine's attachments: no --host");
  if (o.list || o.persist || o.take || o.retryRefused || o.retryMaxMs || o.count || o.seconds)
    return std::string("detach takes PORT, DEVICE or --all, and no other option but --json and --timeout");
  if (o.all) {
    if (!o.args.empty()) return std::string("detach --all takes nothing else");
    return std::nullopt;
  }
  if (o.args.size() != 1) return std::string("detach takes PORT, DEVICE or --all");
  std::string error;
  if (!allDigits(o.args[0]) && !qvusb::parseSelector(o.args[0], &error)) return "detach: " + error;
  return std::nullopt;
}

int run(const Options& o) {
  const qvusb::AttachNotes notes;
  const qvusb::VhciHost host;
  const auto all = notes.all();
  std::vector<qvusb::AttachNote> targets;
  const std::string wanted = o.all ? "" : o.args[0];
  const bool byPort = !o.all && allDigits(wanted);
  for (const auto& n : all)
    if (o.all || (byPort ? n.port == std::atoi(wanted.c_str()) : matches(n, wanted))) targets.push_back(n);

  if (targets.empty() && byPort) {
    // A port that qvusb did not note (or whose note is lost): the kernel's status says.
    const int port = std::atoi(wanted.c_str());
    if (!host.present() || !portInUse(host, port, 0, true)) {
      std::fprintf(stderr, "qvusb: vhci port %d is not in use\n", port);
      return kNoAnswer;
    }
    if (int rc = host.detach(port); rc < 0) {
      std::fprintf(stderr, "qvusb: detaching vhci port %d: %s\n", port, std::strerror(-rc));
      return kLocalSetup;
    }
    std::printf("Detached vhci port %d, which no qvusb attach noted\n", port);
    return kOk;
  }
  if (targets.empty()) {
    if (o.all) {
      std::printf("No qvusb attach holds anything\n");
      return kOk;
    }
    std::fprintf(stderr, "qvusb: no attachment matches %s\n", wanted.c_str());
    return kNoAnswer;
  }

  // Ask every living holder first, then wait for them together.
  std::vector<bool> asked(targets.size(), false);
  std::set<long> signalled;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& n = targets[i];
    if (!qvusb::noteOwnerAlive(n.pid)) continue;
    if (notes.requestDetach(n) < 0) continue;
    asked[i] = true;
    if (signalled.insert(n.pid).second) ::kill(pid_t(n.pid), SIGUSR1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(kHolderGrace, std::chrono::milliseconds(o.timeoutMs));
  for (;;) {
    bool waiting = false;
    for (std::size_t i = 0; i < targets.size(); ++i)
      waiting = waiting || (asked[i] && qvusb::noteOwnerAlive(targets[i].pid) && noteStillThere(notes, targets[i]));
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(50 * 1000);
  }

  int status = kOk;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& n = targets[i];
    const bool holderDone = asked[i] && !noteStillThere(notes, n);
    if (holderDone) {
      std::printf("Detached %s, held by qvusb pid %ld\n", what(n).c_str(), n.pid);
      continue;
    }
    if (asked[i] && qvusb::noteOwnerAlive(n.pid)) {
      // Taking the port from a holder that still runs would only make it attach again.
      std::fprintf(stderr, "qvusb: qvusb pid %ld did not let go of %s in time; its request stays\n", n.pid,
                   what(n).c_str());
      status = kNoAnswer;
      continue;
    }
    // The holder is gone: this command does it.
    notes.remove(n);
    if (n.port >= 0 && host.present() && portInUse(host, n.port, n.devid, false)) {
      if (int rc = host.detach(n.port); rc < 0 && rc != -EINVAL) {
        std::fprintf(stderr, "qvusb: detaching vhci port %d: %s\n", n.port, std::strerror(-rc));
        status = kLocalSetup;
        continue;
      }
    }
    std::printf("Detached %s directly: its qvusb (pid %ld) is gone\n", what(n).c_str(), n.pid);
  }
  std::fflush(stdout);
  return status;
}

}  // namespace detach
}  // namespace qvtool
