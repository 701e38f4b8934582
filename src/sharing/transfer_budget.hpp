#pragma once
// The memory a client can make the server hold for its transfers: the IN reply buffers of one
// connection's unanswered transfers are counted, and a transfer that would take the count past
// kTransferBudgetLimit is refused. A reservation is a movable handle that gives its bytes back
// when it is released or destroyed, so a transfer that is answered, dropped or abandoned cannot
// keep its share.

#include <cstdint>
#include <optional>

namespace qv {

inline constexpr std::uint64_t kTransferBudgetLimit = std::uint64_t(256) << 20;

class TransferBudget {
 public:
  TransferBudget() = default;
  TransferBudget(TransferBudget&& other) noexcept;
  TransferBudget& operator=(TransferBudget&& other) noexcept;
  TransferBudget(const TransferBudget&) = delete;
  TransferBudget& operator=(const TransferBudget&) = delete;
  ~TransferBudget() { release(); }

  // `bytes` more for connection `connectionId`, or nothing when its total would pass the limit.
  static std::optional<TransferBudget> reserve(std::uint16_t connectionId, std::uint64_t bytes);

  void release();
  std::uint64_t bytes() const { return bytes_; }

 private:
  TransferBudget(std::uint16_t connectionId, std::uint64_t bytes) : connectionId_(connectionId), bytes_(bytes) {}
  std::uint16_t connectionId_ = 0;
  std::uint64_t bytes_ = 0;
};

// The bytes connection `connectionId` holds reserved now.
std::uint64_t transferBytesReserved(std::uint16_t connectionId);

}  // namespace qv
