#include "runtime/kernel_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv {

namespace {

// Never destroyed: any thread may build a path while the process exits.
std::string& gHostRoot = *new std::string;

constexpr std::size_t kReadChunk = 4096;

// True when `path` is `top` or lies below it ("/sysfoo" is not below "/sys").
bool underComponent(std::string_view path, std::string_view top) {
  return path.substr(0, top.size()) == top && (path.size() == top.size() || path[top.size()] == '/');
}

}  // namespace

void setHostRoot(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  gHostRoot = std::move(root);
}

const std::string& hostRoot() { return gHostRoot; }

std::string hostPath(std::string_view path) {
  if (!gHostRoot.empty() &&
      (underComponent(path, "/sys") || underComponent(path, "/proc") || underComponent(path, "/dev")))
    return gHostRoot + std::string(path);
  return std::string(path);
}

std::string fromHostPath(std::string_view path) {
  if (gHostRoot.empty() || !underComponent(path, gHostRoot)) return std::string(path);
  path.remove_prefix(gHostRoot.size());
  return path.empty() ? std::string("/") : std::string(path);
}

KernelFile::~KernelFile() {
  if (fd_ >= 0) ::close(fd_);
}

int KernelFile::open(std::string_view path, int flags) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(hostPath(path).c_str(), flags | O_CLOEXEC);
  return fd_ < 0 ? -errno : 0;
}

int KernelFile::read(std::string* out, std::size_t max) {
  if (fd_ < 0) return -EBADF;
  const std::size_t start = out->size();
  std::size_t got = 0;
  while (got < max) {
    const std::size_t chunk = std::min(kReadChunk, max - got);
    out->resize(start + got + chunk);
    const ssize_t n = ::read(fd_, out->data() + start + got, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      out->resize(start + got);
      return -err;
    }
    got += static_cast<std::size_t>(n);
    if (n == 0) break;
  }
  out->resize(start + got);
  return static_cast<int>(got);
}

int KernelFile::write(std::string_view text) {
  if (fd_ < 0) return -EBADF;
  ssize_t n;
  do n = ::write(fd_, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  return static_cast<std::size_t>(n) == text.size() ? 0 : -EIO;
}

int readKernelFile(std::string_view path, std::size_t max, std::string* out) {
  out->clear();
  KernelFile file;
  if (const int rc = file.open(path, O_RDONLY); rc < 0) return rc;
  return file.read(out, max);
}

int writeKernelFile(std::string_view path, std::string_view text) {
  KernelFile file;
  if (const int rc = file.open(path, O_WRONLY); rc < 0) return rc;
  return file.write(text);
}

}  // namespace qv
