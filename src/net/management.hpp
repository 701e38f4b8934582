#pragma once
// Server management requests: hello and server information (0/1), rename (40, 41 to all), custom
// events (47), and remote administration (54/55, 56/57, 69).

#include <cstdint>

#include "net/message.hpp"

namespace qv {

// Registers the handlers of types 0, 40, 47, 54, 56 and 69.
void registerManagementHandlers();

// The server information changed message (type 41), as broadcast after a rename and by the relay
// client when its state changes.
MessagePtr buildServerInfoChanged();

}  // namespace qv
