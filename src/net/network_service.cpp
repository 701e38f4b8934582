#include "net/network_service.hpp"

namespace qv {

NetworkServiceList createNetworkServices(bool /*tls*/) {
  // The listener, reverse client and relay services join this list as they are built.
  return {};
}

}  // namespace qv
