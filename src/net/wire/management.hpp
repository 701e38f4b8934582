#pragma once
// The management family's remote command: the request (56) and its answer (57). Both payloads
// are encrypted whole with the administration password (net/admin_cipher.hpp); what is laid out
// here is the plain text. Request: command length, first and second routing field lengths, then
// the command and the two routing fields. Answer: output length and the two routing lengths, then
// the output and the routing fields copied from the request. Offsets count from the start of the
// message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/message.hpp"
#include "net/payload_reader.hpp"

namespace qv::proto {

inline constexpr std::size_t kRemoteCommandFixed = 12;
// Request (56).
inline constexpr std::size_t kRemoteCommandLength = 33;
inline constexpr std::size_t kRemoteFirstLength = 37;
inline constexpr std::size_t kRemoteSecondLength = 41;
inline constexpr std::size_t kRemoteCommandText = 45;
// Answer (57).
inline constexpr std::size_t kRemoteOutputLength = 33;
inline constexpr std::size_t kRemoteAnswerFirstLength = 37;
inline constexpr std::size_t kRemoteAnswerSecondLength = 41;
inline constexpr std::size_t kRemoteOutput = 45;

// The plain request with a zero tag.
MessagePtr encodeRemoteCommand(std::string_view command, std::string_view first, std::string_view second);

struct RemoteCommandLengths {
  std::uint32_t command = 0, first = 0, second = 0;
};
// The three lengths as the server reads them (a payload shorter than the fixed part leaves
// `reader` failed).
RemoteCommandLengths readRemoteCommandLengths(PayloadReader& reader);

// The plain answer to `request`: `output`, then `routing` (the request's two routing fields, of
// `firstLength` and `secondLength` bytes).
MessagePtr encodeRemoteCommandAnswer(const Message& request, std::string_view output, std::size_t firstLength,
                                     std::size_t secondLength, std::span<const std::uint8_t> routing);

struct RemoteCommandAnswer {
  std::string output, first, second;
};
// A plain answer whose lengths account for its payload exactly, else nullopt.
std::optional<RemoteCommandAnswer> decodeRemoteCommandAnswer(const Message& m);

}  // namespace qv::proto
