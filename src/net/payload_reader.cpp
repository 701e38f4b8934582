#include "net/payload_reader.hpp"

#include <algorithm>
#include <cstring>

namespace qv {

PayloadReader::PayloadReader(const Message& message) : data_(message.data()) {
  // The frame reader admits only messages whose header accounts for every byte, but handlers are
  // also driven directly (tests, fuzzing): trust the smaller of the two lengths.
  if (message.size() < kHeaderLength) {
    payloadLength_ = 0;
  } else {
    const std::size_t held = message.size() - kHeaderLength;
    const std::size_t said = message.payloadLength();
    payloadLength_ = said < held ? said : held;
  }
}

bool PayloadReader::has(std::size_t offset, std::size_t length) const {
  if (offset < kHeaderLength) return false;
  const std::size_t start = offset - kHeaderLength;
  return start <= payloadLength_ && length <= payloadLength_ - start;
}

std::size_t PayloadReader::remaining(std::size_t offset) const {
  if (offset < kHeaderLength) return 0;
  const std::size_t start = offset - kHeaderLength;
  return start <= payloadLength_ ? payloadLength_ - start : 0;
}

std::uint8_t PayloadReader::u8(std::size_t offset) {
  if (!has(offset, 1)) return failed_ = true, 0;
  return data_[offset];
}

std::uint16_t PayloadReader::u16(std::size_t offset) {
  if (!has(offset, 2)) return failed_ = true, 0;
  return readLe16(data_ + offset);
}

std::uint32_t PayloadReader::u32(std::size_t offset) {
  if (!has(offset, 4)) return failed_ = true, 0;
  return readLe32(data_ + offset);
}

std::uint64_t PayloadReader::u64(std::size_t offset) {
  if (!has(offset, 8)) return failed_ = true, 0;
  return std::uint64_t(readLe32(data_ + offset)) | std::uint64_t(readLe32(data_ + offset + 4)) << 32;
}

std::span<const std::uint8_t> PayloadReader::bytes(std::size_t offset, std::size_t length) {
  if (!has(offset, length)) return failed_ = true, std::span<const std::uint8_t>();
  return {data_ + offset, length};
}

std::string PayloadReader::text(std::size_t offset, std::size_t maxLength) {
  if (!has(offset, 0)) return failed_ = true, std::string();
  const std::size_t room = std::min(remaining(offset), maxLength);
  const char* start = reinterpret_cast<const char*>(data_ + offset);
  return std::string(start, strnlen(start, room));
}

}  // namespace qv
