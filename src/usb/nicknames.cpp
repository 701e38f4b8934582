// Device nicknames. The list is short (one entry per named device) and every lookup walks it in
// order under its lock; the first matching entry wins. DeviceNicknames holds the list as groups
// of four comma-separated fields, so neither a nickname nor a serial may contain a comma.
//
// A change runs on a thread of its own (the operator's hook may take its time) and holds the
// change lock from the edit to the end of the broadcast, so concurrent changes apply in turn.

#include "usb/nicknames.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config_store.hpp"
#include "config/script_runner.hpp"
#include "net/connection.hpp"
#include "net/payload_reader.hpp"
#include "net/wire/catalogue.hpp"
#include "runtime/locked_list.hpp"
#include "runtime/logging.hpp"
#include "runtime/threads.hpp"
#include "usb/device_description.hpp"
#include "usb/device_list.hpp"
#include "usb/sharing_hooks.hpp"

namespace qv {
namespace {

// The longest nickname and serial kept (the change request's fields hold one more byte each).
constexpr std::size_t kMaxNickname = 63;
constexpr std::size_t kMaxSerial = 127;
constexpr std::uint32_t kAnyDevice = 0xFFFF;

LockedList<std::unique_ptr<NicknameEntry>>& nicknameList() {
  // Never destroyed: detached threads (scripts, nickname changes, rescans) may still use it while
  // the process exits.
  static auto* list = new LockedList<std::unique_ptr<NicknameEntry>>;
  return *list;
}

std::mutex& changeLock() {
  static std::mutex lock;
  return lock;
}

// What a type 42 request asks for, copied off the message for the change thread.
struct NicknameChange {
  std::uint16_t connectionId = 0;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint32_t address = 0;
  std::string nickname;
  std::string serial;  // empty unless the request carries one
};

bool matchesFindRule(const NicknameEntry& e, std::uint32_t address, std::uint16_t vendorId, std::uint16_t productId,
                     const std::string& serial) {
  if (e.vendorId != 0) {
    if (e.address == address)
      return (e.vendorId == kAnyDevice && e.productId == kAnyDevice) ||
             (e.vendorId == vendorId && e.productId == productId);
    return e.address == 0 && e.vendorId == vendorId && e.productId == productId;
  }
  if (!serial.empty()) return e.serial == serial;
  return vendorId == 0 && e.productId == productId && (e.address == 0 || e.address == address);
}

// The entries a change request replaces (and whose nickname the hook sees as the current one).
bool matchesRequest(const NicknameEntry& e, const NicknameChange& c) {
  if (!c.serial.empty())
    return e.serial == c.serial || (e.address == c.address && e.vendorId == kAnyDevice && e.productId == kAnyDevice);
  return e.vendorId == c.vendorId && e.productId == c.productId && e.address == c.address;
}

// The whole field as a number of `base`; false for an empty field, stray characters or overflow.
bool parseField(const std::string& text, int base, std::uint32_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul || text[0] == '-') return false;
  *value = std::uint32_t(v);
  return true;
}

// Parses DeviceNicknames; the reason text of the first fault, or nothing when it is sound.
std::optional<std::string> parseNicknames(const std::string& value, std::vector<NicknameEntry>* out) {
  std::vector<std::string> fields;
  for (std::size_t from = 0;;) {
    const std::size_t at = value.find(',', from);
    fields.push_back(value.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  for (std::size_t i = 0; i < fields.size(); i += 4) {
    if (i + 1 >= fields.size()) return std::string("1st comma missing");
    if (i + 2 >= fields.size()) return std::string("2nd comma missing");
    if (i + 3 >= fields.size()) return std::string("3rd comma missing");
    const std::string& text = fields[i];
    NicknameEntry e;
    std::uint32_t number = 0;
    if (!parseField(fields[i + 1], 16, &e.vendorId)) return "invalid vendorId " + fields[i + 1];
    if (!parseField(fields[i + 2], 16, &e.productId)) return "invalid productId " + fields[i + 2];
    if (!parseField(fields[i + 3], 10, &number)) return "invalid address " + fields[i + 3];
    if (e.vendorId == 0) {
      if (text.size() < number || number > kMaxSerial) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "serial nickname length wrong %u %u", unsigned(text.size()), number);
        return std::string(reason);
      }
      e.serial = text.substr(text.size() - number);
      e.nickname = text.substr(0, std::min(text.size() - number, kMaxNickname));
    } else {
      e.nickname = text.substr(0, kMaxNickname);
    }
    e.address = number;
    out->push_back(std::move(e));
  }
  return std::nullopt;
}

void changeNickname(const NicknameChange& change) {
  std::string sysfsPath, productName;
  std::vector<std::uint8_t> blob;
  if (auto device = snapshotDevice(change.address)) {
    sysfsPath = device->sysfsPath;
    productName = device->product;
    blob = std::move(device->descriptors);
  }

  std::string current;
  nicknameList().forEach(
      [&](const std::unique_ptr<NicknameEntry>& e) { return matchesRequest(*e, change); },
      [&](const std::unique_ptr<NicknameEntry>& e) { current = e->nickname; }, true);

  std::string clientName, clientAddress;
  withConnection(change.connectionId, [&](Connection& c) {
    clientName.assign(c.clientName, strnlen(c.clientName, sizeof c.clientName));
    clientAddress = addressText(c.peerAddress);
  });

  int status = 0;
  const HookResult result = sharingHooks().runDeviceHook(
      "onChangeNickname", change.vendorId, change.productId, productName.c_str(), sysfsPath.c_str(), change.address,
      blob.empty() ? nullptr : blob.data(),
      {{"$NICKNAME$", current, true},
       {"$NEW_NICKNAME$", change.nickname, true},
       {"$CLIENT_ID$", clientName, true},
       {"$CLIENT_IP$", clientAddress, false}},
      &status);
  // A hook that could not be carried out has not approved anything.
  if (result == HookResult::Failed) return;

  if (status == 2) {
    queueMessage(change.connectionId, std::make_unique<Message>(insufficientPermissionsNotice()));
    return;
  }
  if (status != 0) return;

  std::lock_guard<std::mutex> changing(changeLock());
  nicknameList().withLock([&](auto& chain) {
    chain.removeIf([&](const std::unique_ptr<NicknameEntry>& e) { return matchesRequest(*e, change); });
    if (change.nickname.empty()) return;
    auto entry = std::make_unique<NicknameEntry>();
    entry->nickname = change.nickname;
    entry->address = change.address;
    if (change.serial.empty()) {
      entry->vendorId = change.vendorId;
      entry->productId = change.productId;
    } else {
      entry->serial = change.serial;
    }
    chain.append(std::move(entry));
  });
  saveNicknames();
  describeDevice(change.address);
}

}  // namespace

