// The relay datagrams: each layout byte for byte, Base58 encoding, X25519 in big-endian byte
// order and Blowfish CFB64 against vectors made with python3-cryptography (whose X25519 keys are
// the same numbers with their bytes reversed), and the seeded generator.

#include "relay/relay_datagram.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two digits make one byte, so "1f90" gives 0x1f, 0x90. An empty text gives no bytes, which the
// empty row of the Base58 table relies on.
Bytes hex(std::string_view text) {
  Bytes out;
  // Testing `i + 1` rather than `size() - 1` keeps an empty text from wrapping around, and a last
  // digit without a partner is dropped.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}
// The text may hold at most N bytes, since the copy is bounded by the text and not by the array. A
// shorter text leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view text) {
  const Bytes b = hex(text);
  std::array<std::uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}
// Consecutive values make a field that is shifted, reversed or cut show up in a comparison. The
// starts used here never reach zero: counting<32>(0x80) runs from 0x80 to 0x9f.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t first) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(first + i);
  return a;
}
// Bytes [from, to] of a datagram.
Bytes slice(const Datagram& d, std::size_t from, std::size_t to) { return Bytes(&d[from], &d[to] + 1); }
// Copies an array into a vector so that it can be compared with what slice() and hex() return.
template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}
// Every byte outside the given ranges is zero.
void expectZeroOutside(const Datagram& d, std::vector<std::pair<std::size_t, std::size_t>> ranges) {
  // Starts at 1 because byte 0 is the type, which the callers compare themselves. Both ends of a
  // range belong to it, so {5, 36} covers a 32-byte key.
  for (std::size_t i = 1; i < d.size(); ++i) {
    bool inside = false;
    for (auto [a, b] : ranges) inside = inside || (i >= a && i <= b);
    if (!inside) {
      EXPECT_EQ(d[i], 0) << "byte " << i;
    }
  }
}

// --- layouts -------------------------------------------------------------------------------------

TEST(RelayDatagram, RegistrationLayoutsAreBigEndianAtTheirOffsets) {
  const RelayKey key = counting<32>(0x40);
  Datagram d = makeKeyOffer(key);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(slice(d, 5, 36), bytes(key));
  // Bytes 1 to 4 must stay zero in an offer; in the answer the same place carries the registration
  // number.
  expectZeroOutside(d, {{5, 36}});
  EXPECT_EQ(readKeyOffer(d), key);

  d = makeKeyAnswer({0x01020304, key});
  EXPECT_EQ(d[0], 2);
  EXPECT_EQ(slice(d, 1, 4), hex("01020304"));
  EXPECT_EQ(slice(d, 5, 36), bytes(key));
  expectZeroOutside(d, {{1, 36}});
  EXPECT_EQ(readKeyAnswer(d).registrationNumber, 0x01020304u);

  // Each field gets a value of its own, so two fields written in each other's place cannot pass.
  RegistrationFields r;
  r.registrationNumber = 0xa1b2c3d4;
  r.id = counting<16>(0x10);
  r.pin = {0xde, 0xad, 0xbe, 0xef};
  r.account = 0x0badf00d;
  r.role = kRoleServer;
  r.local = {0xc0000202, 0x1f90};  // 192.0.2.2:8080
  d = makeRegistration(r);
  EXPECT_EQ(d[0], 3);
  EXPECT_EQ(slice(d, 1, 4), hex("a1b2c3d4"));
  EXPECT_EQ(slice(d, 5, 20), bytes(r.id));
  EXPECT_EQ(slice(d, 21, 24), hex("deadbeef"));
  EXPECT_EQ(slice(d, 25, 28), hex("0badf00d"));
  EXPECT_EQ(d[29], 1);
  EXPECT_EQ(slice(d, 30, 31), hex("1f90"));
  EXPECT_EQ(slice(d, 32, 35), hex("c0000202"));
  // The fields checked above fill bytes 1 to 35 without a gap, so this leaves 36 to 89 to be zero.
  expectZeroOutside(d, {{1, 35}});
  const RegistrationFields back = readRegistration(d);
  EXPECT_EQ(back.id, r.id);
  EXPECT_EQ(back.pin, r.pin);
  EXPECT_EQ(back.account, r.account);
  EXPECT_EQ(back.local, r.local);

  d = makeRegistrationAnswer({0x11223344, true});
  EXPECT_EQ(d[0], 4);
  // The account starts at 5 here, and bytes 1 to 4 are zero: unlike types 2 and 3, the verdict
  // does not repeat the registration number.
  EXPECT_EQ(slice(d, 5, 8), hex("11223344"));
  EXPECT_EQ(d[9], 1);
  expectZeroOutside(d, {{5, 9}});
  // Any non-zero acceptance byte accepts.
  d[9] = 0x80;
  EXPECT_TRUE(readRegistrationAnswer(d).accepted);
  d[9] = 0;
  EXPECT_FALSE(readRegistrationAnswer(d).accepted);
}

