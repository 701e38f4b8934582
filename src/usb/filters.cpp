// The operator's device filters and the ignore list requests. Every filter reads its setting
// afresh and walks its comma-separated entries once: O(length of the setting) per device.

#include "usb/enumeration.hpp"
#include "usb/filters.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "net/payload_reader.hpp"
#include "net/wire/catalogue.hpp"
#include "runtime/logging.hpp"
#include "runtime/threads.hpp"
#include "usb/device_list.hpp"
#include "usb/sharing_hooks.hpp"
#include "usb/sysfs.hpp"

namespace qv {
namespace {

std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(separator, from);
    parts.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

std::uint16_t hex16(const std::string& text) { return std::uint16_t(std::strtoul(text.c_str(), nullptr, 16)); }

// An IgnoredDevices entry or an unignore request: vid/pid, then everything after the second '/'
// is the serial (serial numbers may themselves hold a '/').
struct IgnoreEntry {
  std::uint16_t vendorId = 0;
  std::string productField;
  bool hasProduct = false;
  std::optional<std::string> serial;
};

IgnoreEntry parseIgnoreEntry(std::string_view text) {
  IgnoreEntry e;
  const std::size_t first = text.find('/');
  e.vendorId = hex16(std::string(text.substr(0, first)));
  if (first == std::string_view::npos) return e;
  e.hasProduct = true;
  const std::size_t second = text.find('/', first + 1);
  e.productField = std::string(text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                        : second - first - 1));
  if (second != std::string_view::npos) e.serial = std::string(text.substr(second + 1));
  return e;
}

std::uint16_t productOf(const IgnoreEntry& e) { return hex16(e.productField); }

std::string upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// IgnoredDevices is read raw throughout: serial numbers in it come from clients, and a "${...}"
// in one must neither match as something else nor hand the server's environment to a client.
bool handleIgnoreListRequest(std::uint16_t id, MessagePtr&) {
  queueMessage(id, proto::encodeIgnoreList(config().getRaw("IgnoredDevices").value_or("")));
  return true;
}

bool handleUnignoreRequest(std::uint16_t id, MessagePtr& message) {
  PayloadReader request(*message);
  const std::string entry = proto::readUnignoreRequest(request);
  if (!request.valid("unignore", id)) return true;
  unignoreDevice(entry, id);
  return true;
}

namespace {

bool pathOnIgnoredBus(const std::string& path, const std::vector<std::string>& entries) {
  const std::string upperPath = upper(path);
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    if (upperPath.find("/" + entry + "/") != std::string::npos) return true;
    const std::string tail = "/" + entry;
    if (upperPath.size() >= tail.size() && upperPath.compare(upperPath.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  }
  return false;
}

}  // namespace

bool isBusIgnored(const std::string& path) {
  const auto value = config().getString("IgnoredBuses");
  if (!value) return false;
  const std::vector<std::string> entries = splitAt(upper(*value), ',');
  if (pathOnIgnoredBus(path, entries)) return true;
  // The scan names a device by its link /sys/bus/usb/devices/NAME, which shows neither its bus
  // nor the ports above it; its canonical path shows both, as a hotplug path does. Without this a
  // device on an ignored bus would be shared when it was plugged in before the server started.
  char* canonical = realpath(hostPath(sysfsDirectory(path)).c_str(), nullptr);
  if (!canonical) return false;
  const std::string resolved = fromHostPath(canonical);
  free(canonical);
  return pathOnIgnoredBus(resolved, entries);
}

bool isDeviceIgnored(const std::string& product, const std::string& serial) {
  const auto value = config().getRaw("IgnoredDevices");
  if (!value) return false;
  const IgnoreEntry device = parseIgnoreEntry(product);
  const std::uint16_t productId = productOf(device);
  for (const std::string& text : splitAt(*value, ',')) {
    if (text.empty()) continue;
    const IgnoreEntry entry = parseIgnoreEntry(text);
    if (entry.vendorId != device.vendorId) continue;
    const bool anyProduct = entry.productField.empty() || entry.productField[0] == '*' || productOf(entry) == 0;
    if (!anyProduct && productOf(entry) != productId) continue;
    if (entry.serial && !serial.empty() && *entry.serial != serial) continue;
    return true;
  }
  return false;
}

bool isDeviceAllowed(const std::string& product) {
  const auto value = config().getString("AllowedDevices");
  if (!value || value->empty()) return true;
  const std::size_t slash = product.find('/');
  const std::uint16_t vendorId = hex16(product.substr(0, slash));
  const std::uint16_t productId = slash == std::string::npos ? 0 : hex16(product.substr(slash + 1));
  for (const std::string& entry : splitAt(*value, ',')) {
    if (entry.empty()) continue;
    const std::size_t at = entry.find('/');
    if (hex16(entry.substr(0, at)) != vendorId) continue;
    if (at != std::string::npos && entry.substr(at + 1) != "*" && hex16(entry.substr(at + 1)) != productId) continue;
    return true;
  }
  return false;
}

void ignoreDevice(std::uint16_t vendorId, std::uint16_t productId, const std::optional<std::string>& serial) {
  // A comma would split the entry in two on the next read, and the tail would then ignore a
  // whole vendor the serial happens to spell.
  if (serial && serial->find_first_of(",\r\n") != std::string::npos) {
    logError("Serial number of device %04x:%04x cannot be stored in IgnoredDevices, not ignored", vendorId,
             productId);
    return;
  }
  if (const auto value = config().getRaw("IgnoredDevices")) {
    for (const std::string& text : splitAt(*value, ',')) {
      if (text.empty()) continue;
      const IgnoreEntry entry = parseIgnoreEntry(text);
      if (entry.vendorId != vendorId || productOf(entry) != productId) continue;
      if (!entry.serial || (serial && *serial == *entry.serial)) return;
    }
  }

  char head[16];
  std::snprintf(head, sizeof head, "%x/%x", vendorId, productId);
  std::string added = head;
  if (serial) added += "/" + *serial;
  if (!config().update("IgnoredDevices", [&](std::string& list) {
        if (!list.empty()) list += ",";
        list += added;
      }))
    return;

  // Each removal runs scripts and joins threads, so the list lock is taken afresh per search.
  std::set<std::uint32_t> removed;
  for (;;) {
    std::uint32_t address = 0;
    deviceList().withLock([&](auto& chain) {
      auto* found = chain.find([&](const std::unique_ptr<DeviceRecord>& d) {
        return d->address != 0 && !removed.count(d->address) && d->vendorId == vendorId && d->productId == productId &&
               (!serial || *serial == std::string(d->serial, strnlen(d->serial, sizeof d->serial)));
      });
      if (found) address = (*found)->address;
    });
    if (address == 0) break;
    removed.insert(address);
    sharingHooks().removeDevice(address, false);
  }
}

void unignoreDevice(const std::string& entry, std::uint16_t connectionId) {
  if (!sharingHooks().unignoreAllowed(connectionId, entry)) return;
  if (!config().getRaw("IgnoredDevices")) return;
  const IgnoreEntry request = parseIgnoreEntry(entry);
  const std::uint16_t productId = productOf(request);
  config().update("IgnoredDevices", [&](std::string& list) {
    std::string kept;
    for (const std::string& text : splitAt(list, ',')) {
      if (text.empty()) continue;
      const IgnoreEntry e = parseIgnoreEntry(text);
      const bool sameSerial = e.serial.has_value() == request.serial.has_value() && (!e.serial || *e.serial == *request.serial);
      if (e.vendorId == request.vendorId && productOf(e) == productId && sameSerial) continue;
      if (!kept.empty()) kept += ",";
      kept += text;
    }
    list = std::move(kept);
  });
  int err = 0;
  if (!startDetached("unignoreScan", [] { enumerateDevices(); }, &err))
    logError("Error %d starting device scan after unignore, %s", err, strerror(err));
}

}  // namespace qv
