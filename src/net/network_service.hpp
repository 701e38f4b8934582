#pragma once
// A network service: the listener, the reverse client service or the relay service. Start-up
// drives every service through the same operations in list order.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class NetworkService {
 public:
  virtual ~NetworkService() = default;
  virtual const char* name() const = 0;
  virtual bool init() = 0;
  // `listenPort` receives the port the listener serves on (for the advertisement).
  virtual bool start(int* listenPort) = 0;
  virtual bool run() = 0;
  virtual void stop() = 0;
  virtual void release() = 0;
  virtual void deinit() = 0;
};

using NetworkServiceList = std::vector<std::unique_ptr<NetworkService>>;

// The listener, the reverse client service and the relay service, in that order (their TLS
// flavours when `tls`).
NetworkServiceList createNetworkServices(bool tls);

// The services of the running server, for requests that address one by name (the relay switch).
// Start-up publishes its list and withdraws it (null) before the services are freed.
void publishNetworkServices(NetworkServiceList* services);
// Calls fn with the first published service whose name contains `fragment`, holding the lock of
// the published list; false when there is none.
bool withNetworkService(std::string_view fragment, const std::function<void(NetworkService&)>& fn);

}  // namespace qv
