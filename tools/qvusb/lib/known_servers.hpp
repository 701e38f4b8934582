#pragma once
// Trust on first use for TLS servers checked against no certificate authority: the SHA-256
// fingerprint of each server's certificate, kept in a file the first time the server is met and
// compared on every later contact.
//
// The file has one entry a line, "KEY FINGERPRINT", where KEY is "host:port" as the server was
// addressed ("192.0.2.5:7574", "[::1]:7574"), "relay:ID" for a server reached through a relay
// (its relay id in Base58), or "serial:SERIAL" for the serial the server reports in its
// information message, or "name:NAME" for a server found by its advertised name (--server), and
// FINGERPRINT is 64 lower-case hex digits. Lines starting with '#' and
// blank lines are kept as they are; so are malformed lines, which are reported and ignored.
// The serial entry lets a server that moved to another address be recognised, and refuses an
// impostor that claims a known server's serial at a new address.

#include <optional>
#include <string>
#include <vector>

namespace qvusb {

// $XDG_CONFIG_HOME/qvusb/known_servers when XDG_CONFIG_HOME is set (absolute); otherwise, for
// root, /var/lib/qvusb/known_servers; otherwise $HOME/.config/qvusb/known_servers. "" when
// neither variable helps.
std::string knownServersPath();

// The keys of a server's entries.
std::string hostKey(const std::string& host, int port);  // brackets around an IPv6 address
std::string serialKey(const std::string& serial);        // "" for a serial that cannot be a key
// The key of a server found by its advertised name (--server NAME): "name:" and the name, its
// spaces, controls and "%" written as %XX; "" for an empty name.
std::string nameKey(const std::string& name);

struct KnownServers {
  struct Line {
    std::string text;                  // the line as read (without its newline)
    std::string key, fingerprint;      // empty for comments, blank and malformed lines
  };
  std::vector<Line> lines;
  std::vector<std::string> problems;  // "line N: why", one for each malformed line
};

// Reads `text` (a file's contents).
KnownServers parseKnownServers(const std::string& text);
// The stored fingerprint of `key` and its line number (1-based), if any.
struct KnownEntry {
  std::string fingerprint;
  int line = 0;
};
std::optional<KnownEntry> findKnown(const KnownServers& known, const std::string& key);
// Sets `key` to `fingerprint`: the first line of that key is changed, or a line is added at the end.
void setKnown(KnownServers& known, const std::string& key, const std::string& fingerprint);
// The file's text again: every line kept, in its order.
std::string knownServersText(const KnownServers& known);

// The file at `path`: empty when it does not exist; nullopt with *error when it cannot be read.
std::optional<KnownServers> loadKnownServers(const std::string& path, std::string* error);
// Adds or updates the entries under an exclusive lock (path + ".lock"), re-reading the file first
// so that entries another process added meanwhile stay. Creates the directory (0700) when it is
// missing, writes a new file (0600) beside it and renames it over the old one. False with *error.
bool rememberKnownServers(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                          std::string* error);

// 64 lower-case hex digits from 32 bytes.
std::string fingerprintText(const unsigned char (&sha256)[32]);

}  // namespace qvusb