TEST(RelayDatagram, RendezvousLayoutsAreAtTheirOffsets) {
  Datagram d = makeKeepAlive(0x00c0ffee);
  EXPECT_EQ(d[0], 5);
  EXPECT_EQ(slice(d, 1, 4), hex("00c0ffee"));
  expectZeroOutside(d, {{1, 4}});

  IntroductionFields intro{counting<32>(0x80), {0xcb007102, 40000}, {0xc6336402, 40001}};
  d = makeIntroduction(intro);
  EXPECT_EQ(d[0], 7);
  EXPECT_EQ(slice(d, 5, 36), bytes(intro.peerKey));
  EXPECT_EQ(slice(d, 37, 42), hex("9c40cb007102"));
  EXPECT_EQ(slice(d, 43, 48), hex("9c41c6336402"));
  expectZeroOutside(d, {{5, 48}});
  const IntroductionFields ib = readIntroduction(d);
  EXPECT_EQ(ib.first, intro.first);
  EXPECT_EQ(ib.second, intro.second);

  PeerFields p;
  p.registrationNumber = 7;
  p.id = counting<16>(0x20);
  p.key = counting<32>(0x60);
  p.text = peerText("qz00000000c0ffee42");
  d = makePeerHello(p);
  EXPECT_EQ(d[0], 8);
  EXPECT_EQ(slice(d, 1, 4), hex("00000007"));
  EXPECT_EQ(slice(d, 5, 20), bytes(p.id));
  EXPECT_EQ(slice(d, 21, 52), bytes(p.key));
  // Building the string from a bare pointer stops at the first zero byte, so equality also shows
  // that the text is terminated inside the datagram.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[53])), "qz00000000c0ffee42");
  EXPECT_EQ(readPeerHello(d).textString(), "qz00000000c0ffee42");
  EXPECT_EQ(readPeerHello(d).key, p.key);

  // The reply carries the same id at the same place as the hello but swaps what follows: the text
  // is at 21 to 57 and the key at 58 to 89, where the hello has the key at 21 and the text at 53.
  d = makePeerReply(p);
  EXPECT_EQ(d[0], 9);
  EXPECT_EQ(slice(d, 5, 20), bytes(p.id));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[21])), "qz00000000c0ffee42");
  EXPECT_EQ(slice(d, 58, 89), bytes(p.key));
  EXPECT_EQ(readPeerReply(d).key, p.key);
  EXPECT_EQ(readPeerReply(d).id, p.id);

  d = makePeerConfirm(0x01000002);
  EXPECT_EQ(d[0], 11);
  EXPECT_EQ(slice(d, 1, 4), hex("01000002"));
  expectZeroOutside(d, {{1, 4}});
  EXPECT_EQ(makeKeepAliveAnswer()[0], 10);
}

TEST(RelayDatagram, PeerTextsAreCutAndAlwaysTerminated) {
  EXPECT_EQ(std::string(peerText(std::string(50, 'x')).data()), std::string(36, 'x'));
  // The explicit length 5 keeps the zero byte and "cd" in the string; built from the bare literal
  // it would already end at "ab" and the case would test nothing.
  EXPECT_EQ(std::string(peerText(std::string("ab\0cd", 5)).data()), "ab");
  // A peer that fills the whole field without a terminator still reads as 36 characters.
  Datagram d = makePeerHello(PeerFields{});
  // Bytes 53 to 89 are 37 bytes, all set to 'y'. The reader must stop after 36 by itself, as no
  // zero byte is left before the datagram ends.
  std::fill(&d[53], &d[89] + 1, 'y');
  EXPECT_EQ(readPeerHello(d).textString(), std::string(36, 'y'));
  d = makePeerReply(PeerFields{});
  // Here the key follows the text at byte 58, so a reader that looked for a terminator would run
  // on into the key.
  std::fill(&d[21], &d[57] + 1, 'z');
  EXPECT_EQ(readPeerReply(d).textString(), std::string(36, 'z'));
}

