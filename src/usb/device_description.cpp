// Device descriptions (type 16). Each is built from copies: the holder's values taken under the
// binding list lock and then the connection list lock inside it, the device's under the device
// list lock alone; building and sending hold no list lock.
#include "usb/device_description.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "net/connection.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "sharing/binding.hpp"
#include "usb/nicknames.hpp"
#include "usb/usb_constants.hpp"

namespace qv {
namespace {


// Payload offsets.
enum : std::size_t {
  kVendor = 0,
  kProduct = 2,
  kManufacturerText = 4,
  kProductText = 68,
  kAddress = 132,
  kState = 136,
  kUuid = 137,
  kIpv4 = 153,
  kNickname = 157,
  kNumConfigurations = 221,
  kNumInterfaces = 222,
  kInterfaceClass = 223,
  kClientName = 226,
  kIpv6 = 290,
  kSerial = 306,
  kClientHost = 434,
  kHideClientInfo = 498,
  kPort = 499,
  kParentAddress = 500,
  kParentContainerId = 504,
  kReserved1 = 520,
  kContainerId = 521,
  kReserved2 = 537,
  kPortCount = 538,
};

// At most `field - 1` bytes of the text (up to its first NUL); the rest of the field stays zero.
void putText(std::uint8_t* at, std::size_t field, std::string_view text) {
  text = text.substr(0, std::min(text.find('\0'), field - 1));
  std::memcpy(at, text.data(), text.size());
}

std::uint8_t blobByte(const std::vector<std::uint8_t>& blob, std::size_t at) {
  return at < blob.size() ? blob[at] : 0;
}

bool isHub(const std::vector<std::uint8_t>& descriptors) { return blobByte(descriptors, 4) == kUsbClassHub; }

// Class, subclass and protocol of the first interface descriptor after the device and first
// configuration descriptors; a zero-length descriptor ends the walk where it stands.
void firstInterfaceClass(const std::vector<std::uint8_t>& blob, std::uint32_t address, std::uint8_t out[3]) {
  std::size_t at = 27;
  for (; at <= kDescriptorsLength - 1; at += blobByte(blob, at)) {
    if (blobByte(blob, at + 1) == kUsbDescInterface) break;
    if (blobByte(blob, at) == 0) {
      logInfo("Empty descriptor for device at address %u!", address);
      break;
    }
  }
  if (at > kDescriptorsLength - 1) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  for (int i = 0; i < 3; ++i) out[i] = blobByte(blob, at + 5 + std::size_t(i));
}

void placePeerAddress(std::uint8_t* payload, const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    std::memcpy(payload + kIpv4, &in.sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
      std::memcpy(payload + kIpv4, in6.sin6_addr.s6_addr + 12, 4);
    else
      std::memcpy(payload + kIpv6, in6.sin6_addr.s6_addr, 16);
  }
}

}  // namespace

bool handleDeviceListRequest(std::uint16_t connectionId, MessagePtr& request) {
  for (std::uint32_t address : deviceAddresses()) describeDevice(address, connectionId, request.get());
  return true;
}

bool clientIsHubAware(const std::uint8_t version[3]) {
  if (version[0] != 5) return version[0] > 5;
  if (version[1] != 5) return version[1] > 5;
  return version[2] >= 8;
}

MessagePtr buildDeviceDescription(const DeviceSnapshot& device, const BoundClient* bound, const Message* request) {
  MessagePtr message = request ? Message::replyTo(*request, MessageType::DeviceDescription, kDeviceDescriptionPayload)
                               : std::make_unique<Message>(MessageType::DeviceDescription, kDeviceDescriptionPayload);
  std::uint8_t* p = message->payload();
  writeLe16(p + kVendor, device.vendorId);
  writeLe16(p + kProduct, device.productId);
  writeLe32(p + kAddress, device.address);
  p[kState] = device.state;

  putText(p + kNickname, 64, findNickname(device.address, device.vendorId, device.productId, device.serial));
  putText(p + kManufacturerText, 64, device.manufacturer);
  putText(p + kProductText, 64, device.product);

  if (bound) {
    std::memcpy(p + kUuid, bound->uuid, 16);
    placePeerAddress(p, bound->peerAddress);
    putText(p + kClientName, 64, std::string_view(bound->clientName, sizeof bound->clientName));
    putText(p + kClientHost, 64, std::string_view(bound->clientHost, sizeof bound->clientHost));
  }

  p[kNumConfigurations] = blobByte(device.descriptors, 17);
  p[kNumInterfaces] = blobByte(device.descriptors, 22);
  firstInterfaceClass(device.descriptors, device.address, p + kInterfaceClass);

  putText(p + kSerial, 128, device.serial);
  p[kHideClientInfo] = startupSettings().hideClientInfo ? 1 : 0;
  p[kPort] = device.port;
  writeLe32(p + kParentAddress, device.parentAddress);
  std::memcpy(p + kParentContainerId, device.parentContainerId, 16);
  p[kReserved1] = device.reserved1;
  std::memcpy(p + kContainerId, device.containerId, 16);
  p[kReserved2] = device.reserved2;
  p[kPortCount] = device.portCount;
  return message;
}

void describeDevice(std::uint32_t address, std::optional<std::uint16_t> requester, const Message* request) {
  const std::optional<BoundClient> bound = boundClientOf(address);
  DeviceSnapshot device;
  if (auto listed = snapshotDevice(address)) {
    device = std::move(*listed);
  } else {
    // Removed since the caller saw it: described with zero values, which clients read as removed.
    device.address = address;
    device.descriptors.assign(kDescriptorsLength, 0);
  }
  MessagePtr message = buildDeviceDescription(device, bound ? &*bound : nullptr, request);

  if (!requester) {
    broadcastDescription(std::move(message), device.descriptors);
    return;
  }
  if (isHub(device.descriptors)) {
    bool hubAware = false;
    withConnection(*requester, [&](Connection& c) { hubAware = clientIsHubAware(c.clientVersion); });
    if (!hubAware) return;
  }
  queueMessage(*requester, std::move(message));
}

void broadcastToHubAware(MessagePtr message) {
  std::vector<std::uint16_t> ids;
  forEachConnection([&](Connection& c) {
    if (clientIsHubAware(c.clientVersion)) ids.push_back(c.id);
  });
  for (std::uint16_t id : ids) queueMessage(id, message->copy());
}

void broadcastDescription(MessagePtr message, const std::vector<std::uint8_t>& descriptors) {
  if (isHub(descriptors))
    broadcastToHubAware(std::move(message));
  else
    broadcastMessage(std::move(message));
}

}  // namespace qv
