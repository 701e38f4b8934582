#include "runtime/usbfs_memory.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/kernel_files.hpp"
#include "runtime/logging.hpp"

namespace qv {

void raiseUsbfsMemory(const char* path) {
  KernelFile file;
  if (const int rc = file.open(path, O_RDONLY); rc < 0) {
    logError("Error %d opening %s for read, %s", -rc, path, strerror(-rc));
    return;
  }
  std::string text;
  if (const int rc = file.read(&text, 16); rc < 0) {
    // The last figure is what read(2) returned, as this line has always shown it.
    logError("Error %d reading %s, %s, (%d)", -rc, path, strerror(-rc), -1);
    return;
  }
  errno = 0;
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno != 0) {
    const int err = errno ? errno : EINVAL;
    logError("Error %d parsing %s, %s", err, path, strerror(err));
    return;
  }
  if (value >= 64) return;
  if (const int rc = file.open(path, O_WRONLY); rc < 0) {
    logError("Error %d opening %s for write, %s", -rc, path, strerror(-rc));
    return;
  }
  if (const int rc = file.write("64"); rc < 0) logError("Error %d writing 64 to %s, %s", -rc, path, strerror(-rc));
}

}  // namespace qv
