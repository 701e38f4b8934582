#include "relay/registration.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

void say(const RegistrationRequest& r, int severity, const std::string& line) {
  if (r.log) r.log(severity, line);
}

bool stopped(const RegistrationRequest& r) { return r.stop && r.stop->load(); }

bool sendDatagram(int fd, const Datagram& d, const sockaddr_storage& to) {
  return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) ==
         static_cast<ssize_t>(d.size());
}

// The next datagram from `relay` within `timeoutMs`; datagrams from anyone else are dropped and
// the wait goes on. Only a 90-byte datagram counts as an answer.
std::optional<Datagram> receiveFrom(int fd, const sockaddr_storage& relay, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    std::uint8_t buffer[2048];
    sockaddr_storage from{};
    socklen_t length = sizeof(from);
    const ssize_t n =
        recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    if (!sameEndpoint(from, relay)) continue;
    if (n != static_cast<ssize_t>(kRelayDatagramSize)) return std::nullopt;
    Datagram d;
    std::memcpy(d.data(), buffer, d.size());
    return d;
  }
}

const char* keyStepText(KeyPairStep step) {
  switch (step) {
    case KeyPairStep::LoadGroup:
      return "Error %d loading 22219 group";
    case KeyPairStep::Generate:
      return "Error %d generating public key";
    default:
      return "Error %d writing public key";
  }
}

enum class Exchange { Accepted, Refused, Failed };

// Messages 1 to 4 with one relay address on one socket.
Exchange exchange(const RegistrationRequest& req, const X25519KeyPair& pair, int fd, const sockaddr_storage& relay,
                  Registration* out) {
  if (!sendDatagram(fd, makeKeyOffer(pair.publicKey), relay)) return Exchange::Failed;
  const auto answer = receiveFrom(fd, relay, req.answerTimeoutMs);
  if (!answer || datagramType(*answer) != static_cast<std::uint8_t>(RelayType::KeyAnswer)) return Exchange::Failed;
  const KeyAnswerFields keyAnswer = readKeyAnswer(*answer);
  RelayKey key{};
  if (x25519SharedSecret(pair, keyAnswer.relayPublicKey, *req.random, &key) != 0) return Exchange::Failed;

  RegistrationFields fields;
  fields.registrationNumber = keyAnswer.registrationNumber;
  fields.id = req.id;
  fields.pin = req.pin;
  fields.account = req.account;
  fields.role = req.role;
  sockaddr_storage local{};
  socklen_t localLength = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) fields.local = fromSockaddr(local);
  if (!sendDatagram(fd, encryptDatagram(makeRegistration(fields), key), relay)) return Exchange::Failed;
  const auto verdict = receiveFrom(fd, relay, req.answerTimeoutMs);
  if (!verdict) return Exchange::Failed;
  const Datagram clear = decryptDatagram(*verdict, key);
  if (datagramType(clear) != static_cast<std::uint8_t>(RelayType::RegistrationAnswer)) return Exchange::Failed;
  const RegistrationAnswerFields result = readRegistrationAnswer(clear);
  if (!result.accepted) return Exchange::Refused;
  out->key = key;
  out->number = keyAnswer.registrationNumber;
  out->relayAddress = relay;
  out->localAddress = local;
  out->account = result.account;
  return Exchange::Accepted;
}

}  // namespace

std::vector<in_addr> registrationAddresses() {
  std::vector<in_addr> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* i = list; i && addresses.size() < kMaxRegistrationAddresses; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (a.s_addr == htonl(INADDR_LOOPBACK)) continue;
    addresses.push_back(a);
  }
  freeifaddrs(list);
  return addresses;
}

RegistrationOutcome registerWithRelay(const RegistrationRequest& req, Registration* out) {
  *out = Registration{};
  if (req.host.empty() || req.host.size() > kMaxRelayHostLength || req.port.empty() ||
      req.port.size() > kMaxRelayPortLength) {
    say(req, 3, "TethraHostname or TethraPort is empty or too long, not registering");
    return RegistrationOutcome::BadSettings;
  }
  if (!req.random) return RegistrationOutcome::KeyError;
  X25519KeyPair pair;
  const KeyPairResult made = makeX25519KeyPair(*req.random, &pair);
  if (made.error != 0) {
    char line[64];
    snprintf(line, sizeof(line), keyStepText(made.step), made.error);
    say(req, 6, line);
    return RegistrationOutcome::KeyError;
  }

  bool refused = false;
  const std::vector<in_addr> locals = req.localAddresses.empty() ? registrationAddresses() : req.localAddresses;
  for (const in_addr& localAddress : locals) {
    if (stopped(req)) break;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr = localAddress;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address; only the address is used
    addrinfo* resolved = nullptr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
        getaddrinfo(req.host.c_str(), req.port.c_str(), &hints, &resolved) != 0) {
      close(fd);
      continue;
    }
    Exchange result = Exchange::Failed;
    for (addrinfo* ai = resolved; ai && !stopped(req); ai = ai->ai_next) {
      sockaddr_storage relay{};
      std::memcpy(&relay, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof(relay)));
      result = exchange(req, pair, fd, relay, out);
      if (result != Exchange::Failed) break;
    }
    freeaddrinfo(resolved);
    if (result == Exchange::Accepted) {
      // The rendezvous waits on this socket in one-second steps.
      timeval timeout{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      out->socket = fd;
      return RegistrationOutcome::Accepted;
    }
    if (result == Exchange::Refused) {
      refused = true;
      say(req, 6, "Tethra server refused the registration");
    }
    close(fd);
  }
  return refused ? RegistrationOutcome::Refused : RegistrationOutcome::NoAnswer;
}

}  // namespace qv
