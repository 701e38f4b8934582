// The `qvusb` commands of the session itself: the server's information, an echo round trip, the
// requests that rename the server, set a custom event or change its reverse clients, and the list
// of those. Also discover, which has no session: it listens for servers' announcements.
// Requests the server does not answer are followed by an echo round trip, so that a zero exit
// status means the server has taken the request (it handles a connection's messages in order).

#include <chrono>
#include <cstdio>

#include "cli_text.hpp"
#include "command.hpp"
#include "discover.hpp"

namespace qvtool {
namespace {

constexpr int kDiscoverSeconds = 3;

// The requests without an answer of their own: one argument each, sent as it is.
struct Request {
  const char* command;
  bool (qvusb::Connection::*send)(const std::string&);
  const char* done;  // printf format: the peer and the argument, or for event the argument and the peer
};
constexpr Request kRequests[] = {
    {"rename", &qvusb::Connection::rename, "Asked %s to rename itself to %s\n"},
    {"event", &qvusb::Connection::customEvent, "Sent custom event %s to %s\n"},
    {"reverse-add", &qvusb::Connection::addReverseClient, "Asked %s to add reverse client %s\n"},
    {"reverse-remove", &qvusb::Connection::removeReverseClient, "Asked %s to remove reverse client %s\n"},
};

const Request& requestOf(const std::string& command) {
  for (const auto& r : kRequests)
    if (command == r.command) return r;
  return kRequests[0];  // the table sends only these commands here
}

}  // namespace

namespace session {

std::optional<std::string> check(const Options& o) {
  const bool oneArgument = o.command == "rename" || o.command == "event" || o.command == "reverse-add" ||
                           o.command == "reverse-remove";
  if (o.args.size() != (oneArgument ? 1u : 0u))
    return o.command + (oneArgument ? " takes one argument" : " takes no arguments");
  if (o.command == "event" && o.args[0].find('=') == std::string::npos) return std::string("event takes NAME=VALUE");
  if (o.command == "rename" && o.args[0].empty()) return std::string("rename needs a name");
  return std::nullopt;
}

int info(const Options& o) {
  Session s = openSession(o);
  if (!s.connection) return s.status;
  if (o.json)
    std::printf("%s\n", qvusb::serverInfoJson(s.info).c_str());
  else
    std::fputs(qvusb::serverInfoText(s.info).c_str(), stdout);
  return kOk;
}

int echo(qvusb::Connection& c, const Options& o) {
  auto start = std::chrono::steady_clock::now();
  if (!c.echo(o.timeoutMs)) return noAnswer(c, "echo reply", o.timeoutMs);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (o.json)
    std::printf("{\"peer\":%s,\"roundTripMs\":%.3f}\n", qvusb::jsonString(c.describePeer()).c_str(), ms);
  else
    std::printf("Echo from %s in %.3f ms\n", c.describePeer().c_str(), ms);
  return kOk;
}

int reverseList(qvusb::Connection& c, const Options& o) {
  return printList(c, o, c.reverseClientList(o.timeoutMs), "reverse client list", "reverseClients",
                   "No reverse clients");
}

int request(qvusb::Connection& c, const Options& o) {
  const Request& r = requestOf(o.command);
  const std::string& arg = o.args[0];
  if (!(c.*r.send)(arg)) {
    std::fprintf(stderr, "qvusb: cannot send the %s request to %s\n", o.command.c_str(), c.describePeer().c_str());
    return kNoAnswer;
  }
  if (!c.echo(o.timeoutMs)) return noAnswer(c, "echo reply after the request", o.timeoutMs);
  if (o.json) {
    std::printf("{\"ok\":true,\"command\":%s,\"argument\":%s,\"peer\":%s}\n", qvusb::jsonString(o.command).c_str(),
                qvusb::jsonString(arg).c_str(), qvusb::jsonString(c.describePeer()).c_str());
    return kOk;
  }
  if (o.command == "event")
    std::printf(r.done, qvusb::printable(arg).c_str(), c.describePeer().c_str());
  else
    std::printf(r.done, c.describePeer().c_str(), qvusb::printable(arg).c_str());
  return kOk;
}

std::optional<std::string> checkDiscover(const Options& o) {
  if (!o.args.empty() || !o.host.empty() || !o.serverName.empty())
    return std::string("discover takes no server and no arguments");
  if (o.tls || o.relay || o.count || !o.outputFile.empty() || !o.inputFile.empty())
    return std::string("discover takes only --seconds and --json");
  return std::nullopt;
}

int discover(const Options& o) {
  std::string error;
  auto servers = qvusb::discoverServers(o.seconds.value_or(kDiscoverSeconds), &error);
  if (!servers) {
    std::fprintf(stderr, "qvusb: %s\n", error.c_str());
    return kConnectFailed;
  }
  if (o.json)
    std::printf("%s\n", qvusb::discoveredJson(*servers).c_str());
  else if (servers->empty())
    std::fprintf(stderr, "qvusb: no server answered\n");
  else
    std::fputs(qvusb::discoveredText(*servers).c_str(), stdout);
  return kOk;
}

}  // namespace session
}  // namespace qvtool
