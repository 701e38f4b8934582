// One counter per connection that has reservations, under one mutex that is taken alone (no other
// lock is held or taken inside it).
#include "sharing/transfer_budget.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace qv {
namespace {

struct Counters {
  std::mutex lock;
  std::unordered_map<std::uint16_t, std::uint64_t> reserved;
};

// Never destroyed: transfers still in flight at exit give their bytes back after statics are gone.
Counters& counters() {
  static auto* c = new Counters;
  return *c;
}

}  // namespace

TransferBudget::TransferBudget(TransferBudget&& other) noexcept
    : connectionId_(other.connectionId_), bytes_(std::exchange(other.bytes_, 0)) {}

TransferBudget& TransferBudget::operator=(TransferBudget&& other) noexcept {
  if (this != &other) {
    release();
    connectionId_ = other.connectionId_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

std::optional<TransferBudget> TransferBudget::reserve(std::uint16_t connectionId, std::uint64_t bytes) {
  Counters& c = counters();
  std::lock_guard<std::mutex> guard(c.lock);
  std::uint64_t& total = c.reserved[connectionId];
  if (bytes > kTransferBudgetLimit - total) {
    if (total == 0) c.reserved.erase(connectionId);
    return std::nullopt;
  }
  total += bytes;
  return TransferBudget(connectionId, bytes);
}

void TransferBudget::release() {
  if (bytes_ == 0) return;
  Counters& c = counters();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.reserved.find(connectionId_);
  if (it != c.reserved.end()) {
    it->second -= bytes_ < it->second ? bytes_ : it->second;
    if (it->second == 0) c.reserved.erase(it);
  }
  bytes_ = 0;
}

std::uint64_t transferBytesReserved(std::uint16_t connectionId) {
  Counters& c = counters();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.reserved.find(connectionId);
  return it == c.reserved.end() ? 0 : it->second;
}

}  // namespace qv
