#pragma once
// Small fixtures shared by the unit tests: a temporary directory, whole-file reads and writes,
// waiting for a condition, the names of this process's threads, and a capture of the log.

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback.hpp"
#include "runtime/logging.hpp"

namespace qvtest {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Whether `pred` holds within `timeout`, polling; what other threads do shows up here only
// eventually.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The names of this process's threads, as /proc/self/task/*/comm gives them.
inline std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string name = readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/qvunit.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  // Writes `content` to the file `name` in the directory and returns its path.
  std::string file(const std::string& name, const std::string& content) const {
    writeFile(*this / name, content);
    return *this / name;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path;
};

// Sends the log to a file for the lifetime of the object.
struct LogCapture {
  LogCapture() {
    file = fopen((dir / "log").c_str(), "w+");
    qv::setLogStream(file, false);
  }
  ~LogCapture() {
    qv::closeLogStream();
    fclose(file);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return readFile(dir / "log"); }
  // The lines as "LEVEL message", e.g. "LOG_ERR Error 2 opening ...".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      // "<time> <11-character level word> <message>"; the time text holds no "LOG_".
      const auto at = line.find("LOG_");
      std::string level = line.substr(at, 11);
      level.erase(level.find_last_not_of(' ') + 1);
      out.push_back(level + " " + line.substr(at + 12));
    }
    return out;
  }
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }
  TempDir dir;
  FILE* file;
};

}  // namespace qvtest
