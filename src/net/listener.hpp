#pragma once
// The listener services: "TCP Service" (plain) and "TCP SSL Service" (TLS, when SSLCert is set).

#include <memory>

#include "net/network_service.hpp"

namespace qv {

std::unique_ptr<NetworkService> createListenerService(bool tls);

}  // namespace qv
