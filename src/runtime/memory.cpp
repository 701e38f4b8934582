#include "runtime/memory.hpp"

#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/logging.hpp"
#include "runtime/threads.hpp"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Arenas for the threads that allocate at once (receive, transmit, reapers); more only spread
// the same bytes over more heaps that each keep their own free memory.
constexpr int kArenaCount = 4;
// Every thread of the server is shallow: no recursion, no large frames. Far below the 8 MiB
// default, which on a 32-bit appliance would take the address space of a few hundred threads.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kThreadStack = 0;  // the sanitizers' frames need the default
#else
constexpr std::size_t kThreadStack = 512 * 1024;
#endif
// A pause in the releases this long ends a burst; a churn that never pauses is trimmed this often.
constexpr auto kQuiet = std::chrono::seconds(1);
constexpr auto kLongest = std::chrono::seconds(5);

struct Trimmer {
  std::mutex lock;
  std::condition_variable wake;
  bool pending = false;
  bool stop = false;
  Clock::time_point firstNote, lastNote;
  std::thread thread;
};

Trimmer& trimmer() {
  static auto* t = new Trimmer;  // notes may come from threads still ending at exit
  return *t;
}

void trimLoop() {
  Trimmer& t = trimmer();
  std::unique_lock<std::mutex> guard(t.lock);
  for (;;) {
    while (!t.stop && !t.pending) t.wake.wait(guard);
    if (t.stop) return;
    // Wait for the burst to pause, or for its longest stretch.
    for (;;) {
      const auto due = std::min(t.lastNote + kQuiet, t.firstNote + kLongest);
      if (t.stop) return;
      if (Clock::now() >= due) break;
      t.wake.wait_until(guard, due);
    }
    t.pending = false;
    guard.unlock();
    malloc_trim(0);
    guard.lock();
  }
}

}  // namespace

void tuneAllocator() {
  mallopt(M_ARENA_MAX, kArenaCount);
  // Without this every 1 MiB reply is a fresh mapping whose pages fault in one by one while the
  // transfer fills it: with a few transfers in flight that cost a server a third of its rate.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  if (kThreadStack) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) pthread_setattr_default_np(&attr);
      pthread_attr_destroy(&attr);
    }
  }
}

void noteMemoryReleased() {
  Trimmer& t = trimmer();
  {
    std::lock_guard<std::mutex> guard(t.lock);
    const auto now = Clock::now();
    if (!t.pending) t.firstNote = now;
    t.lastNote = now;
    t.pending = true;
  }
  t.wake.notify_one();
}

bool startMemoryTrimmer() {
  Trimmer& t = trimmer();
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.stop = false;
  }
  int err = 0;
  t.thread = startThread("memTrim", trimLoop, &err);
  if (!t.thread.joinable()) {
    logError("Error %d creating the memory trimmer thread, %s", err, strerror(err));
    return false;
  }
  return true;
}

void stopMemoryTrimmer() {
  Trimmer& t = trimmer();
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.stop = true;
  }
  t.wake.notify_all();
  if (t.thread.joinable()) t.thread.join();
}

}  // namespace qv
