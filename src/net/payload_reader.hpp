#pragma once
// The one way handlers read client input: fields at message offsets (33 is the first payload
// byte, as the protocol tables count), each read checked against the bytes the message really
// holds. A read that does not fit yields a zero value and marks the reader failed; the handler
// asks `valid` once after its reads, which logs "Malformed <what> request from connection <id>"
// a single time and tells it to refuse. Handlers never sum field sizes themselves.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "net/message.hpp"

namespace qv {

class PayloadReader {
 public:
  explicit PayloadReader(const Message& message);

  // The payload length the message really carries (0 for a message shorter than its header).
  std::size_t payloadLength() const { return payloadLength_; }
  // True when `length` bytes starting at message offset `offset` lie inside the payload.
  bool has(std::size_t offset, std::size_t length) const;
  // Bytes from message offset `offset` to the end of the payload (0 when beyond it).
  std::size_t remaining(std::size_t offset) const;

  std::uint8_t u8(std::size_t offset);
  std::uint16_t u16(std::size_t offset);
  std::uint32_t u32(std::size_t offset);
  std::int32_t i32(std::size_t offset) { return static_cast<std::int32_t>(u32(offset)); }
  std::uint64_t u64(std::size_t offset);
  // `length` bytes at `offset`; an empty span (and failure) when they do not fit. A zero length
  // at the end of the payload is valid.
  std::span<const std::uint8_t> bytes(std::size_t offset, std::size_t length);
  // Text starting at `offset`, ending at its NUL, the payload's end or `maxLength` characters,
  // whichever comes first. Fails only when `offset` lies beyond the payload.
  std::string text(std::size_t offset, std::size_t maxLength);

  // Marks the request as inconsistent (a count or length the fields disagree on).
  void reject() { failed_ = true; }
  bool failed() const { return failed_; }

  // True when every read so far fitted; otherwise logs the malformed-request line (once per
  // reader) and returns false.
  bool valid(const char* what, std::uint16_t connectionId);

 private:
  const std::uint8_t* data_;
  std::size_t payloadLength_;
  bool failed_ = false;
  bool logged_ = false;
};

}  // namespace qv
