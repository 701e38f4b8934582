#pragma once
// Relay datagrams: the 90-byte UDP messages between a server or client, the relay server and the
// peer, and the crypto they use. Part of the relay link library (qvrelaylink), which the daemon,
// `qvusb --relay` and the relay server share; nothing here logs, reads settings or knows the
// daemon.
//
// API in short:
//   - Datagram: 90 bytes, byte 0 the RelayType, unused bytes zero. make*() build one in clear,
//     read*() take the fields of one in clear (they look at the layout only; the caller checks
//     the type byte first with datagramType()).
//   - encryptDatagram / decryptDatagram: Blowfish CFB64 under a 32-byte key, with the fixed
//     vector kRelayIv and a fresh cipher state per datagram. Types 1 and 2 travel in clear.
//   - X25519: makeX25519KeyPair / x25519SharedSecret, with keys and secret as big-endian numbers
//     (the reverse of RFC 7748's byte order), which is what travels in types 1 and 2.
//   - encodeBase58 / decodeBase58: the relay id and PIN as the user types them.
//   - SeededRandom: a CTR-DRBG seeded from the system entropy source, as a RandomSource.
// Nothing here throws; functions that can fail return false or a negative mbedTLS code.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::size_t kRelayDatagramSize = 90;
using Datagram = std::array<std::uint8_t, kRelayDatagramSize>;
using RelayKey = std::array<std::uint8_t, 32>;
using RelayId = std::array<std::uint8_t, 16>;
using RelayPin = std::array<std::uint8_t, 4>;

// The datagram types; byte 0 of every relay datagram.
enum class RelayType : std::uint8_t {
  KeyOffer = 1,           // server/client -> relay, clear: ephemeral public key
  KeyAnswer = 2,          // relay -> server/client, clear: registration number, relay's public key
  Registration = 3,       // -> relay: id, PIN, account, role, local endpoint
  RegistrationAnswer = 4, // relay ->: account, acceptance
  KeepAlive = 5,          // -> relay: registration number
  Introduction = 7,       // relay ->: the key towards the peer and the peer's two endpoints
  PeerHello = 8,          // peer <-> peer
  PeerReply = 9,          // answer to a PeerHello
  KeepAliveAnswer = 10,   // relay ->
  PeerConfirm = 11,       // answer to a PeerReply
  RelayNotice = 12,       // relay ->, handed to a hook
};

// The 8-byte vector of every encrypted relay datagram, both directions: the bytes of "QVRELAY1".
// The relay server must use the same.
inline constexpr std::array<std::uint8_t, 8> kRelayIv = {'Q', 'V', 'R', 'E', 'L', 'A', 'Y', '1'};

// Roles in the registration (byte 29 of type 3).
inline constexpr std::uint8_t kRoleClient = 0;
inline constexpr std::uint8_t kRoleServer = 1;

// Text fields of the peer datagrams: 37 bytes, zero-terminated, so at most 36 characters.
inline constexpr std::size_t kPeerTextField = 37;

// An IPv4 endpoint as carried in datagrams; both fields in host byte order.
struct Endpoint4 {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const Endpoint4&) const = default;
};
sockaddr_storage toSockaddr(const Endpoint4& endpoint);
// The IPv4 address and port of `address`; a zero endpoint for any other family.
Endpoint4 fromSockaddr(const sockaddr_storage& address);
// Same family, address and port (IPv4 and IPv6; other families never match).
bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b);

// --- codec ---------------------------------------------------------------------------------------

inline std::uint8_t datagramType(const Datagram& d) { return d[0]; }

struct KeyAnswerFields {  // type 2
  std::uint32_t registrationNumber = 0;
  RelayKey relayPublicKey{};
};
struct RegistrationFields {  // type 3
  std::uint32_t registrationNumber = 0;
  RelayId id{};
  RelayPin pin{};
  std::uint32_t account = 0;  // bytes 25-28, big-endian
  std::uint8_t role = kRoleServer;
  Endpoint4 local;            // bytes 30-35
};
struct RegistrationAnswerFields {  // type 4
  std::uint32_t account = 0;
  bool accepted = false;
};
struct IntroductionFields {  // type 7
  RelayKey peerKey{};        // the key to encrypt towards the peer with
  Endpoint4 first, second;   // the peer's two endpoints
};
// Types 8 and 9 carry the same fields in two layouts.
struct PeerFields {
  std::uint32_t registrationNumber = 0;
  RelayId id{};
  RelayKey key{};            // the sender's relay key: encrypt towards the sender with it
  std::array<char, kPeerTextField> text{};  // zero-terminated
  std::string textString() const;           // up to the first zero byte
};

