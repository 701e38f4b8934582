#include "selector.hpp"

#include <cstdio>
#include <cstdlib>

namespace qvusb {
namespace {

std::optional<uint32_t> number(std::string_view text, int base, uint32_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  const std::string s(text);
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, base);
  if (*end || s[0] == '-' || s[0] == '+' || s[0] == ' ' || v > max) return std::nullopt;
  return uint32_t(v);
}

}  // namespace

std::optional<DeviceSelector> parseSelector(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<DeviceSelector> {
    if (error) *error = why;
    return std::nullopt;
  };
  DeviceSelector s;
  s.text = std::string(text);
  if (text.rfind("nickname:", 0) == 0) {
    s.kind = DeviceSelector::Kind::Nickname;
    s.nickname = std::string(text.substr(9));
    if (s.nickname.empty()) return fail("nickname: needs a name");
    return s;
  }
  if (text.rfind("port:", 0) == 0) {
    auto rest = text.substr(5);
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return fail(std::string(text) + " is not port:PARENT.PORT");
    auto parent = number(rest.substr(0, dot), 10, 0xffffffffu);
    auto port = number(rest.substr(dot + 1), 10, 255);
    if (!parent || !port) return fail(std::string(text) + " is not port:PARENT.PORT");
    s.kind = DeviceSelector::Kind::Port;
    s.parentAddress = *parent;
    s.port = *port;
    return s;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    auto address = number(text, 10, 0xffffffffu);
    if (!address || *address == 0) return fail(std::string(text) + " is not a device address or selector");
    s.address = *address;
    return s;
  }
  auto second = text.find(':', colon + 1);
  auto vid = number(text.substr(0, colon), 16, 0xffff);
  auto pid = number(text.substr(colon + 1, second == std::string_view::npos ? std::string_view::npos : second - colon - 1),
                    16, 0xffff);
  if (!vid || !pid || colon > 4) return fail(std::string(text) + " is not VID:PID[:SERIAL]");
  s.vendorId = uint16_t(*vid);
  s.productId = uint16_t(*pid);
  s.kind = DeviceSelector::Kind::VidPid;
  if (second != std::string_view::npos) {
    s.serial = std::string(text.substr(second + 1));
    if (s.serial.empty()) return fail(std::string(text) + " has an empty serial");
    s.kind = DeviceSelector::Kind::VidPidSerial;
  }
  return s;
}

bool selectorMatches(const DeviceSelector& s, const DeviceDescription& d) {
  switch (s.kind) {
    case DeviceSelector::Kind::Address: return d.address == s.address;
    case DeviceSelector::Kind::VidPid: return d.vendorId == s.vendorId && d.productId == s.productId;
    case DeviceSelector::Kind::VidPidSerial:
      return d.vendorId == s.vendorId && d.productId == s.productId && d.serial == s.serial;
    case DeviceSelector::Kind::Nickname: return d.nickname == s.nickname;
    case DeviceSelector::Kind::Port: return d.parentAddress == s.parentAddress && d.port == s.port;
  }
  return false;
}

std::vector<DeviceDescription> matchingDevices(const DeviceSelector& s, const std::vector<DeviceDescription>& devices) {
  std::vector<DeviceDescription> out;
  for (const auto& d : devices)
    if (d.state != 0 && selectorMatches(s, d)) out.push_back(d);
  return out;
}

std::string candidateLine(const DeviceDescription& d) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendorId, d.productId);
  std::string line = std::to_string(d.address) + " " + ids;
  if (!d.serial.empty()) line += ":" + d.serial;
  line += " " + d.product;
  if (!d.nickname.empty()) line += " (nickname " + d.nickname + ")";
  return line;
}

}  // namespace qvusb
