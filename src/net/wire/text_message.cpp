#include "net/wire/text_message.hpp"

#include "net/payload_reader.hpp"
#include "net/wire/payload_writer.hpp"

namespace qv::proto {

MessagePtr encodeTextMessage(MessageType type, std::string_view text) {
  auto m = std::make_unique<Message>(type, std::uint32_t(text.size() + 1));
  PayloadWriter(*m).text(kTextMessageText, text, text.size());
  return m;
}

std::optional<std::string> decodeTextMessage(const Message& m, MessageType type) {
  if (!m.is(type) || !m.wellFormed()) return std::nullopt;
  PayloadReader r(m);
  return r.text(kTextMessageText, r.payloadLength());
}

}  // namespace qv::proto
