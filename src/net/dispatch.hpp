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

// Runs the handler of `message`'s type on the calling thread, which holds the turn of the
// connection's incoming queue (the dispatch thread, or the receive thread, see below).
void handleMessage(std::uint16_t connectionId, MessagePtr message);
// The request types whose handlers never wait (the transfers: they check, allocate the reply and
// submit or queue): the receive thread handles one itself when the incoming queue is empty and
// the dispatch thread idle, which saves a thread hand-over per request. Any other type, and any
// request that finds others waiting, goes through the dispatch thread, so the order of handling
// is the order of arrival.
bool handledOnReceive(std::uint8_t type);

// The body of a connection's dispatch thread ("msgRx%u").
void dispatchLoop(std::uint16_t connectionId);

}  // namespace qv
