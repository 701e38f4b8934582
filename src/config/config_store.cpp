// The settings store. Entries live in one locked list in file order; a change removes every entry
// of its key and appends the new one, so lookups (first match, case-insensitive) and edits are
// linear walks of a short list. Saving copies the entries out under the lock and writes them to a
// temporary file that is renamed over config.ini, so the store is never locked during file I/O
// and a failed save never leaves a half-written file behind.

#include "config/config_store.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "config/script_runner.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "runtime/threads.hpp"

namespace qv {

struct ConfigStore::Entry {
  std::string key;
  std::string value;
};

namespace {

constexpr std::size_t kMaxVariableName = 63;
// A variable whose text refers to itself (or doubles on every round) would expand without end.
constexpr int kMaxSubstitutionRounds = 32;
constexpr std::size_t kMaxSubstitutedLength = 65536;
constexpr int kSaverPeriodSeconds = 5;
constexpr int kMaxSymlinkHops = 40;

bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A key or value that would not come back from a save and reload as this same entry. A '\r'
// inside a value is allowed: values loaded from CRLF files keep theirs, and the loader splits
// only on '\n'.
bool badKey(std::string_view key) {
  return key.empty() || key.find_first_of(std::string_view("=\n\r\0", 4)) != std::string_view::npos;
}
bool badValue(std::string_view value) {
  return value.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos;
}

std::string tooDeep(const std::string& key, std::string& value) {
  logWarning("Too many nested environment references in property '%s'", key.c_str());
  return std::move(value);
}

void logRefused(std::string_view key) {
  std::string shown(key);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  logError("Refusing to store setting '%s': line break or invalid character", shown.c_str());
}

std::string homeConfigPath() {
  if (const char* home = getenv("HOME")) {
    char path[PATH_MAX + 16];
    snprintf(path, sizeof(path), "%s%cconfig.ini", home, '/');
    return path;
  }
  logWarning(
      "Warning, tried finding HOME directory but that also failed, config.ini will be loaded "
      "from pwd");
  return "config.ini";
}

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a save must replace: the config path itself, or, when it is a symlink, the file at the
// end of the link chain, so the link survives the rename. The target need not exist yet.
std::string saveTarget(const std::string& path) {
  std::string target = path;
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    char buf[PATH_MAX];
    ssize_t n = readlink(target.c_str(), buf, sizeof(buf) - 1);
    if (n < 0) return target;
    std::string link(buf, static_cast<std::size_t>(n));
    if (link.empty()) return target;
    target = link[0] == '/' ? link : dirOf(target) + "/" + link;
  }
  return target;  // a loop of links: the rename below then fails and is reported
}

// Writes `entries` to a new file next to `target` and renames it over `target`. Returns 0 or the
// error number of the step that failed; the temporary file is gone either way.
using Snapshot = std::vector<std::pair<std::string, std::string>>;

int writeAtomically(const std::string& target, const Snapshot& entries) {
  // A short fixed name: the target's own name may already be as long as a name can be.
  std::string tmp = dirOf(target) + "/.qvusbd-save.XXXXXX";
  // mkstemp creates the file 0600: config.ini can hold passwords, and the daemon runs with umask 0.
  int fd = mkstemp(tmp.data());
  if (fd < 0) return errno;
  int err = 0;
  struct stat old;
  if (geteuid() == 0 && stat(target.c_str(), &old) == 0) {
    // Keep the file usable by whoever owned it. A file system without owners (vfat) refuses
    // this; saving anyway beats losing the settings.
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      // not fatal, see above
    }
  }
  FILE* out = fdopen(fd, "w");
  if (!out) {
    err = errno;
    close(fd);
    unlink(tmp.c_str());
    return err;
  }
  for (const auto& [key, value] : entries) {
    if (fprintf(out, "%s=%s\n", key.c_str(), value.c_str()) < 0) {
      err = errno ? errno : EIO;
      break;
    }
  }
  if (!err && fflush(out) != 0) err = errno;
  if (!err && fsync(fileno(out)) != 0) err = errno;
  if (fclose(out) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable; the data already is, so a failure here is not reported.
  int dirFd = open(dirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return 0;
}

// Saves of different threads (the saver and the final save at exit) must not overtake each
// other, or an older snapshot could be renamed over a newer one.
std::mutex saveLock;

}  // namespace

ConfigStore::ConfigStore() = default;
ConfigStore::~ConfigStore() { stopSaver(); }

std::optional<std::string> ConfigStore::getRaw(std::string_view key, const char* def) const {
  std::optional<std::string> value = entries_.withLock([&](auto& chain) -> std::optional<std::string> {
    auto* e = chain.find([&](const auto& p) { return sameKey(p->key, key); });
    if (e) return (*e)->value;
    return std::nullopt;
  });
  if (!value && def) value = def;
  return value;
}

// Expands ${NAME} from the environment, starting over after each name, so a variable whose text
// holds another reference is expanded in turn (bounded in rounds and in length).
std::optional<std::string> ConfigStore::getString(std::string_view key, const char* def) const {
  std::optional<std::string> raw = getRaw(key, def);
  if (!raw) return raw;
  std::string value = std::move(*raw);
  const std::string keyText(key);
  for (int round = 0;; ++round) {
    const auto open = value.find("${");
    if (open == std::string::npos) return value;
    const auto close = value.find('}', open + 2);
    if (close == std::string::npos) return value;
    const std::string name = value.substr(open + 2, close - open - 2);
    if (name.size() > kMaxVariableName) {
      logWarning("Environment variable name too long in property '%s'", keyText.c_str());
      return value;
    }
    if (round >= kMaxSubstitutionRounds) return tooDeep(keyText, value);
    const char* env = getenv(name.c_str());
    if (!env) {
      logWarning("Did not find environment variable '%s' for property '%s'", name.c_str(),
                 keyText.c_str());
      env = "";
    }
    const std::string pattern = "${" + name + "}";
    std::size_t count = 0;
    for (auto at = value.find(pattern); at != std::string::npos;
         at = value.find(pattern, at + pattern.size()))
      ++count;
    // Measured before replacing: a text that doubles on every round must not be built at all.
    if (value.size() - count * pattern.size() + count * strlen(env) > kMaxSubstitutedLength)
      return tooDeep(keyText, value);
    value = replaceAll(value, pattern, env);
  }
}

bool ConfigStore::getBool(std::string_view key, const char* def) const {
  const auto value = getString(key, def);
  return value && *value == "1";
}

int ConfigStore::getInt(std::string_view key, int def) const {
  char defText[16];
  snprintf(defText, sizeof(defText), "%d", def);
  const std::string keyText(key);
  const auto value = getString(key, defText);
  if (!value) {
    logError("Error, invalid value for property \"%s\"", keyText.c_str());
    return 0;
  }
  const char* text = value->c_str();
  char* end = nullptr;
  errno = 0;
  const long parsed = strtol(text, &end, 10);
  if (end == text) {
    logError("Error, property \"%s\" is not a number \"%s\"", keyText.c_str(), text);
    return 0;
  }
  if (parsed > INT_MAX) return INT_MAX;
  if (parsed < INT_MIN) return INT_MIN;
  return static_cast<int>(parsed);
}

bool ConfigStore::set(std::string_view key, std::string_view value) {
  if (badKey(key) || badValue(value)) {
    logRefused(key);
    return false;
  }
  auto entry = std::make_unique<Entry>(Entry{std::string(key), std::string(value)});
  entries_.withLock([&](auto& chain) {
    chain.removeIf([&](const auto& p) { return sameKey(p->key, key); });
    chain.append(std::move(entry));
    dirty_ = true;
  });
  return true;
}

bool ConfigStore::update(std::string_view key, const std::function<void(std::string&)>& edit) {
  if (badKey(key)) {
    logRefused(key);
    return false;
  }
  // The edit works on a copy, so a refused result leaves the store as it was.
  const bool stored = entries_.withLock([&](auto& chain) {
    std::string value;
    chain.each([&](const auto& p) {
      if (sameKey(p->key, key)) value = p->value;
    });
    edit(value);
    if (badValue(value)) return false;
    chain.removeIf([&](const auto& p) { return sameKey(p->key, key); });
    chain.append(std::make_unique<Entry>(Entry{std::string(key), std::move(value)}));
    dirty_ = true;
    return true;
  });
  if (!stored) logRefused(key);
  return stored;
}

bool ConfigStore::remove(std::string_view key) {
  return entries_.withLock([&](auto& chain) {
    const std::size_t removed = chain.removeIf([&](const auto& p) { return sameKey(p->key, key); });
    if (removed) dirty_ = true;
    return removed > 0;
  });
}

bool ConfigStore::load(const std::optional<std::string>& explicitPath, bool verbose,
                       const std::optional<std::string>& exePath) {
  std::string path;
  if (explicitPath) {
    path = *explicitPath;
  } else if (std::optional<std::string> exe = exePath ? exePath : executablePath(); !exe) {
    const int err = errno;
    logWarning("Warning, cannot lookup the exe path, %d (%s) (defaulting to HOME)", err, strerror(err));
    path = homeConfigPath();
  } else {
    const auto slash = exe->rfind('/');
    if (slash == std::string::npos) {
      path = "config.ini";
    } else {
      char buf[PATH_MAX + 16];
      snprintf(buf, sizeof(buf), "%s%cconfig.ini", exe->substr(0, slash).c_str(), '/');
      path = buf;
    }
    // Only a directory we can write to will take the saves; creating the file here also tells
    // the operator where the settings live.
    const int probe = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (probe < 0)
      path = homeConfigPath();
    else
      close(probe);
  }
  // Daemon mode changes to "/" after loading; saves must still reach the file read here.
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd))) path = std::string(cwd) + "/" + path;
  }
  path_ = path;

  FILE* in = fopen(path.c_str(), "re");
  if (!in) {
    const int err = errno;
    if (err == ENOENT) {
      if (verbose) logInfo("Creating default configuration %s", path.c_str());
      entries_.clearFree();
      dirty_ = false;
      return true;
    }
    logError("Error %d loading config file %s, (%s)", err, path.c_str(), strerror(err));
    return false;
  }
  if (verbose) logInfo("Using configuration %s", path.c_str());

  std::vector<std::unique_ptr<Entry>> loaded;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  errno = 0;
  while ((length = getline(&line, &capacity, in)) >= 0) {
    std::string_view text(line, static_cast<std::size_t>(length));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    loaded.push_back(std::make_unique<Entry>(
        Entry{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))}));
  }
  // A directory opens for reading; the error shows only now.
  const int err = ferror(in) ? (errno ? errno : EIO) : 0;
  free(line);
  fclose(in);
  if (err) {
    logError("Error %d loading config file %s, (%s)", err, path.c_str(), strerror(err));
    return false;
  }
  entries_.withLock([&](auto& chain) {
    chain.removeIf([](const auto&) { return true; });
    for (auto& e : loaded) chain.append(std::move(e));
  });
  dirty_ = false;
  return true;
}

