#include "net/network_service.hpp"

#include "net/listener.hpp"
#include "net/reverse_clients.hpp"

namespace qv {

NetworkServiceList createNetworkServices(bool tls) {
  NetworkServiceList services;
  services.push_back(createListenerService(tls));
  services.push_back(createReverseClientService(tls));
  // The relay service joins the list when it is built.
  return services;
}

}  // namespace qv
