#include "net/dispatch.hpp"

#include <array>

#include "net/connection.hpp"
#include "net/management.hpp"
#include "net/reverse_clients.hpp"
#include "relay/relay_service.hpp"
#include "runtime/logging.hpp"
#include "sharing/binding.hpp"
#include "sharing/device_requests.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/transfer_handlers.hpp"
#include "usb/device_description.hpp"
#include "usb/filters.hpp"
#include "usb/hub_ports.hpp"
#include "usb/kernel_handover.hpp"
#include "usb/nicknames.hpp"

namespace qv {
namespace {

bool acceptAndDiscard(std::uint16_t, MessagePtr&) { return true; }

struct HandlerEntry {
  MessageType type;
  MessageHandler handler;
};

// Every message type the server handles, in type order; all other types have no handler.
constexpr HandlerEntry kHandlers[] = {
    {MessageType::Hello, handleHello},                                // net/management
    {MessageType::Echo, handleEcho},                                  // sharing/transfer_handlers
    {MessageType::DeviceListRequest, handleDeviceListRequest},        // usb/device_description
    {MessageType::BareAck, handleBareAck},                            // sharing/transfer_handlers
    {MessageType::ControlTransfer, handleControlTransfer},            // sharing/device_requests
    {MessageType::Liveness, handleLiveness},                          // sharing/transfer_handlers
    {MessageType::BulkTransfer, handleBulkTransfer},                  // sharing/device_requests
    {MessageType::PortStatusRequest, handlePortStatus},               // sharing/transfer_handlers
    {MessageType::ResetDevice, handleResetDevice},                    // sharing/device_requests
    {MessageType::BindRequest, handleBind},                           // sharing/binding
    {MessageType::ClearHalt, handleClearHalt},                        // sharing/device_requests
    {MessageType::ResetEndpoint, handleResetEndpoint},                // sharing/device_requests
    {MessageType::AbortEndpoint, handleAbortEndpoint},                // sharing/device_requests
    {MessageType::FixedAnswerRequest, handleFixedAnswer},             // sharing/transfer_handlers
    {MessageType::UnbindRequest, handleUnbind},                       // sharing/binding
    {MessageType::IsoTransfer, handleIsoTransfer},                    // sharing/device_requests
    {MessageType::Rename, handleRename},                              // net/management
    {MessageType::SetNickname, handleNicknameChange},                 // usb/nicknames
    {MessageType::ForwardByUuid, handleForwardByUuid},                // sharing/transfer_handlers
    {MessageType::CustomEvent, handleCustomEvent},                    // net/management
    {MessageType::PortPower, handlePortPower},                        // sharing/transfer_handlers
    {MessageType::ResetPipe, handleResetPipe},                        // sharing/device_requests
    {MessageType::ResetAndRestore, handleResetAndRestore},            // sharing/device_requests
    {MessageType::AdminMenuRequest, handleAdminDocument},             // net/management
    {MessageType::RemoteCommand, handleRemoteCommand},                // net/management
    {MessageType::DirectControl, handleDirectControl},                // sharing/transfer_handlers
    {MessageType::IgnoreDevice, handleIgnoreRequest},                 // sharing/lifecycle
    {MessageType::AddReverseClient, handleAddReverseClient},          // net/reverse_clients
    {MessageType::RemoveReverseClient, handleRemoveReverseClient},    // net/reverse_clients
    {MessageType::ReverseClientListRequest, handleReverseClientList}, // net/reverse_clients
    {MessageType::DevicePassword, handleDevicePassword},              // usb/device_passwords
    {MessageType::NoOperation, acceptAndDiscard},                     // here
    {MessageType::SetAdminPassword, handleSetAdminPassword},          // net/management
    {MessageType::AllocStreams, handleAllocStreams},                  // sharing/device_requests
    {MessageType::FreeStreams, handleFreeStreams},                    // sharing/device_requests
    {MessageType::StreamTransfer, handleStreamTransfer},              // sharing/device_requests
    {MessageType::RelaySwitch, handleRelaySwitch},                    // relay/relay_service
    {MessageType::IsoPackedTransfer, handleIsoPackedTransfer},        // sharing/device_requests
    {MessageType::IgnoredListRequest, handleIgnoreListRequest},       // usb/filters
    {MessageType::UnignoreDevice, handleUnignoreRequest},             // usb/filters
    {MessageType::TimeBound, handleTimeBound},                        // sharing/transfer_handlers
    {MessageType::ClaimPort, claimPortHandler},                       // usb/hub_ports
    {MessageType::ReleasePort, releasePortHandler},                   // usb/hub_ports
    {MessageType::TimeIdle, handleTimeIdle},                          // sharing/transfer_handlers
    {MessageType::AutoprobeOff, autoprobeOffHandler},                 // usb/hub_ports
    {MessageType::AutoprobeOn, autoprobeOnHandler},                   // usb/hub_ports
    {MessageType::CapableClientsRequest, handleCapableClients},       // sharing/transfer_handlers
    {MessageType::ForwardById, handleForwardById},                    // sharing/transfer_handlers
};

// Strictly increasing types: each type once, and the list reads as the protocol's numbering.
constexpr bool inTypeOrder() {
  for (std::size_t i = 1; i < std::size(kHandlers); ++i)
    if (wire(kHandlers[i - 1].type) >= wire(kHandlers[i].type)) return false;
  return true;
}
static_assert(inTypeOrder(), "kHandlers lists each message type once, in type order");

// Filled once at start-up before any connection exists, then only read: no lock.
std::array<MessageHandler, 256> handlerTable{};

}  // namespace

void setHandler(MessageType type, MessageHandler handler) { handlerTable[wire(type)] = handler; }
MessageHandler handlerFor(std::uint8_t type) { return handlerTable[type]; }
void clearHandlers() { handlerTable.fill(nullptr); }

void registerHandlers() {
  for (const HandlerEntry& entry : kHandlers) handlerTable[wire(entry.type)] = entry.handler;
}

void handleMessage(std::uint16_t connectionId, MessagePtr m) {
  const std::uint8_t type = m->type();
  MessageHandler handler = handlerTable[type];
  if (!handler) return;  // no handler: freed unread
  if (handler(connectionId, m)) return;  // done: freed here
  // Taken over: the handler owns the message now. One that said so but left it here has a
  // fault; the message is freed here all the same, and the fault shows in the log.
  if (m) logError("Error, the handler of message type %u kept no hold of its message", unsigned(type));
}

bool handledOnReceive(std::uint8_t type) {
  switch (type) {
    case wire(MessageType::ControlTransfer):
    case wire(MessageType::BulkTransfer):
    case wire(MessageType::IsoTransfer):
    case wire(MessageType::StreamTransfer):
    case wire(MessageType::IsoPackedTransfer):
      return true;
    default:
      return false;
  }
}

void dispatchLoop(std::uint16_t connectionId) {
  for (;;) {
    TurnQueue<MessagePtr>* incoming = nullptr;
    if (!withConnection(connectionId, [&](Connection& c) { incoming = &c.incoming; })) break;
    // The queue lives as long as the record, which removal frees only after joining this thread.
    MessagePtr m = incoming->take();
    if (!m) break;
    handleMessage(connectionId, std::move(m));
    incoming->endTurn();
  }
  withAnyConnection(connectionId, [](Connection& c) { c.dispatchEnded = true; });
}

}  // namespace qv
