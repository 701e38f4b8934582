#include "net/dispatch.hpp"

#include <array>

#include "net/connection.hpp"
#include "net/management.hpp"
#include "net/reverse_clients.hpp"
#include "relay/relay_service.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/transfer_handlers.hpp"
#include "usb/device_description.hpp"
#include "usb/filters.hpp"
#include "usb/hub_ports.hpp"
#include "usb/nicknames.hpp"

namespace qv {
namespace {

// Filled once at start-up before any connection exists, then only read: no lock.
std::array<MessageHandler, 256> handlerTable{};

bool acceptAndDiscard(std::uint16_t, MessagePtr&) { return true; }

}  // namespace

void setHandler(MessageType type, MessageHandler handler) { handlerTable[wire(type)] = handler; }
MessageHandler handlerFor(std::uint8_t type) { return handlerTable[type]; }
void clearHandlers() { handlerTable.fill(nullptr); }

void registerHandlers() {
  registerManagementHandlers();
  registerReverseClientHandlers();
  registerTransferHandlers();
  registerDescriptionHandlers();
  registerNicknameHandlers();
  registerFilterHandlers();
  registerHubPortHandlers();
  registerLifecycleHandlers();
  registerRelayHandlers();
  setHandler(MessageType::NoOperation, acceptAndDiscard);
}

void dispatchLoop(std::uint16_t connectionId) {
  for (;;) {
    LockedList<MessagePtr>* incoming = nullptr;
    if (!withConnection(connectionId, [&](Connection& c) { incoming = &c.incoming; })) break;
    // The queue lives as long as the record, which removal frees only after joining this thread.
    MessagePtr m = incoming->pop();
    if (!m) break;
    MessageHandler handler = handlerTable[m->type()];
    if (!handler) continue;  // no handler: freed unread
    handler(connectionId, m);
    // true: done, freed here; false: the handler took the message out of `m`.
  }
  withAnyConnection(connectionId, [](Connection& c) { c.dispatchEnded = true; });
}

}  // namespace qv
