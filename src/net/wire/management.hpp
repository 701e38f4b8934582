#pragma once
// The management family. Offsets count from the start of the message.
//
// Text requests: rename (40), custom event (47), reverse client add (62) and remove (63) carry one
// text from the first payload byte; clients send it with its NUL, the server reads it up to a NUL
// or the payload's end, so either reading agrees. The reverse client list (65) and the
// administration document (55) answer 64 and 54; the list carries no tag.
//
// The remote command: the request (56) and its answer (57). Both payloads, like the
// administration document and the administration password (69), are encrypted whole with the
// administration password (net/admin_cipher.hpp); what is laid out here is the plain text.
// Request: command length, first and second routing field lengths, then the command and the two
// routing fields. Answer: output length and the two routing lengths, then the output and the
// routing fields copied from the request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/message.hpp"
#include "net/payload_reader.hpp"

namespace qv::proto {

inline constexpr std::size_t kManagementText = 33;  // 40, 47, 62, 63, 65, 69
inline constexpr std::size_t kAdminDocument = 33;   // 55, the whole payload

// A text request of type 40, 47, 62 or 63 with a zero tag: `text` and its NUL.
MessagePtr encodeTextRequest(MessageType type, std::string_view text);
// The server's read of a text request: at most `maxLength` characters, up to the first NUL. An
// empty payload leaves `reader` failed when `required` (rename and custom events need a text).
std::string readTextRequest(PayloadReader& reader, std::size_t maxLength, bool required);

// The reverse client list (65): untagged, the comma-separated list and its NUL.
MessagePtr encodeReverseClientList(std::string_view list);
// Type 65: the text before the first NUL (the whole payload without one), else nullopt.
std::optional<std::string> decodeReverseClientList(const Message& m);

// The administration document answering `request` (its tag and address), still plain: the server
// encrypts the payload in place.
MessagePtr encodeAdminDocument(const Message& request, std::string_view document);
// Type 55, its payload whole (decrypted by the caller), else nullopt.
std::optional<std::string> decodeAdminDocument(const Message& m);

// Administration password change (69), plain: the password and no NUL.
MessagePtr encodeAdminPassword(std::string_view password);
struct AdminPasswordText {
  std::string password;     // up to the first NUL
  bool junkAfterNul = false;  // NUL padding after it is fine, anything else is not
};
// The server's read of a decrypted request; an empty payload leaves `reader` failed.
AdminPasswordText readAdminPassword(PayloadReader& reader);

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
