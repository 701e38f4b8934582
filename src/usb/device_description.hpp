#pragma once
// Device descriptions (type 16): the device list reply (type 9) and the pushes to every client
// when a device is registered, bound, unbound, renamed or removed. Hub descriptions go only to
// clients of version 5.5.8 or later.

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "net/message.hpp"
#include "net/wire/catalogue.hpp"
#include "usb/device_list.hpp"

namespace qv {

inline constexpr std::uint32_t kDeviceDescriptionPayload = proto::kDescriptionPayload;

// Who holds a bound device: from the binding and its connection.
struct BoundClient {
  std::uint8_t uuid[16] = {};
  sockaddr_storage peerAddress = {};
  char clientName[64] = {};
  char clientHost[64] = {};
};

// True for client versions 5.5.8 and later (unsigned comparisons of major, minor, patch).
bool clientIsHubAware(const std::uint8_t version[3]);

// A new 572-byte description of `device` (address and values as given; state as in the
// snapshot), with the bound client's values when given and header bytes 5 to 28 copied from
// `request` when given. The nickname is looked up here.
MessagePtr buildDeviceDescription(const DeviceSnapshot& device, const BoundClient* bound, const Message* request);

// Describes device `address` as it is now: queued to `requester` (answering `request`) when given,
// else broadcast (to hub-aware clients only for a hub). A device no longer listed is described
// with zero values and its address.
void describeDevice(std::uint32_t address, std::optional<std::uint16_t> requester = std::nullopt,
                    const Message* request = nullptr);

// Like broadcastMessage, limited to clients of version 5.5.8 or later.
void broadcastToHubAware(MessagePtr message);
// broadcastToHubAware for a hub description (bDeviceClass 9), broadcastMessage otherwise.
void broadcastDescription(MessagePtr message, const std::vector<std::uint8_t>& descriptors);

// The device list request handler (type 9; the table is in net/dispatch.cpp).
bool handleDeviceListRequest(std::uint16_t connectionId, MessagePtr& message);

}  // namespace qv
