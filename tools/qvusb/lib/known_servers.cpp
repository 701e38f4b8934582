/*
 * Reads, searches and rewrites a text file of server fingerprints without losing the lines it
 * cannot use. loadKnownServers passes the whole file to parseKnownServers, which makes one Line
 * per text line; findKnown and setKnown then work on the key fields, while knownServersText writes
 * back only the text fields, so a change has to set both. rememberKnownServers runs the full cycle
 * of lock, load, change, write and rename. hostKey, serialKey and nameKey build keys in the forms
 * that isKey accepts.
 */
#include "known_servers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qvusb {
namespace {

// Upper-case digits are refused, so a digest has one spelling, the one fingerprintText produces,
// and plain string comparison is enough.
bool isFingerprint(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A key is one word of printable characters with one of the three forms.
bool isKey(const std::string& key) {
  if (key.empty()) return false;
  // Unsigned, so that UTF-8 bytes from 0x80 up pass; as negative chars they would count as
  // controls. A space has to fail because the parser splits lines at whitespace.
  for (unsigned char c : key)
    if (c <= ' ' || c == 0x7f) return false;
  if (key.rfind("serial:", 0) == 0 || key.rfind("relay:", 0) == 0 || key.rfind("name:", 0) == 0)
    return key.find(':') + 1 < key.size();
  // The last colon separates the port, so the colons inside "[::1]:7574" stay part of the host.
  const auto colon = key.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == key.size()) return false;
  return key.find_first_not_of("0123456789", colon + 1) == std::string::npos;
}

// Reads errno, so it must run before any other call that could change it.
std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Creates every missing directory of `dir` (0700); false with *error.
bool makeDirectories(const std::string& dir, std::string* error) {
  // For "/a/b" this creates "/a" at 2 and "/a/b" at 4; starting at 1 skips the root. EEXIST is
  // accepted, so existing directories keep their mode and a concurrent creator does no harm.
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = errnoText("cannot create", part);
      return false;
    }
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool writeAllTo(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from what is done.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

}  // namespace

std::string knownServersPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An absolute XDG_CONFIG_HOME wins even for root; a relative one is passed over.
  if (config && config[0] == '/') return std::string(config) + "/qvusb/known_servers";
  if (geteuid() == 0) return "/var/lib/qvusb/known_servers";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/qvusb/known_servers";
  return "";
}

std::string hostKey(const std::string& host, int port) {
  // "::1" with port 7574 gives "[::1]:7574"; a host already in brackets is left alone. front() is
  // reached only after a colon was found, so never on an empty host.
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string serialKey(const std::string& serial) {
  const std::string key = "serial:" + serial;
  return isKey(key) ? key : "";
}

std::string nameKey(const std::string& name) {
  std::string key = "name:";
  for (unsigned char c : name) {
    // "My Box" becomes "name:My%20Box". Escaping "%" too keeps different names apart: "a b" gives
    // "a%20b", but a literal "a%20b" gives "a%2520b".
    if (c > ' ' && c != 0x7f && c != '%') {
      key += char(c);
      continue;
    }
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", c);
    key += escaped;
  }
  return isKey(key) ? key : "";
}

KnownServers parseKnownServers(const std::string& text) {
  KnownServers known;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    KnownServers::Line l;
    l.text = line;
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] != '#') {
      std::istringstream words(line);
      std::string key, fingerprint, extra;
      words >> key >> fingerprint;
      // A third word also makes the line malformed. Its key then stays empty, so lookups pass it
      // by while its text is still written back.
      if (!isKey(key) || !isFingerprint(fingerprint) || (words >> extra)) {
        known.problems.push_back("line " + std::to_string(number) +
                                 ": not HOST:PORT, relay:ID, serial:SERIAL or name:NAME and a SHA-256 fingerprint");
      } else {
        l.key = key;
        l.fingerprint = fingerprint;
      }
    }
    known.lines.push_back(std::move(l));
  }
  return known;
}

std::optional<KnownEntry> findKnown(const KnownServers& known, const std::string& key) {
  // With duplicate keys the first line wins, the same one setKnown changes. Comments and malformed
  // lines have an empty key, hence the check for an empty one.
  for (std::size_t i = 0; i < known.lines.size(); ++i)
    if (!key.empty() && known.lines[i].key == key) return KnownEntry{known.lines[i].fingerprint, int(i + 1)};
  return std::nullopt;
}

void setKnown(KnownServers& known, const std::string& key, const std::string& fingerprint) {
  const std::string text = key + " " + fingerprint;
  for (auto& line : known.lines) {
    if (line.key != key) continue;
    line = {text, key, fingerprint};
    return;
  }
  known.lines.push_back({text, key, fingerprint});
}

std::string knownServersText(const KnownServers& known) {
  std::string out;
  for (const auto& line : known.lines) out += line.text + "\n";
  return out;
}

std::optional<KnownServers> loadKnownServers(const std::string& path, std::string* error) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file counts as empty. Any other failure must stop rememberKnownServers, which
    // would otherwise replace an unreadable file with just the new entries.
    if (errno == ENOENT) return KnownServers{};
    *error = errnoText("cannot read", path);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errnoText("cannot read", path);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, std::size_t(n));
  }
  return parseKnownServers(text);
}

bool rememberKnownServers(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                          std::string* error) {
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash), error)) return false;
  // The lock has its own file because the rename puts a new file at `path`, and a lock on the old
  // one would no longer exclude anybody. The fixed temporary name relies on that lock being held.
  const std::string lockPath = path + ".lock", temporary = path + ".new";
  Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    *error = errnoText("cannot open", lockPath);
    return false;
  }
  while (flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) {
      *error = errnoText("cannot lock", lockPath);
      return false;
    }
  auto known = loadKnownServers(path, error);
  if (!known) return false;
  for (const auto& [key, fingerprint] : entries) setKnown(*known, key, fingerprint);
  {
    Fd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The data is synced before the rename, so a crash should not leave the new name on unwritten
    // contents.
    if (out.get() < 0 || !writeAllTo(out.get(), knownServersText(*known)) || fsync(out.get()) != 0) {
      *error = errnoText("cannot write", temporary);
      unlink(temporary.c_str());
      return false;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    *error = errnoText("cannot replace", path);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::string fingerprintText(const unsigned char (&sha256)[32]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sha256) {
    // High half first: 0xaf gives 'a' (10), then 'f' (15).
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace qvusb
