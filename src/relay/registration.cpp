// Placeholder until the exchange lands: every attempt finds no relay.
#include "relay/registration.hpp"

namespace qv {

RegistrationOutcome registerWithRelay(const RegistrationRequest&, Registration* out) {
  *out = Registration{};
  return RegistrationOutcome::NoAnswer;
}

std::vector<in_addr> registrationAddresses() { return {}; }

}  // namespace qv
