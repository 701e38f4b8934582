#pragma once
// The settings store: `key=value` text entries loaded once from config.ini, read at each use and
// written back by a saver thread within about five seconds of a change. Keys compare without
// regard to letter case; the first of duplicate keys wins on reads.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/locked_list.hpp"

namespace qv {

class ConfigStore {
 public:
  // Out of line, like the destructor: both need the complete Entry.
  ConfigStore();
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Raw value of the first entry with `key`, else `def`, else nothing. No ${NAME} substitution.
  std::optional<std::string> getRaw(std::string_view key, const char* def = nullptr) const;
  // getRaw followed by ${NAME} environment substitution.
  std::optional<std::string> getString(std::string_view key, const char* def = nullptr) const;
  // True exactly when the (substituted) text is "1".
  bool getBool(std::string_view key, const char* def = nullptr) const;
  bool getFlag(std::string_view key) const { return getBool(key, "0"); }
  // Signed decimal; 0 with an error line when the text holds no number.
  int getInt(std::string_view key, int def) const;

  // Replace every entry with `key` by one new entry at the end. Refuses (returns false, logs) a
  // key or value that would not survive a save and reload as this same entry: a line break or
  // NUL in either, '=' in the key, or an empty key.
  bool set(std::string_view key, std::string_view value);
  // Like set, keeping the value of the last entry removed (or "") and letting `edit` change it in
  // place with the store locked (it must not call back into the store). An edit that would put a
  // line break into the value is undone and refused.
  bool update(std::string_view key, const std::function<void(std::string&)>& edit);
  // Removes every entry with `key`; true if one was removed.
  bool remove(std::string_view key);

  // Finds and reads the file (explicitPath from -c, else config.ini next to the executable, else
  // in $HOME, else in the working directory). `exePath` stands in for /proc/self/exe in tests.
  // Fails only when the file exists but cannot be read.
  bool load(const std::optional<std::string>& explicitPath, bool verbose,
            const std::optional<std::string>& exePath = std::nullopt);

  // Writes the store if it changed since the last save: a temporary file in the same directory,
  // mode 0600, renamed over the old one, so a failed save leaves the old file whole.
  void saveNow();
  void startSaver();
  void stopSaver();
  // Drops every entry (at exit, after the last save).
  void clear();

  std::string path() const;
  bool dirty() const { return dirty_.load(); }

 private:
  struct Entry;
  mutable LockedList<std::unique_ptr<Entry>> entries_;
  std::string path_;
  std::atomic<bool> dirty_{false};
  std::atomic<bool> stopSaver_{false};
  std::thread saver_;
};

// The process-wide store.
ConfigStore& config();

}  // namespace qv
