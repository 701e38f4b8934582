#include "net/network_service.hpp"

#include <mutex>

#include "net/listener.hpp"
#include "net/reverse_clients.hpp"
#include "relay/relay_service.hpp"

namespace qv {

NetworkServiceList createNetworkServices(bool tls) {
  NetworkServiceList services;
  services.push_back(createListenerService(tls));
  services.push_back(createReverseClientService(tls));
  services.push_back(createRelayService(tls));
  return services;
}

namespace {
std::mutex publishedLock;
NetworkServiceList* published = nullptr;  // guarded by publishedLock
}  // namespace

void publishNetworkServices(NetworkServiceList* services) {
  std::lock_guard<std::mutex> guard(publishedLock);
  published = services;
}

bool withNetworkService(std::string_view fragment, const std::function<void(NetworkService&)>& fn) {
  std::lock_guard<std::mutex> guard(publishedLock);
  if (!published) return false;
  for (auto& service : *published) {
    if (std::string_view(service->name()).find(fragment) != std::string_view::npos) {
      fn(*service);
      return true;
    }
  }
  return false;
}

}  // namespace qv
