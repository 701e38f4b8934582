#pragma once
// Thread conventions: long-lived threads are joinable and joined by whoever stops them; one-shot
// work runs detached and owns its arguments; queue consumers stop on a null item; polling threads
// test an atomic stop flag at least once a second.

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace qv {

// Names the calling thread; longer names are cut to the platform's limit (15 characters).
void setThreadName(const std::string& name);

// Starts a joinable thread that carries `name`. The callable and its bound arguments are owned by
// the new thread. Returns an empty (non-joinable) std::thread if the thread cannot be created;
// `err` then holds the error number.
template <typename Fn>
std::thread startThread(std::string name, Fn&& fn, int* err = nullptr) {
  try {
    return std::thread([name = std::move(name), fn = std::forward<Fn>(fn)]() mutable {
      setThreadName(name);
      fn();
    });
  } catch (const std::system_error& e) {
    if (err) *err = e.code().value();
    return std::thread();
  }
}

// Runs `fn` on a detached thread named `name`; returns false (and sets `err`) if it cannot start.
template <typename Fn>
bool startDetached(std::string name, Fn&& fn, int* err = nullptr) {
  std::thread t = startThread(std::move(name), std::forward<Fn>(fn), err);
  if (!t.joinable()) return false;
  t.detach();
  return true;
}

// Sleeps up to `seconds` in steps of at most one second; returns early (false) once `stop` is set.
bool sleepUnlessStopped(const std::atomic<bool>& stop, int seconds);

}  // namespace qv
