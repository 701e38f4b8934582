#include "net/framing.hpp"

#include <lz4.h>

#include "net/message.hpp"

namespace qv {

FramePrefix decodePrefix(const std::uint8_t* bytes) { return {readLe32(bytes), readLe32(bytes + 4)}; }

void encodePrefix(std::uint8_t* bytes, FramePrefix prefix) {
  writeLe32(bytes, prefix.compressedLength);
  writeLe32(bytes + 4, prefix.messageLength);
}

std::uint8_t* GrowBuffer::reserve(std::size_t size) {
  if (size > capacity_) {
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    capacity_ = size;
  }
  return data_.get();
}

std::uint32_t compressMessage(const std::uint8_t* message, std::uint32_t length, GrowBuffer& out) {
  if (length == 0 || length > kMaxMessageLength) return 0;
  char* dst = reinterpret_cast<char*>(out.reserve(length));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(message), dst, int(length), int(length));
  return n > 0 ? std::uint32_t(n) : 0;
}

bool decompressMessage(const std::uint8_t* block, std::uint32_t blockLength, std::uint8_t* out,
                       std::uint32_t messageLength) {
  if (blockLength == 0 || blockLength > kMaxMessageLength || messageLength > kMaxMessageLength) return false;
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(out),
                              int(blockLength), int(messageLength));
  return n >= 0 && std::uint32_t(n) == messageLength;
}

}  // namespace qv
