#pragma once
// Reverse clients: the server opens the connection towards clients listed in ReverseClients
// (SSLReverseClients with TLS), and clients edit that list with message types 62, 63 and 64.

#include <cstdint>
#include <memory>

#include "net/message.hpp"
#include "net/network_service.hpp"

namespace qv {

// "TCP Reverse Service" / "TCP SSL Reverse Service".
std::unique_ptr<NetworkService> createReverseClientService(bool tls);

// The handlers of types 62, 63 and 64 (the table is in net/dispatch.cpp).
bool handleAddReverseClient(std::uint16_t connectionId, MessagePtr& message);
bool handleRemoveReverseClient(std::uint16_t connectionId, MessagePtr& message);
bool handleReverseClientList(std::uint16_t connectionId, MessagePtr& message);

}  // namespace qv
