#pragma once
// Every sysfs, procfs and /dev file the server opens goes through here: the test root, and
// reads and writes that return -errno.
//
// Each /sys, /proc and /dev path is taken through hostPath, so unit tests can lay fixture trees
// under a temporary root; the product's root is empty and the real paths are used unchanged.
// Paths elsewhere (a temporary file a test hands in) are used as they are.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// The root below which /sys, /proc and /dev are found: "" in the product.
void setHostRoot(std::string root);
const std::string& hostRoot();
// `path` below the root when it begins with /sys, /proc or /dev; any other path unchanged.
std::string hostPath(std::string_view path);
// The inverse for paths that came back from the file system (realpath): the root prefix removed.
std::string fromHostPath(std::string_view path);

// One kernel file, open for the life of the object; for callers that tell a failed open from a
// failed read or write. Reads and writes retry EINTR.
class KernelFile {
 public:
  KernelFile() = default;
  ~KernelFile();
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;

  // Opens `path` (through hostPath) with O_CLOEXEC added, closing what was open; 0 or -errno.
  int open(std::string_view path, int flags);
  // Appends up to `max` bytes to `out`, reading on until end of file (sysfs hands out a page per
  // read); the count appended, or -errno when a read fails (what came before it stays in `out`).
  int read(std::string* out, std::size_t max);
  // Writes all of `text` in one write, as sysfs attributes want it: 0, -errno, or -EIO when
  // the kernel takes less.
  int write(std::string_view text);

 private:
  int fd_ = -1;
};

// The first `max` bytes of a kernel file into `out` (replaced): their count, or -errno when the
// file cannot be opened or read.
int readKernelFile(std::string_view path, std::size_t max, std::string* out);
// `text` written to a kernel file in one write: 0 or -errno (-EIO for a short write).
int writeKernelFile(std::string_view path, std::string_view text);

}  // namespace qv
