// Device passwords (type 66): kept on the connection, one per device address, until a bind of
// that device takes it for the authorisation script.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "net/connection.hpp"
#include "net/payload_reader.hpp"
#include "runtime/logging.hpp"
#include "usb/nicknames.hpp"

namespace qv {
namespace {

constexpr std::size_t kMaxPassword = 127;

}  // namespace

bool handleDevicePassword(std::uint16_t id, MessagePtr& message) {
  const std::uint32_t address = message->address();
  PayloadReader request(*message);
  if (request.payloadLength() > kMaxPassword) {
    logError("Password for device %s is too long, max %d chars", std::to_string(address).c_str(), int(kMaxPassword));
  } else {
    auto entry = std::make_unique<DevicePassword>();
    entry->deviceAddress = address;
    entry->password = request.text(kHeaderLength, kMaxPassword);
    withConnection(id, [&](Connection& c) {
      c.devicePasswords.withLock([&](auto& chain) {
        chain.removeIf([&](const std::unique_ptr<DevicePassword>& p) { return p->deviceAddress == address; });
        chain.append(std::move(entry));
      });
    });
  }
  auto answer = std::make_unique<Message>(MessageType::DevicePasswordReply, 0);
  answer->setAddress(address);
  queueMessage(id, std::move(answer));
  return true;
}

}  // namespace qv
