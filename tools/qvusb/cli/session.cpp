// The one way every `qvusb` command reaches its server: directly or through the relay, TLS when
// asked for, liveness answered, and the hello said.

#include <algorithm>
#include <cstdio>

#include "cli_text.hpp"
#include "command.hpp"
#include "discover.hpp"
#include "relay/relay_datagram.hpp"

namespace qvtool {
namespace {

// How long the lookup of --server waits for other servers of the same name once one has answered:
// responders answer a query within a few hundred milliseconds of each other.
constexpr int kSettleMs = 1000;

// The host, port and kind of the server --server names, into `direct`; an exit status, reported
// on stderr, when it names none (2) or several (1).
std::optional<int> findServer(const Options& o, Options& direct) {
  std::string error;
  auto found = qvusb::findServersCalled(o.serverName, o.tls, o.timeoutMs, kSettleMs, &error);
  const std::string name = qvusb::printable(o.serverName);
  if (!found) {
    std::fprintf(stderr, "qvusb: %s\n", error.c_str());
    return kConnectFailed;
  }
  if (found->empty()) {
    std::fprintf(stderr, "qvusb: no %sserver called \"%s\" answered on the local network within %d ms\n",
                 o.tls ? "TLS " : "", name.c_str(), o.timeoutMs);
    return kConnectFailed;
  }
  if (found->size() > 1) {
    std::fprintf(stderr, "qvusb: %zu servers are called \"%s\"; give the address of one of them:\n%s",
                 found->size(), name.c_str(), qvusb::discoveredText(*found).c_str());
    return kUsage;
  }
  direct.host = found->front().address;
  direct.port = found->front().port;
  direct.tls = o.tls || found->front().tls;
  return std::nullopt;
}

}  // namespace

Session openSession(const Options& given) {
  Session s;
  std::string error;
  Options named;
  if (!given.serverName.empty()) {
    named = given;
    if (auto status = findServer(given, named)) {
      s.status = *status;
      return s;
    }
  }
  const Options& o = given.serverName.empty() ? given : named;
  if (o.relay) {
    qvusb::RelayOutcome outcome = qvusb::RelayOutcome::NoAnswer;
    s.relayed = qvusb::RelaySession::open(o.relayTarget, o.tls ? &o.tlsOptions : nullptr, o.timeoutMs, &outcome, &error);
    if (!s.relayed) {
      std::fprintf(stderr, "qvusb: %s\n", error.c_str());
      s.status = outcome == qvusb::RelayOutcome::Refused ? kRefused : kConnectFailed;
      return s;
    }
    s.connection = &s.relayed->connection();
  } else {
    s.direct = qvusb::Connection::connect(o.host, o.port, o.tls ? &o.tlsOptions : nullptr, &error, o.timeoutMs);
    if (!s.direct) {
      std::fprintf(stderr, "qvusb: %s\n", error.c_str());
      s.status = kConnectFailed;
      return s;
    }
    s.connection = s.direct.get();
  }
  ServerTrust trust;
  const std::string key =
      o.relay ? "relay:" + qv::encodeBase58(o.relayTarget.id) : qvusb::hostKey(o.host, o.port);
  if (auto status = checkCertificate(*s.connection, o, key, &trust)) {
    s.status = *status;
    s.connection = nullptr;
    return s;
  }
  s.connection->setAutoLiveness(true);
  qvusb::Hello hello;
  std::copy(o.clientVersion.begin(), o.clientVersion.end(), hello.version);
  auto info = s.connection->hello(hello, o.timeoutMs);
  if (!info) {
    s.status = noAnswer(*s.connection, "server information", o.timeoutMs);
    s.connection = nullptr;
    return s;
  }
  if (auto status = checkServerSerial(info->serial, &trust)) {
    s.status = *status;
    s.connection = nullptr;
    return s;
  }
  s.info = *info;
  return s;
}

int noAnswer(qvusb::Connection& c, const std::string& what, int timeoutMs) {
  while (auto m = c.receive(0)) std::fprintf(stderr, "qvusb: received %s\n", qvusb::describeMessage(*m).c_str());
  if (c.closed())
    std::fprintf(stderr, "qvusb: %s closed the connection while waiting for %s\n", c.describePeer().c_str(),
                 what.c_str());
  else
    std::fprintf(stderr, "qvusb: no %s from %s within %d ms\n", what.c_str(), c.describePeer().c_str(), timeoutMs);
  return kNoAnswer;
}

int printList(qvusb::Connection& c, const Options& o, const std::optional<std::string>& list, const char* what,
              const char* jsonKey, const char* none) {
  if (!list) return noAnswer(c, what, o.timeoutMs);
  auto entries = qvusb::splitList(*list);
  if (o.json) {
    std::string out = std::string("{\"") + jsonKey + "\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + qvusb::jsonString(entries[i]);
    std::printf("%s]}\n", out.c_str());
  } else if (entries.empty()) {
    std::printf("%s\n", none);
  } else {
    for (const auto& entry : entries) std::printf("%s\n", qvusb::printable(entry).c_str());
  }
  std::fflush(stdout);
  return kOk;
}

}  // namespace qvtool
