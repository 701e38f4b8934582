#include "sharing/transfer_handlers.hpp"

#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "sharing/device_requests.hpp"

namespace qv {
namespace {

bool echo(std::uint16_t id, MessagePtr& request) {
  queueMessage(id, Message::replyTo(*request, 17, 0));
  return true;
}

// The bare acknowledgement carries nothing of its request: every header byte but the type is zero.
bool bareAcknowledgement(std::uint16_t id, MessagePtr&) {
  queueMessage(id, std::make_unique<Message>(11, 0));
  return true;
}

bool liveness(std::uint16_t id, MessagePtr&) {
  withConnection(id, [](Connection& c) { c.touchRx(); });
  return true;
}

bool fixedAnswer(std::uint16_t id, MessagePtr& request) {
  queueMessage(id, Message::replyTo(*request, 34, 12));
  return true;
}

}  // namespace

void registerTransferHandlers() {
  setHandler(2, echo);
  setHandler(10, bareAcknowledgement);
  setHandler(15, liveness);
  setHandler(33, fixedAnswer);
  registerDeviceRequestHandlers();
}

}  // namespace qv