Datagram makeKeyOffer(const RelayKey& publicKey);                                   // 1
Datagram makeKeyAnswer(const KeyAnswerFields& f);                                   // 2
Datagram makeRegistration(const RegistrationFields& f);                             // 3
Datagram makeRegistrationAnswer(const RegistrationAnswerFields& f);                 // 4
Datagram makeKeepAlive(std::uint32_t registrationNumber);                           // 5
Datagram makeIntroduction(const IntroductionFields& f);                             // 7
Datagram makePeerHello(const PeerFields& f);                                        // 8
Datagram makePeerReply(const PeerFields& f);                                        // 9
Datagram makeKeepAliveAnswer();                                                     // 10
Datagram makePeerConfirm(std::uint32_t registrationNumber);                         // 11
// Copies `text` into a 37-byte field, cut at 36 characters and at the first zero byte.
std::array<char, kPeerTextField> peerText(std::string_view text);

RelayKey readKeyOffer(const Datagram& d);
KeyAnswerFields readKeyAnswer(const Datagram& d);
RegistrationFields readRegistration(const Datagram& d);
RegistrationAnswerFields readRegistrationAnswer(const Datagram& d);
std::uint32_t readRegistrationNumber(const Datagram& d);  // types 3, 5, 8, 9, 11: bytes 1-4
IntroductionFields readIntroduction(const Datagram& d);
PeerFields readPeerHello(const Datagram& d);
PeerFields readPeerReply(const Datagram& d);

// --- Blowfish CFB64 ------------------------------------------------------------------------------

Datagram encryptDatagram(const Datagram& clear, const RelayKey& key);
Datagram decryptDatagram(const Datagram& wire, const RelayKey& key);

// --- random source -------------------------------------------------------------------------------

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out`; false when the generator fails.
  virtual bool fill(std::uint8_t* out, std::size_t length) = 0;
};

// CTR-DRBG over the system entropy source. Use after seed() returned 0; not thread-safe (one
// owner, or the owner's lock).
class SeededRandom : public RandomSource {
 public:
  SeededRandom();
  ~SeededRandom() override;
  SeededRandom(const SeededRandom&) = delete;
  SeededRandom& operator=(const SeededRandom&) = delete;
  // 0, or the mbedTLS error of seeding (negative). `personal` is mixed into the seed.
  int seed(std::string_view personal);
  bool seeded() const;
  bool fill(std::uint8_t* out, std::size_t length) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- X25519 --------------------------------------------------------------------------------------

struct X25519KeyPair {
  std::array<std::uint8_t, 32> secret{};  // big-endian scalar
  RelayKey publicKey{};                   // big-endian X coordinate
};
// Which step of making a key pair failed, for the caller's log line.
enum class KeyPairStep { None, LoadGroup, Generate, Write };
struct KeyPairResult {
  int error = 0;  // 0 or the mbedTLS error (negative)
  KeyPairStep step = KeyPairStep::None;
};
KeyPairResult makeX25519KeyPair(RandomSource& random, X25519KeyPair* out);
// The public key of a given secret (a valid, clamped X25519 scalar, big-endian); 0 or an error.
int x25519PublicKey(const std::array<std::uint8_t, 32>& secret, RelayKey* publicKey);
// The shared secret of `mine` and the other side's public key: 0 or an mbedTLS error (also for
// a public key that yields the all-zero secret).
int x25519SharedSecret(const X25519KeyPair& mine, const RelayKey& theirPublic, RandomSource& random,
                       RelayKey* shared);

// --- Base58 --------------------------------------------------------------------------------------

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The number the bytes form, most significant first, in base 58; one "1" per leading zero byte.
std::string encodeBase58(std::span<const std::uint8_t> bytes);
// Decodes Base58 text into `out`, most significant byte first. Leading '1's are skipped. A
// character outside the alphabet, or a value that does not fit `out`, leaves `out` all zero and
// returns false. Empty text decodes to zero.
bool decodeBase58(std::string_view text, std::span<std::uint8_t> out);

}  // namespace qv
