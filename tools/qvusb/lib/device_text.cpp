#include "device_text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli_text.hpp"

namespace qvusb {
namespace {

template <std::size_t N>
bool allZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string hexBytes(const std::array<uint8_t, 16>& bytes) { return allZero(bytes) ? "" : hexText(bytes); }

std::string hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// Terminal columns a cell takes: UTF-8 continuation bytes take none.
std::size_t columns(const std::string& text) {
  return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

std::string orDash(const std::string& text) { return text.empty() ? "-" : printable(text); }

std::string heldByText(const DeviceDescription& d) {
  if (!isHeld(d)) return "-";
  if (d.hideClientInfo) return "(hidden)";
  std::string who = printable(d.clientName) + "@" + printable(d.clientHost);
  const std::string ip = holderAddress(d);
  return ip.empty() ? who : who + " (" + ip + ")";
}

std::optional<uint16_t> hexId(const std::string& text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  return uint16_t(std::strtoul(text.c_str(), nullptr, 16));
}

}  // namespace

std::string interfaceClassText(uint8_t interfaceClass) {
  static const struct {
    uint8_t code;
    const char* name;
  } kNames[] = {
      {0x01, "audio"},      {0x02, "comm"},    {0x03, "hid"},         {0x05, "physical"},   {0x06, "image"},
      {0x07, "printer"},    {0x08, "storage"}, {0x09, "hub"},         {0x0a, "cdc-data"},   {0x0b, "smartcard"},
      {0x0d, "security"},   {0x0e, "video"},   {0x0f, "healthcare"},  {0x10, "audio-video"}, {0x11, "billboard"},
      {0x12, "type-c"},     {0xdc, "diagnostic"}, {0xe0, "wireless"}, {0xef, "misc"},       {0xfe, "app-specific"},
      {0xff, "vendor"},
  };
  char code[4];
  std::snprintf(code, sizeof code, "%02x", interfaceClass);
  for (const auto& entry : kNames)
    if (entry.code == interfaceClass) return std::string(code) + " " + entry.name;
  return code;
}

std::string stateText(uint8_t state) {
  switch (state) {
    case 0:
      return "removed";
    case 1:
      return "available";
    case 3:
      return "in use";
    default:
      return "state " + std::to_string(state);
  }
}

std::string holderAddress(const DeviceDescription& d) {
  char text[INET6_ADDRSTRLEN] = "";
  if (!allZero(d.ipv4)) return inet_ntop(AF_INET, d.ipv4.data(), text, sizeof text) ? text : "";
  if (!allZero(d.ipv6)) return inet_ntop(AF_INET6, d.ipv6.data(), text, sizeof text) ? text : "";
  return "";
}

bool isHeld(const DeviceDescription& d) {
  return d.state == 3 || !d.clientName.empty() || !d.clientHost.empty() || !allZero(d.uuid);
}

std::string deviceTable(const std::vector<DeviceDescription>& devices) {
  if (devices.empty()) return "No devices\n";
  std::vector<std::vector<std::string>> rows = {{"ADDRESS", "VID:PID", "PORT", "PARENT", "CLASS", "MANUFACTURER",
                                                 "PRODUCT", "SERIAL", "NICKNAME", "STATE", "HELD BY"}};
  for (const auto& d : devices) {
    rows.push_back({std::to_string(d.address), hex4(d.vendorId) + ":" + hex4(d.productId),
                    d.port ? std::to_string(d.port) : "-",
                    d.parentAddress ? std::to_string(d.parentAddress) : "-", interfaceClassText(d.interfaceClass),
                    orDash(d.manufacturer), orDash(d.product), orDash(d.serial), orDash(d.nickname),
                    stateText(d.state), heldByText(d)});
  }
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], columns(row[i]));
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - columns(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string deviceLine(const DeviceDescription& d) {
  std::string line = "device " + std::to_string(d.address) + " " + hex4(d.vendorId) + ":" + hex4(d.productId) +
                     " " + stateText(d.state);
  if (d.port) line += ", port " + std::to_string(d.port) + " of " + std::to_string(d.parentAddress);
  line += ", class " + interfaceClassText(d.interfaceClass);
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"manufacturer", d.manufacturer},
                                    {"product", d.product},
                                    {"serial", d.serial},
                                    {"nickname", d.nickname}})
    if (!value.empty()) line += std::string(", ") + name + " " + jsonString(value);
  return line + ", held by " + heldByText(d);
}

std::string deviceJson(const DeviceDescription& d) {
  auto number = [](const char* key, unsigned long value) {
    return std::string(",\"") + key + "\":" + std::to_string(value);
  };
  auto text = [](const char* key, const std::string& value) {
    return std::string(",\"") + key + "\":" + jsonString(value);
  };
  std::string out = "{\"address\":" + std::to_string(d.address);
  out += number("vendorId", d.vendorId) + number("productId", d.productId);
  out += text("manufacturer", d.manufacturer) + text("product", d.product) + text("serial", d.serial) +
         text("nickname", d.nickname);
  out += number("state", d.state) + number("port", d.port) + number("parentAddress", d.parentAddress);
  out += number("interfaceClass", d.interfaceClass) + number("interfaceSubClass", d.interfaceSubClass) +
         number("interfaceProtocol", d.interfaceProtocol);
  out += number("numConfigurations", d.numConfigurations) + number("numInterfaces", d.numInterfaces) +
         number("portCount", d.portCount);
  out += text("containerId", hexBytes(d.containerId)) + text("parentContainerId", hexBytes(d.parentContainerId));
  out += std::string(",\"hideClientInfo\":") + (d.hideClientInfo ? "true" : "false");
  out += ",\"heldBy\":";
  if (isHeld(d))
    out += "{\"clientName\":" + jsonString(d.clientName) + ",\"clientHost\":" + jsonString(d.clientHost) +
           ",\"ip\":" + jsonString(holderAddress(d)) + "}";
  else
    out += "null";
  return out + "}";
}

std::string deviceListJson(const std::vector<DeviceDescription>& devices) {
  std::string out = "{\"devices\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) out += (i ? "," : "") + deviceJson(devices[i]);
  return out + "]}";
}

std::optional<DeviceId> parseDeviceId(const std::string& text) {
  const std::size_t first = text.find('/');
  if (first == std::string::npos) return std::nullopt;
  const std::size_t second = text.find('/', first + 1);
  auto vendor = hexId(text.substr(0, first));
  auto product = hexId(text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  if (!vendor || !product) return std::nullopt;
  DeviceId id{*vendor, *product, std::nullopt};
  if (second == std::string::npos) return id;
  std::string serial = text.substr(second + 1);
  if (serial.empty() || serial.size() > 127) return std::nullopt;
  for (unsigned char c : serial)
    if (c == ',' || c == '/' || c < 0x20 || c == 0x7f) return std::nullopt;
  id.serial = std::move(serial);
  return id;
}

std::string deviceIdText(const DeviceId& id) {
  char text[16];
  std::snprintf(text, sizeof text, "%x/%x", id.vendorId, id.productId);
  return id.serial ? std::string(text) + "/" + *id.serial : std::string(text);
}

std::optional<std::array<uint8_t, 3>> parseVersion(const std::string& text) {
  std::array<uint8_t, 3> version{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.', start) : text.size();
    if (end == std::string::npos) return std::nullopt;
    const std::string part = text.substr(start, end - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const int value = std::atoi(part.c_str());
    if (value > 255) return std::nullopt;
    version[i] = uint8_t(value);
    start = end + 1;
  }
  return version;
}

}  // namespace qvusb
