#pragma once
// A protocol message: one buffer of exactly the 33-byte header and the payload. Header integers
// are little-endian: type (1), reserved (4), tag (20), address (4), payloadLength (4).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qv {

inline constexpr std::size_t kHeaderLength = 33;
inline constexpr std::size_t kTagOffset = 5;
inline constexpr std::size_t kAddressOffset = 25;
inline constexpr std::size_t kPayloadLengthOffset = 29;

inline std::uint32_t readLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline void writeLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

class Message {
 public:
  // A message of `type` with every other header field zero and a zeroed payload of the given size.
  Message(std::uint8_t type, std::uint32_t payloadLength) : bytes_(kHeaderLength + payloadLength) {
    bytes_[0] = type;
    writeLe32(&bytes_[kPayloadLengthOffset], payloadLength);
  }

  std::uint8_t type() const { return bytes_[0]; }
  std::uint32_t address() const { return readLe32(&bytes_[kAddressOffset]); }
  void setAddress(std::uint32_t a) { writeLe32(&bytes_[kAddressOffset], a); }
  std::uint32_t payloadLength() const { return readLe32(&bytes_[kPayloadLengthOffset]); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::uint8_t* payload() { return bytes_.data() + kHeaderLength; }
  const std::uint8_t* payload() const { return bytes_.data() + kHeaderLength; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qv
