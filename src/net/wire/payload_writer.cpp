#include "net/wire/payload_writer.hpp"

#include <algorithm>
#include <cstring>

namespace qv {

std::uint8_t* PayloadWriter::at(std::size_t offset, std::size_t length) {
  const std::size_t end = kHeaderLength + std::size_t(message_.payloadLength());
  if (offset < kHeaderLength || offset > end || length > end - offset || end > message_.size()) {
    failed_ = true;
    return nullptr;
  }
  return message_.data() + offset;
}

void PayloadWriter::u8(std::size_t offset, std::uint8_t v) {
  if (std::uint8_t* p = at(offset, 1)) *p = v;
}

void PayloadWriter::u16(std::size_t offset, std::uint16_t v) {
  if (std::uint8_t* p = at(offset, 2)) writeLe16(p, v);
}

void PayloadWriter::u32(std::size_t offset, std::uint32_t v) {
  if (std::uint8_t* p = at(offset, 4)) writeLe32(p, v);
}

void PayloadWriter::u64(std::size_t offset, std::uint64_t v) {
  if (std::uint8_t* p = at(offset, 8)) {
    writeLe32(p, std::uint32_t(v));
    writeLe32(p + 4, std::uint32_t(v >> 32));
  }
}

void PayloadWriter::bytes(std::size_t offset, std::span<const std::uint8_t> data) {
  if (std::uint8_t* p = at(offset, data.size()); p && !data.empty()) std::memcpy(p, data.data(), data.size());
}

void PayloadWriter::text(std::size_t offset, std::string_view text, std::size_t maxLength) {
  const std::size_t length = std::min(text.size(), maxLength);
  if (std::uint8_t* p = at(offset, length); p && length) std::memcpy(p, text.data(), length);
}

}  // namespace qv
