#pragma once
// A protocol message: one block of exactly the 33-byte header and the payload, on the heap or,
// for a reply laid where its data arrived, in memory a keeper holds (inPlace). Header
// integers are little-endian: type (1), reserved (4), tag (20), address (4), payloadLength (4).
// A reply copies bytes 5 to 28 (tag and address) of its request.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "net/message_types.hpp"

namespace qv {

inline constexpr std::size_t kHeaderLength = 33;
inline constexpr std::size_t kTagOffset = 5;
inline constexpr std::size_t kAddressOffset = 25;
inline constexpr std::size_t kPayloadLengthOffset = 29;
// Bytes 5 to 28: what a reply copies from its request.
inline constexpr std::size_t kCorrelationLength = kPayloadLengthOffset - kTagOffset;

inline std::uint16_t readLe16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t readLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline void writeLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline void writeLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

class Message;
using MessagePtr = std::unique_ptr<Message>;

// What keeps a message's bytes alive when they live outside the heap (Message::inPlace).
class MessageKeeper {
 public:
  virtual ~MessageKeeper() = default;
};

class Message {
 public:
  // A message of `type` with every other header field zero and a zeroed payload of the given size.
  Message(std::uint8_t type, std::uint32_t payloadLength)
      : bytes_(std::make_unique<std::uint8_t[]>(kHeaderLength + payloadLength)),
        data_(bytes_.get()),
        size_(kHeaderLength + payloadLength) {
    data_[0] = type;
    writeLe32(&data_[kPayloadLengthOffset], payloadLength);
  }

  Message(MessageType type, std::uint32_t payloadLength) : Message(wire(type), payloadLength) {}

  // A reply to `request`: zeroed, with bytes 5 to 28 copied from the request.
  static MessagePtr replyTo(const Message& request, std::uint8_t type, std::uint32_t payloadLength) {
    auto reply = std::make_unique<Message>(type, payloadLength);
    std::memcpy(reply->data() + kTagOffset, request.data() + kTagOffset, kCorrelationLength);
    return reply;
  }
  static MessagePtr replyTo(const Message& request, MessageType type, std::uint32_t payloadLength) {
    return replyTo(request, wire(type), payloadLength);
  }

  // A block of `size` bytes whose content is not initialised, to be filled from the wire. It is
  // not a valid message until wellFormed() says so.
  static MessagePtr forReceive(std::size_t size) { return MessagePtr(new Message(size)); }

  // A message of `size` bytes at `bytes`, which `keeper` holds until the message is freed. The
  // bytes are taken as they are: the caller writes the header.
  static MessagePtr inPlace(std::uint8_t* bytes, std::size_t size, std::unique_ptr<MessageKeeper> keeper) {
    MessagePtr m(new Message(bytes, size));
    m->keeper_ = std::move(keeper);
    return m;
  }

  MessagePtr copy() const {
    MessagePtr m(new Message(size_));
    std::memcpy(m->data(), data(), size_);
    return m;
  }

  // At least a header, and the header's payload length accounts for every byte after it.
  bool wellFormed() const {
    return size_ >= kHeaderLength && kHeaderLength + std::uint64_t(payloadLength()) == size_;
  }

  std::uint8_t type() const { return data_[0]; }
  bool is(MessageType t) const { return data_[0] == wire(t); }
  std::uint32_t address() const { return readLe32(&data_[kAddressOffset]); }
  void setAddress(std::uint32_t a) { writeLe32(&data_[kAddressOffset], a); }
  std::uint32_t payloadLength() const { return readLe32(&data_[kPayloadLengthOffset]); }

  // Shortens the payload to `payloadLength` bytes (no larger than now); the block is kept, only
  // the header and the size that goes on the wire change.
  void shrinkPayload(std::uint32_t payloadLength) {
    if (kHeaderLength + std::size_t(payloadLength) > size_) return;
    size_ = kHeaderLength + payloadLength;
    writeLe32(&data_[kPayloadLengthOffset], payloadLength);
  }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::uint8_t* payload() { return data_ + kHeaderLength; }
  const std::uint8_t* payload() const { return data_ + kHeaderLength; }

 private:
  explicit Message(std::size_t size)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), data_(bytes_.get()), size_(size) {}
  Message(std::uint8_t* bytes, std::size_t size) : data_(bytes), size_(size) {}

  std::unique_ptr<std::uint8_t[]> bytes_;  // null for a message in place
  std::unique_ptr<MessageKeeper> keeper_;
  std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace qv
