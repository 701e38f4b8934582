#pragma once
// What a process holds, read from /proc: its threads and open descriptors. For tests and
// benchmarks that watch the daemon from outside.

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qvtest {

// Entries of a directory, without "." and ".."; 0 when it cannot be read.
inline std::size_t entriesOf(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct ProcessUsage {
  std::size_t threads = 0, descriptors = 0;
};

inline ProcessUsage usageOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entriesOf(proc + "/task"), entriesOf(proc + "/fd")};
}

}  // namespace qvtest
