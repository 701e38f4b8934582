// Device descriptions (type 16). Each is built from copies: the holder's values taken under the
// binding list lock and then the connection list lock inside it, the device's under the device
// list lock alone; building and sending hold no list lock.
#include "usb/device_description.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "net/connection.hpp"
#include "net/wire/catalogue.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "usb/nicknames.hpp"
#include "usb/sharing_hooks.hpp"
#include "usb/usb_constants.hpp"

namespace qv {
namespace {


// The description's layout is in net/wire/catalogue.hpp.

// The text up to its first NUL, for fields the encoder cuts to their size.
std::string beforeNul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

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

void placePeerAddress(proto::DeviceDescription& d, const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    std::memcpy(d.ipv4.data(), &in.sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
      std::memcpy(d.ipv4.data(), in6.sin6_addr.s6_addr + 12, 4);
    else
      std::memcpy(d.ipv6.data(), in6.sin6_addr.s6_addr, 16);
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
  proto::DeviceDescription d;
  d.vendorId = device.vendorId;
  d.productId = device.productId;
  d.address = device.address;
  d.state = device.state;

  d.nickname = beforeNul(findNickname(device.address, device.vendorId, device.productId, device.serial));
  d.manufacturer = beforeNul(device.manufacturer);
  d.product = beforeNul(device.product);

  if (bound) {
    std::memcpy(d.uuid.data(), bound->uuid, 16);
    placePeerAddress(d, bound->peerAddress);
    d.clientName = beforeNul(std::string_view(bound->clientName, sizeof bound->clientName));
    d.clientHost = beforeNul(std::string_view(bound->clientHost, sizeof bound->clientHost));
  }

  d.numConfigurations = blobByte(device.descriptors, 17);
  d.numInterfaces = blobByte(device.descriptors, 22);
  std::uint8_t interfaceClass[3];
  firstInterfaceClass(device.descriptors, device.address, interfaceClass);
  d.interfaceClass = interfaceClass[0];
  d.interfaceSubClass = interfaceClass[1];
  d.interfaceProtocol = interfaceClass[2];

  d.serial = beforeNul(device.serial);
  d.hideClientInfo = startupSettings().hideClientInfo;
  d.port = device.port;
  d.parentAddress = device.parentAddress;
  std::memcpy(d.parentContainerId.data(), device.parentContainerId, 16);
  d.reserved1 = device.reserved1;
  std::memcpy(d.containerId.data(), device.containerId, 16);
  d.reserved2 = device.reserved2;
  d.portCount = device.portCount;
  return proto::encodeDeviceDescription(d, request);
}

void describeDevice(std::uint32_t address, std::optional<std::uint16_t> requester, const Message* request) {
  const std::optional<BoundClient> bound = sharingHooks().boundClient(address);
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
