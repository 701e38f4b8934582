#include "sharing/urb_relay.hpp"

namespace qv {

bool startCompletionWorker() { return true; }
void stopCompletionWorker() {}

}  // namespace qv