TEST(RelayDatagram, EndpointsConvertToAndFromSocketAddresses) {
  const Endpoint4 e{0xcb007105, 443};
  const sockaddr_storage s = toSockaddr(e);
  EXPECT_EQ(fromSockaddr(s), e);
  EXPECT_TRUE(sameEndpoint(s, toSockaddr(e)));
  // One neighbour differs only in the port and the next only in the address, which shows that both
  // take part in the comparison.
  EXPECT_FALSE(sameEndpoint(s, toSockaddr({0xcb007105, 444})));
  EXPECT_FALSE(sameEndpoint(s, toSockaddr({0xcb007106, 443})));
  // An address of another family converts to the default endpoint; its bytes are not read as if
  // they were IPv4.
  sockaddr_storage six{};
  six.ss_family = AF_INET6;
  EXPECT_EQ(fromSockaddr(six), Endpoint4{});
  EXPECT_FALSE(sameEndpoint(s, six));
}

// --- Blowfish CFB64 ------------------------------------------------------------------------------

TEST(RelayCipher, MatchesIndependentBlowfishCfb64WithTheFixedVector) {
  RelayKey key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  Datagram clear;
  clear[0] = 9;
  // Starts at 1 to keep the type in byte 0. The 90 bytes are eleven 8-byte blocks and two bytes
  // over, so the vector also covers a last block that is not full.
  for (int i = 1; i < 90; ++i) clear[i] = static_cast<std::uint8_t>(i);
  const Bytes expected = hex(
      "85a736b55d770cb58b878349dda3bac294c0e0188b5e7843b0b09a4d83490185577c07ed86a90d62cc3d32d7abb83f8b"
      "4f4e762374f245a8ee45243b6ee3f51e9e76a5432dab8c139c1a7a748c4ad2897a03076398b42f1cecba");
  const Datagram wire = encryptDatagram(clear, key);
  EXPECT_EQ(Bytes(wire.begin(), wire.end()), expected);
  // Each datagram starts from a fresh state: encrypting again gives the same bytes.
  EXPECT_EQ(encryptDatagram(clear, key), wire);
  EXPECT_EQ(decryptDatagram(wire, key), clear);
  RelayKey other = key;
  // One changed bit in the last key byte must matter, so the key is used to its end. Decryption
  // reports no error for a wrong key, it only yields other bytes; callers go by the type byte.
  other[31] ^= 1;
  EXPECT_NE(decryptDatagram(wire, other), clear);
}

// --- X25519 --------------------------------------------------------------------------------------

TEST(RelayX25519, BigEndianKeysAndSecretMatchIndependentVectors) {
  const auto aSecret = arr<32>("6dd5fb6dc88d1a8f66deb245cb583a7ac702ec9731b34ea75dd6c5b802f443c0");
  const auto aPublic = arr<32>("44567620e83144f52b61c8abe9bc9d67997861c7d1b990385cf902ac81e84b07");
  const auto bSecret = arr<32>("52476d3bf7c04e5990eca23f3930681c83d1f455fd60c4a58790b9e800eea4eb");
  const auto bPublic = arr<32>("5255f7e10040c3a654b921dc3c43116cc18be190b2bb567810c0a231c9f3b2d9");
  const auto shared = arr<32>("0612c788a5be91fef2ac916253d8cfaa5a22ac411ebfc278146844786db593a0");

  RelayKey pub{};
  ASSERT_EQ(x25519PublicKey(aSecret, &pub), 0);
  EXPECT_EQ(pub, aPublic);
  ASSERT_EQ(x25519PublicKey(bSecret, &pub), 0);
  EXPECT_EQ(pub, bPublic);

  // The derivation takes a generator, but its result does not depend on it: both calls below must
  // give the fixed secret.
  SeededRandom random;
  ASSERT_EQ(random.seed("relay test"), 0);
  RelayKey z{};
  ASSERT_EQ(x25519SharedSecret({aSecret, aPublic}, bPublic, random, &z), 0);
  EXPECT_EQ(z, shared);
  ASSERT_EQ(x25519SharedSecret({bSecret, bPublic}, aPublic, random, &z), 0);
  EXPECT_EQ(z, shared);
}

