#include "discovery/advertisement.hpp"

namespace qv {

bool startAdvertisement(int) { return true; }
void stopAdvertisement() {}

}  // namespace qv
