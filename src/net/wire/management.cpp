#include "net/wire/management.hpp"

#include <algorithm>

#include "net/wire/payload_writer.hpp"
#include "net/wire/text_message.hpp"

namespace qv::proto {

MessagePtr encodeTextRequest(MessageType type, std::string_view text) { return encodeTextMessage(type, text); }

std::string readTextRequest(PayloadReader& reader, std::size_t maxLength, bool required) {
  if (required && reader.payloadLength() == 0) {
    reader.reject();
    return {};
  }
  return reader.text(kManagementText, maxLength);
}

MessagePtr encodeReverseClientList(std::string_view list) {
  return encodeTextMessage(MessageType::ReverseClientList, list);
}

std::optional<std::string> decodeReverseClientList(const Message& m) {
  return decodeTextMessage(m, MessageType::ReverseClientList);
}

MessagePtr encodeAdminDocument(const Message& request, std::string_view document) {
  MessagePtr reply = Message::replyTo(request, MessageType::AdminMenu, std::uint32_t(document.size()));
  PayloadWriter(*reply).text(kAdminDocument, document, document.size());
  return reply;
}

std::optional<std::string> decodeAdminDocument(const Message& m) {
  if (!m.is(MessageType::AdminMenu) || !m.wellFormed()) return std::nullopt;
  PayloadReader r(m);
  const auto b = r.bytes(kAdminDocument, r.payloadLength());
  return std::string(b.begin(), b.end());
}

MessagePtr encodeAdminPassword(std::string_view password) {
  auto m = std::make_unique<Message>(MessageType::SetAdminPassword, std::uint32_t(password.size()));
  PayloadWriter(*m).text(kManagementText, password, password.size());
  return m;
}

AdminPasswordText readAdminPassword(PayloadReader& reader) {
  AdminPasswordText t;
  const std::size_t length = reader.payloadLength();
  if (length == 0) {
    reader.reject();
    return t;
  }
  t.password = reader.text(kManagementText, length);
  const auto after = reader.bytes(kManagementText + t.password.size(), length - t.password.size());
  t.junkAfterNul = std::any_of(after.begin(), after.end(), [](std::uint8_t b) { return b != 0; });
  return t;
}

MessagePtr encodeRemoteCommand(std::string_view command, std::string_view first, std::string_view second) {
  auto m = std::make_unique<Message>(MessageType::RemoteCommand,
                                     std::uint32_t(kRemoteCommandFixed + command.size() + first.size() + second.size()));
  PayloadWriter w(*m);
  w.u32(kRemoteCommandLength, std::uint32_t(command.size()));
  w.u32(kRemoteFirstLength, std::uint32_t(first.size()));
  w.u32(kRemoteSecondLength, std::uint32_t(second.size()));
  w.text(kRemoteCommandText, command, command.size());
  w.text(kRemoteCommandText + command.size(), first, first.size());
  w.text(kRemoteCommandText + command.size() + first.size(), second, second.size());
  return m;
}

RemoteCommandLengths readRemoteCommandLengths(PayloadReader& reader) {
  RemoteCommandLengths l;
  l.command = reader.u32(kRemoteCommandLength);
  l.first = reader.u32(kRemoteFirstLength);
  l.second = reader.u32(kRemoteSecondLength);
  return l;
}

MessagePtr encodeRemoteCommandAnswer(const Message& request, std::string_view output, std::size_t firstLength,
                                     std::size_t secondLength, std::span<const std::uint8_t> routing) {
  const std::size_t length = kRemoteCommandFixed + output.size() + routing.size();
  MessagePtr reply = Message::replyTo(request, MessageType::RemoteCommandReply, std::uint32_t(length));
  PayloadWriter w(*reply);
  w.u32(kRemoteOutputLength, std::uint32_t(output.size()));
  w.u32(kRemoteAnswerFirstLength, std::uint32_t(firstLength));
  w.u32(kRemoteAnswerSecondLength, std::uint32_t(secondLength));
  w.text(kRemoteOutput, output, output.size());
  w.bytes(kRemoteOutput + output.size(), routing);
  return reply;
}

std::optional<RemoteCommandAnswer> decodeRemoteCommandAnswer(const Message& m) {
  if (!m.is(MessageType::RemoteCommandReply) || !m.wellFormed()) return std::nullopt;
  PayloadReader r(m);
  const std::uint64_t out = r.u32(kRemoteOutputLength), first = r.u32(kRemoteAnswerFirstLength),
                      second = r.u32(kRemoteAnswerSecondLength);
  if (r.failed() || kRemoteCommandFixed + out + first + second != r.payloadLength()) return std::nullopt;
  auto text = [&](std::size_t at, std::size_t length) {
    const auto b = r.bytes(at, length);
    return std::string(b.begin(), b.end());
  };
  RemoteCommandAnswer a;
  a.output = text(kRemoteOutput, out);
  a.first = text(kRemoteOutput + out, first);
  a.second = text(kRemoteOutput + out + first, second);
  if (r.failed()) return std::nullopt;
  return a;
}

}  // namespace qv::proto
