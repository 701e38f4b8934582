#pragma once
// Reverse clients: the server opens the connection towards clients listed in ReverseClients
// (SSLReverseClients with TLS), and clients edit that list with message types 62, 63 and 64.

#include <memory>

#include "net/network_service.hpp"

namespace qv {

// "TCP Reverse Service" / "TCP SSL Reverse Service".
std::unique_ptr<NetworkService> createReverseClientService(bool tls);

// Registers the handlers of types 62, 63 and 64.
void registerReverseClientHandlers();

}  // namespace qv
