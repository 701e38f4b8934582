#pragma once
// Server management requests: hello and server information (0/1), rename (40, 41 to all), custom
// events (47), and remote administration (54/55, 56/57, 69).

#include <cstdint>

#include "net/message.hpp"

namespace qv {

// The handlers of types 0, 40, 47, 54, 56 and 69 (the table is in net/dispatch.cpp).
bool handleHello(std::uint16_t connectionId, MessagePtr& message);
bool handleRename(std::uint16_t connectionId, MessagePtr& message);
bool handleCustomEvent(std::uint16_t connectionId, MessagePtr& message);
bool handleAdminDocument(std::uint16_t connectionId, MessagePtr& message);
bool handleRemoteCommand(std::uint16_t connectionId, MessagePtr& message);
bool handleSetAdminPassword(std::uint16_t connectionId, MessagePtr& message);

// The server information changed message (type 41), as broadcast after a rename and by the relay
// client when its state changes.
MessagePtr buildServerInfoChanged();

}  // namespace qv
