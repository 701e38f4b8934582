#pragma once
// A relay server played by the test with the relay library's codec: it registers the daemon like
// qvrelay would, and then lets the test decide what to answer, when to fall silent and what
// hostile datagrams to send from the relay's own address, where the daemon listens for them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "harness.hpp"
#include "netns.hpp"
#include "relay/relay_datagram.hpp"

namespace qvtest {

class PlayedRelay {
 public:
  struct Received {
    qv::Datagram wire{};
    std::size_t length = 0;
    sockaddr_in from{};
  };

  // Binds address:port (UDP) inside namespace `ns`.
  PlayedRelay(NetnsLab& lab, const std::string& ns, const std::string& address, int port) {
    EXPECT_EQ(random_.seed("played relay"), 0);
    lab.runIn(ns, [&] {
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(std::uint16_t(port));
      inet_pton(AF_INET, address.c_str(), &in.sin_addr);
      if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        close(fd_);
        fd_ = -1;
      }
    });
  }
  ~PlayedRelay() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The next datagram of any length, or nullopt when none comes in time.
  std::optional<Received> receive(Millis timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) != 1) return std::nullopt;
    Received r;
    std::uint8_t buffer[512];
    socklen_t length = sizeof r.from;
    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&r.from), &length);
    if (n < 0) return std::nullopt;
    r.length = std::size_t(n);
    std::memcpy(r.wire.data(), buffer, std::min(r.length, r.wire.size()));
    return r;
  }

  // Waits for a key offer (type 1) and takes the daemon through the registration, accepting it.
  // The daemon retries every ten seconds, so give it well over ten.
  // The endpoint, key and number are kept for the calls below.
  ::testing::AssertionResult acceptRegistration(Millis timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ::testing::AssertionFailure() << "no key offer from the daemon";
      auto r = receive(left);
      if (!r) continue;
      // Anything else is a keep-alive of the current socket (whose ciphertext may start with 1 too):
      // a new registration always comes from a new socket.
      if (r->length != qv::kRelayDatagramSize || r->wire[0] != 1) continue;
      if (registrations_ > 0 && sameEndpoint(r->from, server_)) continue;
      qv::X25519KeyPair ours;
      if (qv::makeX25519KeyPair(random_, &ours).error != 0 ||
          qv::x25519SharedSecret(ours, qv::readKeyOffer(r->wire), random_, &key_) != 0)
        return ::testing::AssertionFailure() << "unusable key offer";
      number_ = 0x51a7e000 + std::uint32_t(++registrations_);
      send(r->from, qv::makeKeyAnswer({number_, ours.publicKey}));
      std::optional<Received> three;
      for (auto by = std::chrono::steady_clock::now() + Millis(5000); !three && std::chrono::steady_clock::now() < by;) {
        three = receive(std::chrono::duration_cast<Millis>(by - std::chrono::steady_clock::now()));
        if (three && !sameEndpoint(three->from, r->from)) three.reset();
      }
      // An offer that waited in the socket longer than the daemon waits for its answer has been
      // given up (and its socket closed): wait for the next attempt.
      if (!three || three->length != qv::kRelayDatagramSize) continue;
      const qv::RegistrationFields fields = qv::readRegistration(qv::decryptDatagram(three->wire, key_));
      if (qv::decryptDatagram(three->wire, key_)[0] != 3 || fields.registrationNumber != number_ ||
          fields.role != qv::kRoleServer)
        return ::testing::AssertionFailure() << "the registration is not a server's under the agreed key";
      registered_ = fields;
      server_ = r->from;
      registeredAt_ = std::chrono::steady_clock::now();
      qv::RegistrationAnswerFields answer;
      answer.accepted = true;
      send(server_, qv::encryptDatagram(qv::makeRegistrationAnswer(answer), key_));
      return ::testing::AssertionSuccess();
    }
  }

  // Receives until a keep-alive (type 5 under the key, with the number) comes from the registered
  // endpoint; answers it when `answer`. Other datagrams are skipped.
  bool awaitKeepAlive(Millis timeout, bool answer) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto r = receive(left);
      if (!r || r->length != qv::kRelayDatagramSize || !sameEndpoint(r->from, server_)) continue;
      const qv::Datagram d = qv::decryptDatagram(r->wire, key_);
      if (d[0] != 5 || qv::readRegistrationNumber(d) != number_) continue;
      if (answer) send(server_, qv::encryptDatagram(qv::makeKeepAliveAnswer(), key_));
      return true;
    }
  }

  void send(const sockaddr_in& to, const void* bytes, std::size_t length) {
    ASSERT_EQ(sendto(fd_, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), ssize_t(length));
  }
  void send(const sockaddr_in& to, const qv::Datagram& d) { send(to, d.data(), d.size()); }

  const sockaddr_in& server() const { return server_; }
  const qv::RelayKey& key() const { return key_; }
  const qv::RegistrationFields& registration() const { return registered_; }
  std::chrono::steady_clock::time_point registeredAt() const { return registeredAt_; }

  static bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
  }

 private:
  int fd_ = -1;
  qv::SeededRandom random_;
  qv::RelayKey key_{};
  std::uint32_t number_ = 0;
  int registrations_ = 0;
  qv::RegistrationFields registered_;
  sockaddr_in server_{};
  std::chrono::steady_clock::time_point registeredAt_;
};

}  // namespace qvtest
