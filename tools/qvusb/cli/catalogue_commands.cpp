// The device catalogue commands of `qvusb`. Most of these requests have no answer of their own:
// an echo after them shows the server has handled them, and a notice arriving before the echo
// reply says an operator's script refused them.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli_text.hpp"
#include "device_text.hpp"
#include "stream.hpp"
#include "command.hpp"

namespace qvtool {
namespace {

constexpr std::size_t kNicknameMax = 63, kPasswordMax = 127;

// Commands with a fixed number of arguments. `list` is not among them, as it takes any number of
// selectors.
struct Arity {
  const char* command;
  std::size_t args;
};
constexpr Arity kCommands[] = {{"watch", 0},      {"nickname", 2},   {"ignore", 1},
                               {"unignore", 1}, {"ignored", 0},    {"password", 2},   {"claim-port", 1},
                               {"release-port", 1}, {"autoprobe", 1}};

// One object to a line, flushed at once so that a program reading a pipe gets each as it happens.
void printJson(const std::string& object) {
  std::printf("%s\n", object.c_str());
  std::fflush(stdout);
}

// `fields` goes in as it stands, so it must be empty or begin with a comma and hold finished JSON.
// ",\"address\":7" for claim-port gives {"ok":true,"command":"claim-port","address":7,"peer":...}.
std::string okJson(const Options& o, qvusb::Connection& c, const std::string& fields) {
  return "{\"ok\":true,\"command\":" + qvusb::jsonString(o.command) + fields +
         ",\"peer\":" + qvusb::jsonString(c.describePeer()) + "}";
}

// The whole text must match; any other notice is information for the user and does not fail the
// command.
bool isRefusal(const std::string& notice) { return notice == qvusb::kInsufficientPermissions; }

int refused(const Options& o) {
  std::fprintf(stderr, "qvusb: %s refused by the server (%s)\n", o.command.c_str(), qvusb::kInsufficientPermissions);
  return kRefused;
}

// The echo round trip after a request without an answer: kOk, kRefused or kNoAnswer.
int confirm(qvusb::Connection& c, const Options& o) {
  auto notices = c.echoCollectingNotices(o.timeoutMs);
  if (!notices) return noAnswer(c, "echo reply after the request", o.timeoutMs);
  // Remembered instead of returned at once, so that notices after the refusal are still printed.
  bool wasRefused = false;
  for (const auto& notice : *notices) {
    if (isRefusal(notice))
      wasRefused = true;
    else
      std::fprintf(stderr, "qvusb: the server says: %s\n", qvusb::printable(notice).c_str());
  }
  return wasRefused ? refused(o) : kOk;
}

int cannotSend(qvusb::Connection& c, const Options& o) {
  std::fprintf(stderr, "qvusb: cannot send the %s request to %s\n", o.command.c_str(), c.describePeer().c_str());
  return kNoAnswer;
}

}  // namespace

namespace catalogue {

int list(qvusb::Connection& c, const Options& o) {
  auto devices = c.listDevices(o.timeoutMs);
  if (!devices) return noAnswer(c, "device list", o.timeoutMs);
  if (!o.args.empty()) {
    // Each device once, in the server's order, whichever of the selectors means it.
    std::vector<qvusb::DeviceSelector> selectors;
    // check() has already tested each word as a selector.
    for (std::size_t i = 0; i < o.args.size(); ++i) selectors.push_back(selectorOf(o, i));
    // Selectors that match nothing are no error: the result is then an empty list and kOk.
    std::erase_if(*devices, [&](const qvusb::DeviceDescription& d) {
      return std::none_of(selectors.begin(), selectors.end(),
                          [&](const qvusb::DeviceSelector& s) { return qvusb::selectorMatches(s, d); });
    });
  }
  if (o.json)
    printJson(qvusb::deviceListJson(*devices));
  else
    std::fputs(qvusb::deviceTable(*devices).c_str(), stdout);
  return kOk;
}

int watch(qvusb::Connection& c, const Options& o) {
  if (o.json)
    printJson("{\"watching\":true}");
  else
    std::printf("Watching %s\n", c.describePeer().c_str());
  // For the plain text line: without it a pipe would show nothing until the first device arrives.
  std::fflush(stdout);
  qvusb::Deadline deadline(o.seconds ? *o.seconds * 1000 : -1);
  int seen = 0;
  for (;;) {
    // Running out of time is the normal end of a watch with --seconds and gives kOk, whereas a
    // closed connection gives kNoAnswer.
    if (o.seconds && deadline.remainingMs() == 0) return kOk;
    // Anything else the server sends is dropped here: kept, it would pile up for as long as this runs.
    auto m = c.receive(deadline.remainingMs());
    if (!m) {
      // An empty result can mean a timeout or a lost connection, and closed() tells which.
      if (!c.closed()) continue;  // the deadline passed: checked at the top
      std::fprintf(stderr, "qvusb: %s closed the connection\n", c.describePeer().c_str());
      return kNoAnswer;
    }
    if (!m->is(qv::MessageType::DeviceDescription)) continue;
    auto d = qvusb::parseDeviceDescription(*m);
    if (!d) {
      std::fprintf(stderr, "qvusb: received a malformed %s\n", qvusb::describeMessage(*m).c_str());
      // Skipped without ending the watch, and not counted towards --count.
      continue;
    }
    if (o.json)
      printJson(qvusb::deviceJson(*d));
    else
      std::printf("%s\n", qvusb::deviceLine(*d).c_str());
    std::fflush(stdout);
    // Counts printed devices only: with --count 3 the function returns right after the third line.
    // Without --count the counter does not move.
    if (o.count && ++seen >= *o.count) return kOk;
  }
}

int nickname(qvusb::Connection& c, const Options& o) {
  const qvusb::DeviceSelector selector = selectorOf(o);
  const std::string& name = o.args[1];
  // One time budget for the whole command: if finding the device uses 2000 of 5000 ms, 3000 are
  // left to wait for the outcome.
  qvusb::Deadline deadline(o.timeoutMs);
  // The request names the device by its ids and serial too, so even a plain address needs the list.
  std::optional<qvusb::DeviceDescription> device;
  if (selector.kind == qvusb::DeviceSelector::Kind::Address) {
    auto devices = c.listDevices(deadline.remainingMs());
    if (!devices) return noAnswer(c, "device list", o.timeoutMs);
    for (const auto& d : *devices)
      if (d.address == selector.address) device = d;
    if (!device) {
      std::fprintf(stderr, "qvusb: %s lists no device %u\n", c.describePeer().c_str(), selector.address);
      return kNoAnswer;
    }
  } else {
    auto resolved = resolveDevice(c, o, selector);
    if (resolved.status != kOk) return resolved.status;
    device = resolved.description;
  }
  const uint32_t address = device->address;
  std::optional<std::string> serial;
  // Left unset for a device without a serial, instead of sending an empty one.
  if (!device->serial.empty()) serial = device->serial;
  if (!c.setNickname(device->vendorId, device->productId, address, name, serial)) return cannotSend(c, o);
  // The change runs on a thread of its own in the server, so its outcome may come after any echo:
  // wait for the description it pushes, or for the refusal.
  auto answer = c.receiveMatching(
      [&](const qv::Message& m) {
        // A notice other than the refusal does not end the wait.
        if (auto notice = qvusb::parseNotice(m)) return isRefusal(*notice);
        if (!m.is(qv::MessageType::DeviceDescription) || !qvusb::hasZeroTag(m)) return false;
        auto d = qvusb::parseDeviceDescription(m);
        // The address and the new name must both fit. A description of another device, or one that
        // still shows the old name, leaves the wait running until the deadline.
        return d && d->address == address && d->nickname == name;
      },
      deadline.remainingMs());
  if (!answer) return noAnswer(c, "description with the new nickname", o.timeoutMs);
  // The matcher lets two kinds of message through, so one that is not a description is the
  // refusal.
  if (!answer->is(qv::MessageType::DeviceDescription)) return refused(o);
  if (o.json) {
    printJson(okJson(o, c, ",\"address\":" + std::to_string(address) + ",\"nickname\":" + qvusb::jsonString(name)));
  } else if (name.empty()) {
    // check() lets an empty nickname pass, and setting it is reported as having none.
    std::printf("Device %u on %s has no nickname now\n", address, c.describePeer().c_str());
  } else {
    std::printf("Device %u on %s is now called %s\n", address, c.describePeer().c_str(),
                qvusb::printable(name).c_str());
  }
  return kOk;
}

int ignoreOrUnignore(qvusb::Connection& c, const Options& o) {
  // Dereferenced without a test because check() has parsed the same argument and turned away what
  // does not read.
  const qvusb::DeviceId id = *qvusb::parseDeviceId(o.args[0]);
  const std::string entry = qvusb::deviceIdText(id);
  const bool ignore = o.command == "ignore";
  // The two requests differ in form: ignoring sends the ids and the serial apart, unignoring sends
  // the entry as text. That text is built from the parsed id and is also what the user is shown.
  if (!(ignore ? c.ignoreDevice(id.vendorId, id.productId, id.serial) : c.unignoreDevice(entry)))
    return cannotSend(c, o);
  // The echo shows that the request was handled without a refusal, not that the list has changed,
  // hence "Asked" in the message.
  if (int status = confirm(c, o); status != kOk) return status;
  if (o.json)
    printJson(okJson(o, c, ",\"entry\":" + qvusb::jsonString(entry)));
  else
    std::printf(ignore ? "Asked %s to ignore %s\n" : "Asked %s to stop ignoring %s\n", c.describePeer().c_str(),
                qvusb::printable(entry).c_str());
  return kOk;
}

int ignored(qvusb::Connection& c, const Options& o) {
  // The request is sent while the arguments are evaluated; printList() gets its result and the
  // texts to show it with.
  return printList(c, o, c.ignoredDevices(o.timeoutMs), "ignore list", "ignoredDevices", "No ignored devices");
}

int password(qvusb::Connection& c, const Options& o) {
  const auto resolved = resolveDevice(c, o, selectorOf(o));
  if (resolved.status != kOk) return resolved.status;
  const uint32_t address = resolved.address;
  // This request has an answer of its own, so no confirm() follows.
  if (!c.setDevicePassword(address, o.args[1], o.timeoutMs)) return noAnswer(c, "password answer", o.timeoutMs);
  // The password itself is never printed.
  if (o.json)
    printJson(okJson(o, c, ",\"address\":" + std::to_string(address)));
  else
    std::printf("%s took the password for device %u (kept for this connection only)\n", c.describePeer().c_str(),
                address);
  return kOk;
}

int port(qvusb::Connection& c, const Options& o) {
  const auto resolved = resolveDevice(c, o, selectorOf(o));
  if (resolved.status != kOk) return resolved.status;
  const uint32_t address = resolved.address;
  // Serves two commands; whatever is not claim-port is a release.
  const bool claim = o.command == "claim-port";
  if (!(claim ? c.claimPort(address) : c.releasePort(address))) return cannotSend(c, o);
  if (int status = confirm(c, o); status != kOk) return status;
  if (o.json)
    printJson(okJson(o, c, ",\"address\":" + std::to_string(address)));
  else
    std::printf("Asked %s to %s the port of device %u\n", c.describePeer().c_str(), claim ? "claim" : "release",
                address);
  return kOk;
}

int autoprobe(qvusb::Connection& c, const Options& o) {
  // check() admits only "on" and "off", so anything else here means off.
  const bool on = o.args[0] == "on";
  if (!c.setAutoprobe(on)) return cannotSend(c, o);
  if (int status = confirm(c, o); status != kOk) return status;
  if (o.json)
    printJson(okJson(o, c, ",\"autoprobe\":" + qvusb::jsonString(o.args[0])));
  else
    std::printf("Asked %s to turn kernel driver autoprobe %s\n", c.describePeer().c_str(), on ? "on" : "off");
  return kOk;
}

// The command functions index o.args and dereference parsed ids without testing, and rely on this
// having passed. nullopt means no objection, which is also the result for a command that no test
// here names.
std::optional<std::string> check(const Options& o) {
  for (const auto& c : kCommands) {
    if (o.command != c.command) continue;
    // Must come before the tests below: they read a[0] and a[1], which exist only once the count
    // is right.
    if (o.args.size() != c.args) {
      static const char* const kCount[] = {"no arguments", "one argument", "two arguments"};
      // Indexed by the expected count, so a table entry with more than two arguments needs a
      // further text here.
      return o.command + " takes " + kCount[c.args];
    }
  }
  const auto& a = o.args;
  if (o.command == "list")
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto problem = selectorProblem(o, i)) return problem;
  if (o.command == "nickname" || o.command == "password" || o.command == "claim-port" ||
      o.command == "release-port")
    if (auto problem = selectorProblem(o)) return problem;
  if (o.command == "nickname") {
    // Counts bytes, not characters: 63 pass and 64 do not, and a letter that takes two bytes in
    // UTF-8 counts twice.
    if (a[1].size() > kNicknameMax) return "a nickname has at most 63 bytes";
    // The server keeps all nicknames in one comma-separated line of config.ini.
    if (a[1].find_first_of(",\r\n") != std::string::npos) return "a nickname cannot hold a comma or a line break";
  }
  if (o.command == "password" && a[1].size() > kPasswordMax) return "a device password has at most 127 bytes";
  // Uses the same parser as ignoreOrUnignore(), which is what lets that function skip the test.
  if ((o.command == "ignore" || o.command == "unignore") && !qvusb::parseDeviceId(a[0]))
    return o.command + " takes VID/PID or VID/PID/SERIAL (hex ids; the serial without commas or slashes)";
  if (o.command == "autoprobe" && a[0] != "on" && a[0] != "off") return "autoprobe takes on or off";
  return std::nullopt;
}

}  // namespace catalogue
}  // namespace qvtool
