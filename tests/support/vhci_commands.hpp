#pragma once
// What vhci_hcd writes to the attach bridge, for its tests and fuzz targets: a CMD_SUBMIT with its
// OUT data and isochronous packet descriptors, a CMD_UNLINK, and the Bulk-Only command block
// wrapper that the kernel's storage driver sends first in every command.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/message.hpp"
#include "vhci_bridge.hpp"

namespace vhcicmd {

using Bytes = std::vector<std::uint8_t>;

struct IsoDesc {
  std::uint32_t offset, length;
};

inline void putBe32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}

inline Bytes header(const qvusb::VhciHeader& h) {
  const auto b = qvusb::encodeVhciHeader(h);
  return Bytes(b.begin(), b.end());
}

// Header, OUT data, then one descriptor per packet.
inline Bytes submit(std::uint32_t devid, std::uint32_t seqnum, std::uint32_t ep, bool in, std::uint32_t length,
                    const Bytes& out = {}, std::uint32_t flags = 0, std::array<std::uint8_t, 8> setup = {},
                    const std::vector<IsoDesc>& packets = {}) {
  qvusb::VhciHeader h;
  h.command = qvusb::kVhciCmdSubmit;
  h.seqnum = seqnum;
  h.devid = devid;
  h.direction = in ? qvusb::kVhciDirIn : qvusb::kVhciDirOut;
  h.ep = ep;
  h.transferFlags = flags;
  h.bufferLength = length;
  h.numberOfPackets = std::uint32_t(packets.size());
  h.setup = setup;
  Bytes b = header(h);
  b.insert(b.end(), out.begin(), out.end());
  for (const auto& p : packets) {
    putBe32(b, p.offset);
    putBe32(b, p.length);
    putBe32(b, 0);
    putBe32(b, 0);
  }
  return b;
}

inline Bytes unlink(std::uint32_t devid, std::uint32_t seqnum, std::uint32_t target) {
  qvusb::VhciHeader h;
  h.command = qvusb::kVhciCmdUnlink;
  h.seqnum = seqnum;
  h.devid = devid;
  h.transferFlags = target;
  return header(h);
}

// A READ(10) (`in`) or WRITE(10) wrapper of `length` data bytes.
inline Bytes commandBlock(std::uint32_t tag, std::uint32_t length, bool in) {
  Bytes w(31, 0);
  std::memcpy(w.data(), "USBC", 4);
  qv::writeLe32(&w[4], tag);
  qv::writeLe32(&w[8], length);
  w[12] = in ? 0x80 : 0;
  w[14] = 10;
  w[15] = in ? 0x28 : 0x2a;
  return w;
}

}  // namespace vhcicmd
