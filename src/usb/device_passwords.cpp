// Device passwords (type 66): kept on the connection, one per device address, until a bind of
// that device takes it for the authorisation script.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "net/connection.hpp"
#include "net/payload_reader.hpp"
#include "net/wire/bind.hpp"
#include "runtime/logging.hpp"
#include "usb/nicknames.hpp"

namespace qv {
bool handleDevicePassword(std::uint16_t id, MessagePtr& message) {
  const std::uint32_t address = message->address();
  PayloadReader request(*message);
  std::optional<std::string> password = proto::readDevicePassword(request);
  if (!password) {
    logError("Password for device %s is too long, max %d chars", std::to_string(address).c_str(),
             int(proto::kMaxDevicePassword));
  } else {
    auto entry = std::make_unique<DevicePassword>();
    entry->deviceAddress = address;
    entry->password = std::move(*password);
    withConnection(id, [&](Connection& c) {
      c.devicePasswords.withLock([&](auto& chain) {
        chain.removeIf([&](const std::unique_ptr<DevicePassword>& p) { return p->deviceAddress == address; });
        chain.append(std::move(entry));
      });
    });
  }
  queueMessage(id, proto::encodeDevicePasswordReply(address));
  return true;
}

}  // namespace qv
