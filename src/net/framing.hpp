#pragma once
// The frame codec, free of sockets and threads so that the server's send and receive loops, the
// client library and the fuzz targets share one implementation.
//
// Frame: u32 compressedLength (0: the message follows as it is), u32 messageLength, then the body:
// a single raw LZ4 block of compressedLength bytes, or the messageLength bytes of the message.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qv {

inline constexpr std::uint32_t kMaxMessageLength = 52428800;  // 50 MiB, also the largest block
inline constexpr std::size_t kPrefixLength = 8;
inline constexpr int kDefaultCompressionLimit = 384;

struct FramePrefix {
  std::uint32_t compressedLength = 0;
  std::uint32_t messageLength = 0;
};

FramePrefix decodePrefix(const std::uint8_t* bytes);
void encodePrefix(std::uint8_t* bytes, FramePrefix prefix);

// True when either length is over kMaxMessageLength.
inline bool prefixTooBig(FramePrefix p) {
  return p.compressedLength > kMaxMessageLength || p.messageLength > kMaxMessageLength;
}

// A byte buffer that only grows (like realloc), reused across messages by one loop.
class GrowBuffer {
 public:
  std::uint8_t* reserve(std::size_t size);
  std::uint8_t* data() { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Hands the block over; the buffer starts again empty.
  std::unique_ptr<std::uint8_t[]> release() {
    capacity_ = 0;
    return std::move(data_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// Compresses `length` bytes into `out` with an output capacity of exactly `length` bytes. Returns
// the block's length, or 0 when the block would not fit (the message then goes uncompressed).
std::uint32_t compressMessage(const std::uint8_t* message, std::uint32_t length, GrowBuffer& out);

// Decompresses a raw LZ4 block into exactly `messageLength` bytes at `out`. False when the block
// is corrupt, would overrun the output, or yields any other number of bytes.
bool decompressMessage(const std::uint8_t* block, std::uint32_t blockLength, std::uint8_t* out,
                       std::uint32_t messageLength);

}  // namespace qv
