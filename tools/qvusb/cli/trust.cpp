// Trust on first use for a TLS session without --ca: the server's certificate is held against the
// fingerprints kept for its address and for its serial (lib/known_servers.hpp). Every entry the
// server has must match; what is new is kept once the session has said hello.

#include <cstdio>

#include "cli_text.hpp"
#include "command.hpp"

namespace qvtool {
namespace {

int refuse(const ServerTrust& t, const std::string& key, const qvusb::KnownEntry& kept) {
  std::fprintf(stderr,
               "qvusb: the TLS certificate of %s is not the one it presented before\n"
               "qvusb:   presented now:  SHA-256 %s\n"
               "qvusb:   kept in %s line %d: SHA-256 %s\n"
               "qvusb: if the server's certificate was changed on purpose, delete that line from %s\n"
               "qvusb: (or check it with --ca FILE, or skip the check with --insecure)\n",
               qvusb::printable(key).c_str(), t.fingerprint.c_str(), t.path.c_str(), kept.line,
               kept.fingerprint.c_str(), t.path.c_str());
  return kConnectFailed;
}

}  // namespace

std::optional<int> checkCertificate(qvusb::Connection& c, const Options& o, const std::string& key, ServerTrust* t) {
  if (!o.tls || o.insecure || !o.tlsOptions.caFile.empty()) return std::nullopt;
  t->path = qvusb::knownServersPath();
  if (t->path.empty()) {
    std::fprintf(stderr, "qvusb: neither XDG_CONFIG_HOME nor HOME is set: the server's certificate cannot be "
                         "checked (use --ca FILE, or --insecure to say so)\n");
    return kConnectFailed;
  }
  std::string error;
  auto known = qvusb::loadKnownServers(t->path, &error);
  if (!known) {
    std::fprintf(stderr, "qvusb: %s: the server's certificate cannot be checked\n", error.c_str());
    return kConnectFailed;
  }
  for (const auto& problem : known->problems)
    std::fprintf(stderr, "qvusb: %s %s; ignored\n", t->path.c_str(), problem.c_str());
  t->active = true;
  t->known = std::move(*known);
  t->hostKey = key;
  t->fingerprint = c.peerFingerprint();
  if (auto kept = qvusb::findKnown(t->known, key); kept && kept->fingerprint != t->fingerprint)
    return refuse(*t, key, *kept);
  // A server found by its name answers for that name too: an answer to the browse is not
  // authenticated, so another host claiming the name must not pass as a first contact.
  if (!o.serverName.empty()) t->nameKey = qvusb::nameKey(o.serverName);
  if (auto kept = qvusb::findKnown(t->known, t->nameKey); kept && kept->fingerprint != t->fingerprint)
    return refuse(*t, key + " (name \"" + o.serverName + "\")", *kept);
  return std::nullopt;
}

std::optional<int> checkServerSerial(const std::string& serial, ServerTrust* t) {
  if (!t->active) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> fresh;
  const std::string serialKey = qvusb::serialKey(serial);
  if (!serialKey.empty()) {
    auto kept = qvusb::findKnown(t->known, serialKey);
    if (kept && kept->fingerprint != t->fingerprint) return refuse(*t, t->hostKey + " (serial " + serial + ")", *kept);
    if (!kept) fresh.emplace_back(serialKey, t->fingerprint);
  }
  if (!t->nameKey.empty() && !qvusb::findKnown(t->known, t->nameKey)) fresh.emplace_back(t->nameKey, t->fingerprint);
  const bool firstContact = !qvusb::findKnown(t->known, t->hostKey);
  if (firstContact) fresh.emplace_back(t->hostKey, t->fingerprint);
  if (fresh.empty()) return std::nullopt;
  std::string error;
  if (!qvusb::rememberKnownServers(t->path, fresh, &error)) {
    // The session itself is as safe as it was; only the next one cannot be checked against it.
    std::fprintf(stderr, "qvusb: cannot keep the server's certificate: %s\n", error.c_str());
    return std::nullopt;
  }
  if (firstContact)
    std::fprintf(stderr, "qvusb: first contact with %s: its certificate (SHA-256 %s) is kept in %s\n",
                 qvusb::printable(t->hostKey).c_str(), t->fingerprint.c_str(), t->path.c_str());
  return std::nullopt;
}

}  // namespace qvtool
