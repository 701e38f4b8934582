// The server's handling of relay datagrams: each input is a run of records, one received
// datagram each, fed to the rendezvous step of one registered server in turn, as the receiver
// thread would (what the step queues is "sent" at once, as the sender thread would). A record is
// one control byte and 90 datagram bytes: bit 0 set means the bytes are the datagram in clear
// and get encrypted with the server's relay key first (so the fuzzer reaches every type), else
// they are taken as they came off the wire; bits 1-2 pick the source (0 the relay, 1 the peer
// the relay introduces, 2 and 3 strangers). Every datagram is also read by the registration's
// readers. The step must never queue anything for a key nobody introduced, nor reach a
// completion with a mode other than connect or wait.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "relay/rendezvous.hpp"

namespace {

using namespace qv;

const RelayKey kServerKey = [] {
  RelayKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}();

sockaddr_storage source(int which) {
  static const Endpoint4 endpoints[] = {{0xcb007101, 443}, {0xc6336414, 50000}, {0xcb007142, 9}, {0xc0000263, 7}};
  return toSockaddr(endpoints[which & 3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RendezvousSetup setup;
  setup.role = kRoleServer;
  setup.relayAddress = source(0);
  setup.registrationNumber = 0x1001;
  setup.id.fill(0x51);
  setup.relayKey = kServerKey;
  setup.text = "qz00000000c0ffee42";
  RendezvousState state;
  state.reset();
  const sockaddr_storage local = toSockaddr({0xc0000202, 40000});

  constexpr std::size_t kRecord = 1 + kRelayDatagramSize;
  for (std::size_t at = 0; at + kRecord <= size; at += kRecord) {
    // An exact-size copy, so that reading past the 90 bytes shows.
    std::vector<std::uint8_t> record(data + at, data + at + kRecord);
    Datagram bytes;
    std::memcpy(bytes.data(), record.data() + 1, bytes.size());
    const bool clear = record[0] & 1;
    const Datagram wire = clear ? encryptDatagram(bytes, kServerKey) : bytes;

    const Datagram plain = decryptDatagram(wire, kServerKey);
    (void)readKeyAnswer(wire);
    (void)readRegistrationAnswer(plain);
    (void)readIntroduction(plain);
    (void)readPeerHello(plain).textString();
    (void)readPeerReply(plain).textString();

    StepResult r = actOnDatagram(setup, state, wire, source(record[0] >> 1), local);
    if (r.ignored && (!r.send.empty() || r.endSender || r.heardRelay || r.notice)) abort();
    for (const OutgoingDatagram& d : r.send) {
      if (!state.introduced) abort();
      if (d.key != state.introducedKey) abort();
      const Endpoint4 to = fromSockaddr(d.to);
      if (to.address == 0 || to.port == 0) abort();
      if (d.clear[0] == 9 || d.clear[0] == 11) state.sentConfirmation = true;
    }
    if (state.peerFound && !state.introduced) abort();
    if (state.complete() && state.peerMode != kPeerConnect && state.peerMode != kPeerWait) abort();
  }
  return 0;
}
