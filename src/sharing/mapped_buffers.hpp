#pragma once
// Bulk IN buffers mapped from a device's usbfs node, pooled per device.
//
// A URB whose buffer lies in memory mapped from the node (usb/usbfs.hpp, mapBuffer) is received
// there directly: the kernel neither allocates and zeroes a buffer of its own per submit (64
// pages for 1 MiB, under the device's lock) nor copies it out at reap. Each buffer has
// kMappedHeadroom bytes before its data, where the relay lays the reply's header, so that the
// reply is sent from the mapped memory itself, without a copy; the relay zeroes what did not
// arrive, so a buffer that is reused never shows a client bytes of an earlier transfer. Data
// areas come in power-of-two sizes from kMinMappedBytes to kMaxMappedBytes (each mapping one page
// more, for the headroom) and go back to the pool when their reply is freed; the pool keeps at
// most kPooledBytes, since mapped memory counts against usbfs_memory_mb while it is held.
//
// When the node refuses a mapping (other than for want of memory, which is retried next time)
// the device goes on with the kernel's own buffers: logged once per descriptor at info level.
// The first mapping of a descriptor is logged at debug level, so that a run shows which path
// served it. The pool's lock is taken alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

inline constexpr std::size_t kMinMappedBytes = 4096;
inline constexpr std::size_t kMaxMappedBytes = std::size_t(4) << 20;
inline constexpr std::size_t kPooledBytes = std::size_t(8) << 20;
// Room before a lease's data, within its mapping; the data start 64-byte aligned.
inline constexpr std::size_t kMappedHeadroom = 64;

class MappedPool;

// One mapped buffer, given back to its pool when destroyed. Move-only; empty when none.
class MappedLease {
 public:
  MappedLease() = default;
  MappedLease(MappedLease&& other) noexcept { *this = std::move(other); }
  MappedLease& operator=(MappedLease&& other) noexcept;
  MappedLease(const MappedLease&) = delete;
  MappedLease& operator=(const MappedLease&) = delete;
  ~MappedLease() { giveBack(); }

  // The data area, of at least the length leased, with kMappedHeadroom bytes of the mapping
  // before it.
  std::uint8_t* data() const { return data_ ? data_ + kMappedHeadroom : nullptr; }
  std::size_t size() const { return size_; }  // of the whole mapping
  explicit operator bool() const { return data_ != nullptr; }

 private:
  friend class MappedPool;
  void giveBack();
  std::shared_ptr<MappedPool> pool_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int fd_ = -1;
};

class MappedPool : public std::enable_shared_from_this<MappedPool> {
 public:
  explicit MappedPool(std::uint32_t address) : address_(address) {}
  ~MappedPool();
  MappedPool(const MappedPool&) = delete;
  MappedPool& operator=(const MappedPool&) = delete;

  // A buffer with a data area of at least `length` bytes mapped from descriptor `fd`, or an empty
  // lease when the length is outside the mapped sizes or the node gives none.
  MappedLease lease(int fd, std::size_t length);
  // The descriptor is about to be closed: its pooled mappings go now, since a mapping keeps the
  // usbfs file open (and its claims and memory held) after close. Leases still out are unmapped
  // when they come back.
  void forgetDescriptor();

 private:
  friend class MappedLease;
  struct Buffer {
    std::uint8_t* data;
    std::size_t size;
  };
  void giveBack(int fd, std::uint8_t* data, std::size_t size);
  void dropPooledLocked(std::vector<Buffer>& out);

  const std::uint32_t address_;
  std::mutex lock_;
  int fd_ = -1;             // the descriptor the pooled buffers and the flags below are for
  bool refused_ = false;
  bool used_ = false;
  std::vector<Buffer> pooled_;
  std::size_t pooledBytes_ = 0;
};

}  // namespace qv
