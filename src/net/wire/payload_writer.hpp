#pragma once
// The one way messages are filled: fields at message offsets (33 is the first payload byte, as
// the protocol tables count), the counterpart of PayloadReader. The message is made at its final
// size first; a write that would not fit inside the payload is dropped and marks the writer
// failed, so an encoder's mistake shows in its tests instead of overrunning the block.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "net/message.hpp"

namespace qv {

class PayloadWriter {
 public:
  explicit PayloadWriter(Message& message) : message_(message) {}

  void u8(std::size_t offset, std::uint8_t v);
  void u16(std::size_t offset, std::uint16_t v);
  void u32(std::size_t offset, std::uint32_t v);
  void i32(std::size_t offset, std::int32_t v) { u32(offset, static_cast<std::uint32_t>(v)); }
  void u64(std::size_t offset, std::uint64_t v);
  void bytes(std::size_t offset, std::span<const std::uint8_t> data);
  // At most `maxLength` characters of `text` (and never a NUL of its own: the payload is zeroed,
  // so a field longer than the text ends in zeros).
  void text(std::size_t offset, std::string_view text, std::size_t maxLength);

  bool failed() const { return failed_; }

 private:
  std::uint8_t* at(std::size_t offset, std::size_t length);

  Message& message_;
  bool failed_ = false;
};

}  // namespace qv
