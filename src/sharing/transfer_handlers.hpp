#pragma once
// The small message handlers of the sharing engine (the table is in net/dispatch.cpp).

#include <cstdint>

#include "net/message.hpp"

namespace qv {

// Echo (2), bare acknowledgement (10), client liveness (15), fixed answer (33).
bool handleEcho(std::uint16_t connectionId, MessagePtr& message);
bool handleBareAck(std::uint16_t connectionId, MessagePtr& message);
bool handleLiveness(std::uint16_t connectionId, MessagePtr& message);
bool handleFixedAnswer(std::uint16_t connectionId, MessagePtr& message);
// Hub port status (20), port power (48) and direct control (59): each on a detached thread.
bool handlePortStatus(std::uint16_t connectionId, MessagePtr& message);
bool handlePortPower(std::uint16_t connectionId, MessagePtr& message);
bool handleDirectControl(std::uint16_t connectionId, MessagePtr& message);
// Time bound (81), time idle (85), clients able to use a device (89).
bool handleTimeBound(std::uint16_t connectionId, MessagePtr& message);
bool handleTimeIdle(std::uint16_t connectionId, MessagePtr& message);
bool handleCapableClients(std::uint16_t connectionId, MessagePtr& message);
// Forwarding to another connection by uuid (45) or by id (91).
bool handleForwardByUuid(std::uint16_t connectionId, MessagePtr& message);
bool handleForwardById(std::uint16_t connectionId, MessagePtr& message);

}  // namespace qv
