#pragma once
// Device nicknames: the list kept in DeviceNicknames, the lookup every description and hook uses,
// and the nickname change request (type 42). Also the device password request (type 66).

#include <cstdint>
#include <string>
#include <vector>

#include "net/message.hpp"

namespace qv {

struct NicknameEntry {
  std::uint32_t vendorId = 0;   // 0 for an entry keyed by serial number
  std::uint32_t productId = 0;  // 0 for an entry keyed by serial number
  std::uint32_t address = 0;    // 0: any address; for a loaded serial entry: the serial's length
  std::string serial;           // at most 127 characters
  std::string nickname;         // at most 63 characters

  bool operator==(const NicknameEntry&) const = default;
};

// Loads DeviceNicknames into the list (start-up); a corrupt value is logged and deleted.
void loadNicknames();
// Rewrites DeviceNicknames from the list.
void saveNicknames();
// Empties the list (exit).
void freeNicknames();
// The nickname of the first matching entry, or "" when none matches.
std::string findNickname(std::uint32_t address, std::uint16_t vendorId, std::uint16_t productId,
                         const std::string& serial);
// A copy of the list, in order (tests, diagnostics).
std::vector<NicknameEntry> nicknameEntries();

// The handlers of types 42 (nickname change) and 66 (device password, answered with type 67, in
// device_passwords.cpp); the table is in net/dispatch.cpp.
bool handleNicknameChange(std::uint16_t connectionId, MessagePtr& message);
bool handleDevicePassword(std::uint16_t connectionId, MessagePtr& message);

}  // namespace qv
