#pragma once
// The request handlers that reach a bound device through its operation queue: the transfers
// (control 13, bulk or interrupt 18, bulk stream 74, isochronous 36 and 77) and the device control
// requests (reset 22, clear halt 26, reset endpoint 28, abort endpoint 30, reset pipe 50, reset
// and restore 51, stream allocation 70 and release 72).
//
// Every handler checks the request's lengths against its payload, that the sending connection
// holds the device, and for IN transfers the size of the reply and the connection's transfer
// budget, before anything reaches the device; a refused request is answered at once with its
// reply type carrying -EINVAL, -ENODEV or -ENOMEM. Transfer handlers keep the request message
// (OUT URBs point into it) until the reply has been queued.


#include <cstdint>

#include "net/message.hpp"

namespace qv {

// The table is in net/dispatch.cpp.
bool handleControlTransfer(std::uint16_t connectionId, MessagePtr& message);
bool handleBulkTransfer(std::uint16_t connectionId, MessagePtr& message);
bool handleStreamTransfer(std::uint16_t connectionId, MessagePtr& message);
bool handleIsoTransfer(std::uint16_t connectionId, MessagePtr& message);
bool handleIsoPackedTransfer(std::uint16_t connectionId, MessagePtr& message);
bool handleResetDevice(std::uint16_t connectionId, MessagePtr& message);
bool handleClearHalt(std::uint16_t connectionId, MessagePtr& message);
bool handleResetEndpoint(std::uint16_t connectionId, MessagePtr& message);
bool handleAbortEndpoint(std::uint16_t connectionId, MessagePtr& message);
bool handleResetPipe(std::uint16_t connectionId, MessagePtr& message);
bool handleResetAndRestore(std::uint16_t connectionId, MessagePtr& message);
bool handleAllocStreams(std::uint16_t connectionId, MessagePtr& message);
bool handleFreeStreams(std::uint16_t connectionId, MessagePtr& message);

}  // namespace qv
