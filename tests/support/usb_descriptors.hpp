#pragma once
// Descriptor sets for the attach bridge's tests, built from their parts: a device descriptor,
// configurations of interfaces and endpoints, and the bind answer's block they sit in.

#include <cstdint>
#include <vector>

namespace usbdesc {

using Bytes = std::vector<std::uint8_t>;

// USB 2.0, vendor 0x1234, product 0x5678, max packet 64 on endpoint 0.
inline Bytes device(std::uint8_t configurations) {
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, configurations};
}

inline Bytes endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket = 64,
                      std::uint8_t interval = 1) {
  return {7, 5, address, attributes, std::uint8_t(maxPacket), std::uint8_t(maxPacket >> 8), interval};
}

inline Bytes interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints, std::uint8_t cls = 0xff,
                       std::uint8_t subclass = 0, std::uint8_t protocol = 0) {
  return {9, 4, number, alternate, endpoints, cls, subclass, protocol, 0};
}

// Bus-powered, 100 mA; the total length counts the parts.
inline Bytes configuration(std::uint8_t value, std::uint8_t interfaces, const std::vector<Bytes>& parts) {
  Bytes body;
  for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
  const auto total = std::uint16_t(9 + body.size());
  Bytes c = {9, 2, std::uint8_t(total), std::uint8_t(total >> 8), interfaces, value, 0, 0x80, 50};
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

// The device descriptor and its configurations in the bind answer's block, zero after them.
inline Bytes bindBlock(const Bytes& device, const std::vector<Bytes>& configurations) {
  Bytes d = device;
  for (const auto& c : configurations) d.insert(d.end(), c.begin(), c.end());
  d.resize(65553, 0);
  return d;
}

// A composite device: storage on interface 0 (class 8, SCSI, Bulk-Only; bulk IN 0x81, bulk OUT
// 0x02) and a keyboard on interface 1 (interrupt IN 0x83).
inline Bytes storageAndKeyboard() {
  return bindBlock(device(1), {configuration(1, 2,
                                             {interface(0, 0, 2, 8, 6, 0x50), endpoint(0x81, 2, 512, 0),
                                              endpoint(0x02, 2, 512, 0), interface(1, 0, 1, 3, 1, 1),
                                              endpoint(0x83, 3, 8, 10)})});
}

}  // namespace usbdesc