void ConfigStore::saveNow() {
  std::lock_guard<std::mutex> serial(saveLock);
  if (path_.empty()) return;
  Snapshot snapshot;
  // The flag is cleared with the copy taken, so a change made while the file is written marks
  // the store dirty again and is saved next round.
  const bool wasDirty = entries_.withLock([&](auto& chain) {
    if (!dirty_.exchange(false)) return false;
    chain.each([&](const auto& p) { snapshot.emplace_back(p->key, p->value); });
    return true;
  });
  if (!wasDirty) return;
  const int err = writeAtomically(saveTarget(path_), snapshot);
  if (err) {
    logError("Error %d updating %s, %s", err, path_.c_str(), strerror(err));
    // Unlike a plain rewrite, keep the change pending: the next round and the save at exit retry,
    // so a passing failure (full disk, missing directory) does not lose it for good.
    dirty_ = true;
  }
}

void ConfigStore::startSaver() {
  if (saver_.joinable()) return;
  stopSaver_ = false;
  int err = 0;
  saver_ = startThread(
      "configSaver",
      [this] {
        while (sleepUnlessStopped(stopSaver_, kSaverPeriodSeconds)) saveNow();
      },
      &err);
  if (!saver_.joinable()) logError("Error %d starting configSaver, %s", err, strerror(err));
}

void ConfigStore::stopSaver() {
  stopSaver_ = true;
  if (saver_.joinable()) saver_.join();
}

void ConfigStore::clear() { entries_.clearFree(); }

std::string ConfigStore::path() const { return path_; }

ConfigStore& config() {
  // Never destroyed: every thread reads settings, and detached ones may still do so while the
  // process exits. Shutdown stops the saver and saves explicitly.
  static auto* store = new ConfigStore;
  return *store;
}

}  // namespace qv
