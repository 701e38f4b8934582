#include "runtime/usbfs_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/logging.hpp"

namespace qv {

void raiseUsbfsMemory(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    logError("Error %d opening %s for read, %s", err, path, strerror(err));
    return;
  }
  char text[17] = {0};
  ssize_t n = read(fd, text, 16);
  int err = errno;
  close(fd);
  if (n < 0) {
    logError("Error %d reading %s, %s, (%d)", err, path, strerror(err), static_cast<int>(n));
    return;
  }
  text[n] = '\0';
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || errno != 0) {
    err = errno ? errno : EINVAL;
    logError("Error %d parsing %s, %s", err, path, strerror(err));
    return;
  }
  if (value >= 64) return;
  fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    logError("Error %d opening %s for write, %s", err, path, strerror(err));
    return;
  }
  if (write(fd, "64", 2) != 2) {
    err = errno;
    logError("Error %d writing 64 to %s, %s", err, path, strerror(err));
  }
  close(fd);
}

}  // namespace qv
