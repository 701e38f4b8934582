#include "sharing/binding.hpp"

namespace qv {

bool startBindWorker(int*) { return true; }
void stopBindWorker() {}

}  // namespace qv
