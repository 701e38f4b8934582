#include "sharing/transfer_handlers.hpp"

#include "net/connection.hpp"
#include "net/dispatch.hpp"

namespace qv {
namespace {

bool echo(std::uint16_t id, MessagePtr& request) {
  queueMessage(id, Message::replyTo(*request, MessageType::EchoReply, 0));
  return true;
}

// The bare acknowledgement carries nothing of its request: every header byte but the type is zero.
bool bareAcknowledgement(std::uint16_t id, MessagePtr&) {
  queueMessage(id, std::make_unique<Message>(MessageType::BareAckReply, 0));
  return true;
}

bool liveness(std::uint16_t id, MessagePtr&) {
  withConnection(id, [](Connection& c) { c.touchRx(); });
  return true;
}

bool fixedAnswer(std::uint16_t id, MessagePtr& request) {
  queueMessage(id, Message::replyTo(*request, MessageType::FixedAnswer, 12));
  return true;
}

}  // namespace

void registerTransferHandlers() {
  setHandler(MessageType::Echo, echo);
  setHandler(MessageType::BareAck, bareAcknowledgement);
  setHandler(MessageType::Liveness, liveness);
  setHandler(MessageType::FixedAnswerRequest, fixedAnswer);
}

}  // namespace qv