TEST(RelayX25519, FreshKeyPairsAgreeAndDiffer) {
  SeededRandom random;
  ASSERT_EQ(random.seed("relay test"), 0);
  X25519KeyPair a, b;
  ASSERT_EQ(makeX25519KeyPair(random, &a).error, 0);
  ASSERT_EQ(makeX25519KeyPair(random, &b).error, 0);
  EXPECT_NE(a.publicKey, b.publicKey);
  RelayKey pub{};
  // Deriving the public key again from the secret shows that the two halves of a generated pair
  // belong together.
  ASSERT_EQ(x25519PublicKey(a.secret, &pub), 0);
  EXPECT_EQ(pub, a.publicKey);
  RelayKey ab{}, ba{};
  ASSERT_EQ(x25519SharedSecret(a, b.publicKey, random, &ab), 0);
  ASSERT_EQ(x25519SharedSecret(b, a.publicKey, random, &ba), 0);
  EXPECT_EQ(ab, ba);
  // A low-order point (here zero) gives the all-zero secret, which is refused.
  RelayKey zeroPoint{};
  EXPECT_NE(x25519SharedSecret(a, zeroPoint, random, &ab), 0);
}

TEST(RelayX25519, AnUnseededGeneratorMakesNoKeyPair) {
  SeededRandom unseeded;
  EXPECT_FALSE(unseeded.seeded());
  std::uint8_t b[4];
  EXPECT_FALSE(unseeded.fill(b, sizeof(b)));
  X25519KeyPair pair;
  // The failure is reported with the step it happened in, and with an unseeded generator that is
  // already the generation of the key.
  const KeyPairResult r = makeX25519KeyPair(unseeded, &pair);
  EXPECT_NE(r.error, 0);
  EXPECT_EQ(r.step, KeyPairStep::Generate);
}

TEST(SeededRandom, FillsLongRequestsWithVaryingBytes) {
  SeededRandom random;
  ASSERT_EQ(random.seed(""), 0);
  Bytes a(3000), b(3000);  // more than one generator request each
  ASSERT_TRUE(random.fill(a.data(), a.size()));
  ASSERT_TRUE(random.fill(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Looks at the end of the buffer, which a fill that stopped after its first request would leave
  // at zero, a single distinct value. A hundred random bytes hold about 83 distinct values on
  // average, so 40 leaves a wide margin.
  EXPECT_GT(std::set<std::uint8_t>(a.end() - 100, a.end()).size(), 40u);
}

// --- Base58 --------------------------------------------------------------------------------------

TEST(Base58Encode, WritesKnownValuesAndRoundTrips) {
  struct Case {
    const char* hexBytes;
    const char* text;
  } cases[] = {
      {"deadbeef", "6h8cQN"},
      {"00000001", "1112"},  // one '1' per leading zero byte
      {"00000000", "1111"},
      {"ffffffff", "7YXq9G"},
      {"000102030405060708090a0b0c0d0e0f", "12drXXUifSrRnXLGbXg8E"},
      {"ffffffffffffffffffffffffffffffff", "YcVfxkQb6JRzqk5kF2tNLv"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const Bytes b = hex(c.hexBytes);
    EXPECT_EQ(encodeBase58(b), c.text) << c.hexBytes;
    // The buffer has the exact decoded length and starts at 0xaa, so a leading zero byte that the
    // decoder failed to write would show.
    Bytes back(b.size(), 0xaa);
    EXPECT_TRUE(decodeBase58(c.text, back));
    EXPECT_EQ(back, b) << c.text;
  }
  // A 16-byte id never needs more than 22 characters.
  SeededRandom random;
  ASSERT_EQ(random.seed("base58"), 0);
  // 22 digits suffice because 58^22 is just above 2^128, while 58^21 is below it. A leading zero
  // byte costs one '1' but saves more than one digit, so it never lengthens the text.
  for (int i = 0; i < 200; ++i) {
    RelayId id;
    ASSERT_TRUE(random.fill(id.data(), id.size()));
    const std::string text = encodeBase58(id);
    EXPECT_LE(text.size(), 22u);
    RelayId back{};
    ASSERT_TRUE(decodeBase58(text, back)) << text;
    EXPECT_EQ(back, id);
  }
}

}  // namespace
}  // namespace qv
