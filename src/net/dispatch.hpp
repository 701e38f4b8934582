#pragma once
// The message handler table and each connection's dispatch loop.
//
// A handler runs on the connection's dispatch thread as handler(connectionId, message) and
// returns true when it is done with the message (the dispatcher frees it), or false when it has
// taken the message over: moved it out of `message`, to free it later.

#include <cstdint>

#include "net/message.hpp"

namespace qv {

using MessageHandler = bool (*)(std::uint16_t connectionId, MessagePtr& message);

// Fills the message handler table from the one list of types and handlers in dispatch.cpp;
// called once at start-up before any service starts.
void registerHandlers();
// Clears the table (tests).
void clearHandlers();
// Sets one entry (tests, to stand in for a handler).
void setHandler(MessageType type, MessageHandler handler);
MessageHandler handlerFor(std::uint8_t type);

// The body of a connection's dispatch thread ("msgRx%u").
void dispatchLoop(std::uint16_t connectionId);

}  // namespace qv
