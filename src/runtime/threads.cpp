#include "runtime/threads.hpp"

#include <pthread.h>

namespace qv {

void setThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool sleepUnlessStopped(const std::atomic<bool>& stop, int seconds) {
  for (int i = 0; i < seconds; ++i) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return !stop.load();
}

}  // namespace qv
