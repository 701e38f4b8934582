// Which device of the server's list a selector on the command line means. A plain address is
// taken as it stands, without asking for the list, so that it works as it always has, also for
// a device the server does not list (yet); every other form is looked up in one list request.

#include <cstdio>

#include "cli_text.hpp"
#include "command.hpp"

namespace qvtool {

std::optional<std::string> selectorProblem(const Options& o, std::size_t at) {
  std::string error;
  if (at >= o.args.size() || qvusb::parseSelector(o.args[at], &error)) return std::nullopt;
  return o.command + ": " + error;
}

qvusb::DeviceSelector selectorOf(const Options& o, std::size_t at) {
  return *qvusb::parseSelector(o.args[at], nullptr);
}

ResolvedDevice resolveDevice(qvusb::Connection& c, const Options& o, const qvusb::DeviceSelector& s) {
  ResolvedDevice r;
  if (s.kind == qvusb::DeviceSelector::Kind::Address) {
    r.address = s.address;
    return r;
  }
  auto devices = c.listDevices(o.timeoutMs);
  if (!devices) {
    r.status = noAnswer(c, "device list", o.timeoutMs);
    return r;
  }
  const auto meant = qvusb::matchingDevices(s, *devices);
  const std::string what = qvusb::printable(s.text);
  if (meant.empty()) {
    std::fprintf(stderr, "qvusb: no such device: %s on %s\n", what.c_str(), c.describePeer().c_str());
    r.status = kNoAnswer;
    return r;
  }
  if (meant.size() > 1) {
    std::string lines;
    for (const auto& d : meant) lines += "  " + qvusb::candidateLine(d) + "\n";
    std::fprintf(stderr, "qvusb: %s means %zu devices on %s; name one of them:\n%s", what.c_str(), meant.size(),
                 c.describePeer().c_str(), lines.c_str());
    r.status = kUsage;
    return r;
  }
  r.address = meant.front().address;
  r.description = meant.front();
  return r;
}

}  // namespace qvtool
