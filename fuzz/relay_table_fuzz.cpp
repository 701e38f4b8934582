// qvrelay's datagram handling is outside input from anyone on the Internet. The input is a series
// of datagrams from four endpoints. The harness can run a real key exchange for an endpoint and
// then seal the fuzzer's bytes under that key (with the right registration number when asked), so
// that the fuzzer reaches identification, keep-alives and introductions and not only the
// decryption of garbage. Every answer must go to an endpoint that has spoken, be one datagram
// long, and, under a key the harness knows, decrypt to a type the relay sends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "relay/relay_datagram.hpp"
#include "relay_table.hpp"

namespace {

using namespace qvrelay;

struct Known {
  RelayKey key{};
  std::uint32_t number = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qv::SeededRandom random;
  static const bool seeded = random.seed("relay table fuzz") == 0;
  if (!seeded) abort();
  Limits limits;
  limits.exchangesPerMinute = 20;
  limits.maxExchanges = 3;  // reach the limit with four endpoints
  RelayTable table(limits, random, [](const std::string&) {});
  const Endpoint endpoints[4] = {{0xcb007102, 4000}, {0xcb007103, 5000}, {0xcb007103, 5001}, {0xc0000202, 4000}};
  std::map<Endpoint, Known> known;
  std::set<Endpoint> spoken;
  Clock::time_point now{};

  std::size_t at = 0;
  int exchanges = 0;
  while (at + 2 <= size) {
    const std::uint8_t control = data[at], length = data[at + 1];
    at += 2;
    const std::size_t n = std::min<std::size_t>(length, size - at);
    std::vector<std::uint8_t> bytes(data + at, data + at + n);
    at += n;
    const Endpoint from = endpoints[control & 3];
    spoken.insert(from);
    if (control & 0x20) now += std::chrono::seconds(n ? bytes[0] : 1);
    table.expire(now);

    if ((control & 0x10) && exchanges < 4) {  // key agreement is slow: a few per input
      ++exchanges;
      qv::X25519KeyPair mine;
      if (qv::makeX25519KeyPair(random, &mine).error != 0) abort();
      const Datagram offer = qv::makeKeyOffer(mine.publicKey);
      for (const Outgoing& o : table.handle(from, offer.data(), offer.size(), now)) {
        if (o.bytes[0] != 2 || !(o.to == from)) abort();
        const qv::KeyAnswerFields answer = qv::readKeyAnswer(o.bytes);
        Known k;
        k.number = answer.registrationNumber;
        if (qv::x25519SharedSecret(mine, answer.relayPublicKey, random, &k.key) == 0) known[from] = k;
      }
    }
    auto it = known.find(from);
    if ((control & 0x04) && it != known.end() && bytes.size() == qv::kRelayDatagramSize) {
      Datagram d;
      std::memcpy(d.data(), bytes.data(), d.size());
      if (control & 0x08)
        for (int i = 0; i < 4; ++i) d[1 + i] = std::uint8_t(it->second.number >> (24 - 8 * i));
      d = qv::encryptDatagram(d, it->second.key);
      std::memcpy(bytes.data(), d.data(), d.size());
    }
    // Whatever looks like a type 1 on the wire may start a new exchange the harness has no key for.
    if (bytes.size() == qv::kRelayDatagramSize && bytes[0] == 1) known.erase(from);
    for (const Outgoing& o : table.handle(from, bytes.data(), bytes.size(), now)) {
      if (!spoken.count(o.to)) abort();
      if (o.bytes[0] == 2) continue;  // a fresh exchange, in clear
      auto to = known.find(o.to);
      if (to == known.end()) continue;
      const Datagram d = qv::decryptDatagram(o.bytes, to->second.key);
      // Under a key the harness holds, only what the relay sends may come out.
      if (d[0] != 4 && d[0] != 7 && d[0] != 10) abort();
    }
    if (table.exchangeCount() > limits.maxExchanges) abort();
  }
  return 0;
}