bool handleNicknameChange(std::uint16_t id, MessagePtr& message) {
  PayloadReader request(*message);
  // The request's layout: net/wire/catalogue.hpp.
  proto::NicknameRequest fields = proto::readNicknameRequest(request);
  if (!request.valid("nickname change", id)) return true;
  NicknameChange change;
  change.connectionId = id;
  change.vendorId = fields.vendorId;
  change.productId = fields.productId;
  change.address = fields.address;
  change.nickname = std::move(fields.nickname);
  if (fields.serial) change.serial = std::move(*fields.serial);

  // DeviceNicknames could not be read back with such a text in it: the next start would delete
  // every nickname.
  if (change.nickname.find_first_of(",\r\n") != std::string::npos ||
      change.serial.find_first_of(",\r\n") != std::string::npos) {
    logError("Nickname change for device %u from connection %u refused, comma or line break in nickname or serial",
             change.address, id);
    return true;
  }

  int err = 0;
  if (!startDetached("nickname" + std::to_string(id), [change = std::move(change)] { changeNickname(change); }, &err))
    logError("Error %d starting nickname change thread for connection %u, %s", err, id, strerror(err));
  return true;
}

void loadNicknames() {
  // Read raw: the value is the server's own text, and nicknames come from clients, so a "${...}"
  // in one must stay as it is rather than pull in the server's environment.
  const auto value = config().getRaw("DeviceNicknames");
  if (!value || value->empty()) return;
  std::vector<NicknameEntry> entries;
  if (auto reason = parseNicknames(*value, &entries)) {
    logError("Corrupt nicknames in server configuration (%s), deleting...", reason->c_str());
    nicknameList().clearFree();
    saveNicknames();
    return;
  }
  for (NicknameEntry& e : entries) nicknameList().append(std::make_unique<NicknameEntry>(std::move(e)));
}

void saveNicknames() {
  std::string text;
  nicknameList().forEach(nullptr, [&](const std::unique_ptr<NicknameEntry>& e) {
    char numbers[48];
    if (e->vendorId == 0) {
      std::snprintf(numbers, sizeof numbers, ",%04x,%04x,%u,", 0u, 0u, unsigned(e->serial.size()));
      text += e->nickname + e->serial + numbers;
    } else {
      std::snprintf(numbers, sizeof numbers, ",%04x,%04x,%u,", e->vendorId, e->productId, e->address);
      text += e->nickname + numbers;
    }
  }, false);
  if (text.size() > 1) text.pop_back();
  if (!config().set("DeviceNicknames", text)) logError("Nicknames cannot be stored in the server configuration");
}

void freeNicknames() { nicknameList().clearFree(); }

std::string findNickname(std::uint32_t address, std::uint16_t vendorId, std::uint16_t productId,
                         const std::string& serial) {
  std::string nickname;
  nicknameList().forEach(
      [&](const std::unique_ptr<NicknameEntry>& e) { return matchesFindRule(*e, address, vendorId, productId, serial); },
      [&](const std::unique_ptr<NicknameEntry>& e) { nickname = e->nickname; }, true);
  return nickname;
}

std::vector<NicknameEntry> nicknameEntries() {
  std::vector<NicknameEntry> out;
  nicknameList().forEach(nullptr, [&](const std::unique_ptr<NicknameEntry>& e) { out.push_back(*e); }, false);
  return out;
}

}  // namespace qv
