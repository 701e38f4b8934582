#include "sharing/mapped_buffers.hpp"

#include <cerrno>
#include <cstring>

#include "runtime/logging.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

// The mapping for a data area of `length` bytes: a power of two, and a page for the headroom.
std::size_t sizeClass(std::size_t length) {
  std::size_t size = kMinMappedBytes;
  while (size < length) size <<= 1;
  return size + kMinMappedBytes;
}

}  // namespace

MappedLease& MappedLease::operator=(MappedLease&& other) noexcept {
  if (this != &other) {
    giveBack();
    pool_ = std::move(other.pool_);
    data_ = other.data_;
    size_ = other.size_;
    fd_ = other.fd_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void MappedLease::giveBack() {
  if (data_ && pool_) pool_->giveBack(fd_, data_, size_);
  data_ = nullptr;
  size_ = 0;
  pool_.reset();
}

MappedPool::~MappedPool() {
  for (const Buffer& b : pooled_) usbfs().unmapBuffer(b.data, b.size);
}

void MappedPool::dropPooledLocked(std::vector<Buffer>& out) {
  out.insert(out.end(), pooled_.begin(), pooled_.end());
  pooled_.clear();
  pooledBytes_ = 0;
}

MappedLease MappedPool::lease(int fd, std::size_t length) {
  if (length < kMinMappedBytes || length > kMaxMappedBytes || fd < 0) return {};
  const std::size_t size = sizeClass(length);
  MappedLease lease;
  std::vector<Buffer> stale;
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd != fd_) {
      // A new descriptor (the device was reopened): the old one's buffers would be plain memory
      // to it, and whether it maps is to be seen again.
      dropPooledLocked(stale);
      fd_ = fd;
      refused_ = false;
      used_ = false;
    }
    if (refused_) return {};
    for (auto it = pooled_.begin(); it != pooled_.end(); ++it) {
      if (it->size != size) continue;
      lease.data_ = it->data;
      pooledBytes_ -= it->size;
      pooled_.erase(it);
      break;
    }
  }
  for (const Buffer& b : stale) usbfs().unmapBuffer(b.data, b.size);
  if (!lease.data_) {
    // Mapped outside the lock: the kernel allocates and zeroes the memory.
    int error = 0;
    void* mapped = usbfs().mapBuffer(fd, size, &error);
    if (!mapped) {
      bool log = false;
      if (error != -ENOMEM) {
        std::lock_guard<std::mutex> guard(lock_);
        log = fd_ == fd && !refused_;
        if (fd_ == fd) refused_ = true;
      }
      if (log)
        logInfo("Device %u: usbfs refuses mapped buffers (error %d, %s), bulk IN data go through the kernel's own",
                address_, -error, strerror(-error));
      return {};
    }
    lease.data_ = static_cast<std::uint8_t*>(mapped);
    std::lock_guard<std::mutex> guard(lock_);
    first = fd_ == fd && !used_;
    if (first) used_ = true;
  }
  if (first) logAt(kLogDebug, "Device %u: bulk IN data land in mapped usbfs buffers", address_);
  lease.pool_ = shared_from_this();
  lease.size_ = size;
  lease.fd_ = fd;
  return lease;
}

void MappedPool::forgetDescriptor() {
  std::vector<Buffer> stale;
  {
    std::lock_guard<std::mutex> guard(lock_);
    dropPooledLocked(stale);
    fd_ = -1;
  }
  for (const Buffer& b : stale) usbfs().unmapBuffer(b.data, b.size);
}

void MappedPool::giveBack(int fd, std::uint8_t* data, std::size_t size) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd == fd_ && pooledBytes_ + size <= kPooledBytes) {
      pooled_.push_back({data, size});
      pooledBytes_ += size;
      return;
    }
  }
  usbfs().unmapBuffer(data, size);
}

}  // namespace qv
