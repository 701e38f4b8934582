#include "relay/relay_datagram.hpp"

#include <arpa/inet.h>
#include <mbedtls/blowfish.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv {
namespace {

void putBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t getBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void putBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t getBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// An endpoint as the datagrams carry it: port, then IPv4 address, both in network byte order.
void putEndpoint(std::uint8_t* p, const Endpoint4& e) {
  putBe16(p, e.port);
  putBe32(p + 2, e.address);
}
Endpoint4 getEndpoint(const std::uint8_t* p) { return Endpoint4{getBe32(p + 2), getBe16(p)}; }

template <std::size_t N>
void put(std::uint8_t* p, const std::array<std::uint8_t, N>& a) {
  std::memcpy(p, a.data(), N);
}
template <std::size_t N>
std::array<std::uint8_t, N> get(const std::uint8_t* p) {
  std::array<std::uint8_t, N> a;
  std::memcpy(a.data(), p, N);
  return a;
}

Datagram typed(RelayType type) {
  Datagram d{};
  d[0] = static_cast<std::uint8_t>(type);
  return d;
}

Datagram crypt(const Datagram& in, const RelayKey& key, int mode) {
  Datagram out{};
  mbedtls_blowfish_context ctx;
  mbedtls_blowfish_init(&ctx);
  // A 256-bit key and the library's CFB64 cannot fail; should they, the output stays zero,
  // which no receiver takes for a valid datagram of a useful type.
  if (mbedtls_blowfish_setkey(&ctx, key.data(), static_cast<unsigned>(key.size() * 8)) == 0) {
    unsigned char iv[8];
    std::memcpy(iv, kRelayIv.data(), sizeof(iv));
    std::size_t offset = 0;
    if (mbedtls_blowfish_crypt_cfb64(&ctx, mode, in.size(), &offset, iv, in.data(), out.data()) != 0)
      out.fill(0);
  }
  mbedtls_blowfish_free(&ctx);
  return out;
}

int randomCallback(void* source, unsigned char* out, std::size_t length) {
  return static_cast<RandomSource*>(source)->fill(out, length) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

// A group, scalar and point that free themselves.
struct EcpScope {
  mbedtls_ecp_group group;
  mbedtls_mpi d;
  mbedtls_ecp_point q;
  EcpScope() {
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
  }
  ~EcpScope() {
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&group);
  }
};

}  // namespace

// --- endpoints -----------------------------------------------------------------------------------

sockaddr_storage toSockaddr(const Endpoint4& e) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  in->sin_family = AF_INET;
  in->sin_port = htons(e.port);
  in->sin_addr.s_addr = htonl(e.address);
  return s;
}

Endpoint4 fromSockaddr(const sockaddr_storage& s) {
  if (s.ss_family != AF_INET) return {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
  return Endpoint4{ntohl(in->sin_addr.s_addr), ntohs(in->sin_port)};
}

bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// --- codec ---------------------------------------------------------------------------------------

std::string PeerFields::textString() const {
  return std::string(text.data(), strnlen(text.data(), text.size()));
}

std::array<char, kPeerTextField> peerText(std::string_view text) {
  std::array<char, kPeerTextField> field{};
  text = text.substr(0, std::min(text.find('\0'), kPeerTextField - 1));
  std::memcpy(field.data(), text.data(), text.size());
  return field;
}

Datagram makeKeyOffer(const RelayKey& publicKey) {
  Datagram d = typed(RelayType::KeyOffer);
  put(&d[5], publicKey);
  return d;
}

Datagram makeKeyAnswer(const KeyAnswerFields& f) {
  Datagram d = typed(RelayType::KeyAnswer);
  putBe32(&d[1], f.registrationNumber);
  put(&d[5], f.relayPublicKey);
  return d;
}

Datagram makeRegistration(const RegistrationFields& f) {
  Datagram d = typed(RelayType::Registration);
  putBe32(&d[1], f.registrationNumber);
  put(&d[5], f.id);
  put(&d[21], f.pin);
  putBe32(&d[25], f.account);
  d[29] = f.role;
  putEndpoint(&d[30], f.local);
  return d;
}

Datagram makeRegistrationAnswer(const RegistrationAnswerFields& f) {
  Datagram d = typed(RelayType::RegistrationAnswer);
  putBe32(&d[5], f.account);
  d[9] = f.accepted ? 1 : 0;
  return d;
}

Datagram makeKeepAlive(std::uint32_t registrationNumber) {
  Datagram d = typed(RelayType::KeepAlive);
  putBe32(&d[1], registrationNumber);
  return d;
}

Datagram makeIntroduction(const IntroductionFields& f) {
  Datagram d = typed(RelayType::Introduction);
  put(&d[5], f.peerKey);
  putEndpoint(&d[37], f.first);
  putEndpoint(&d[43], f.second);
  return d;
}

Datagram makePeerHello(const PeerFields& f) {
  Datagram d = typed(RelayType::PeerHello);
  putBe32(&d[1], f.registrationNumber);
  put(&d[5], f.id);
  put(&d[21], f.key);
  std::memcpy(&d[53], f.text.data(), kPeerTextField);
  d[89] = 0;
  return d;
}

Datagram makePeerReply(const PeerFields& f) {
  Datagram d = typed(RelayType::PeerReply);
  putBe32(&d[1], f.registrationNumber);
  put(&d[5], f.id);
  std::memcpy(&d[21], f.text.data(), kPeerTextField);
  d[57] = 0;
  put(&d[58], f.key);
  return d;
}

Datagram makeKeepAliveAnswer() { return typed(RelayType::KeepAliveAnswer); }

Datagram makePeerConfirm(std::uint32_t registrationNumber) {
  Datagram d = typed(RelayType::PeerConfirm);
  putBe32(&d[1], registrationNumber);
  return d;
}

RelayKey readKeyOffer(const Datagram& d) { return get<32>(&d[5]); }

KeyAnswerFields readKeyAnswer(const Datagram& d) { return {getBe32(&d[1]), get<32>(&d[5])}; }

RegistrationFields readRegistration(const Datagram& d) {
  RegistrationFields f;
  f.registrationNumber = getBe32(&d[1]);
  f.id = get<16>(&d[5]);
  f.pin = get<4>(&d[21]);
  f.account = getBe32(&d[25]);
  f.role = d[29];
  f.local = getEndpoint(&d[30]);
  return f;
}

RegistrationAnswerFields readRegistrationAnswer(const Datagram& d) { return {getBe32(&d[5]), d[9] != 0}; }

std::uint32_t readRegistrationNumber(const Datagram& d) { return getBe32(&d[1]); }

IntroductionFields readIntroduction(const Datagram& d) {
  return {get<32>(&d[5]), getEndpoint(&d[37]), getEndpoint(&d[43])};
}

PeerFields readPeerHello(const Datagram& d) {
  PeerFields f;
  f.registrationNumber = getBe32(&d[1]);
  f.id = get<16>(&d[5]);
  f.key = get<32>(&d[21]);
  std::memcpy(f.text.data(), &d[53], kPeerTextField);
  f.text.back() = '\0';  // a peer's text need not be terminated
  return f;
}

PeerFields readPeerReply(const Datagram& d) {
  PeerFields f;
  f.registrationNumber = getBe32(&d[1]);
  f.id = get<16>(&d[5]);
  std::memcpy(f.text.data(), &d[21], kPeerTextField);
  f.text.back() = '\0';
  f.key = get<32>(&d[58]);
  return f;
}

// --- Blowfish CFB64 ------------------------------------------------------------------------------

Datagram encryptDatagram(const Datagram& clear, const RelayKey& key) {
  return crypt(clear, key, MBEDTLS_BLOWFISH_ENCRYPT);
}

Datagram decryptDatagram(const Datagram& wire, const RelayKey& key) {
  return crypt(wire, key, MBEDTLS_BLOWFISH_DECRYPT);
}

// --- random source -------------------------------------------------------------------------------

struct SeededRandom::Impl {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool seeded = false;
};

SeededRandom::SeededRandom() : impl_(std::make_unique<Impl>()) {
  mbedtls_entropy_init(&impl_->entropy);
  mbedtls_ctr_drbg_init(&impl_->drbg);
}

SeededRandom::~SeededRandom() {
  mbedtls_ctr_drbg_free(&impl_->drbg);
  mbedtls_entropy_free(&impl_->entropy);
}

int SeededRandom::seed(std::string_view personal) {
  const int rc = mbedtls_ctr_drbg_seed(&impl_->drbg, mbedtls_entropy_func, &impl_->entropy,
                                       reinterpret_cast<const unsigned char*>(personal.data()), personal.size());
  impl_->seeded = rc == 0;
  return rc;
}

bool SeededRandom::seeded() const { return impl_->seeded; }

bool SeededRandom::fill(std::uint8_t* out, std::size_t length) {
  if (!impl_->seeded) return false;
  // The generator hands out at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes per call.
  while (length > 0) {
    const std::size_t n = std::min<std::size_t>(length, MBEDTLS_CTR_DRBG_MAX_REQUEST);
    if (mbedtls_ctr_drbg_random(&impl_->drbg, out, n) != 0) return false;
    out += n;
    length -= n;
  }
  return true;
}

// --- X25519 --------------------------------------------------------------------------------------

KeyPairResult makeX25519KeyPair(RandomSource& random, X25519KeyPair* out) {
  EcpScope s;
  int rc = mbedtls_ecp_group_load(&s.group, MBEDTLS_ECP_DP_CURVE25519);
  if (rc != 0) return {rc, KeyPairStep::LoadGroup};
  rc = mbedtls_ecdh_gen_public(&s.group, &s.d, &s.q, randomCallback, &random);
  if (rc != 0) return {rc, KeyPairStep::Generate};
  rc = mbedtls_mpi_write_binary(&s.q.X, out->publicKey.data(), out->publicKey.size());
  if (rc == 0) rc = mbedtls_mpi_write_binary(&s.d, out->secret.data(), out->secret.size());
  if (rc != 0) return {rc, KeyPairStep::Write};
  return {};
}

int x25519PublicKey(const std::array<std::uint8_t, 32>& secret, RelayKey* publicKey) {
  EcpScope s;
  int rc = mbedtls_ecp_group_load(&s.group, MBEDTLS_ECP_DP_CURVE25519);
  if (rc == 0) rc = mbedtls_mpi_read_binary(&s.d, secret.data(), secret.size());
  if (rc == 0) rc = mbedtls_ecp_check_privkey(&s.group, &s.d);
  // A Montgomery-curve multiplication needs no random blinding.
  if (rc == 0) rc = mbedtls_ecp_mul(&s.group, &s.q, &s.d, &s.group.G, nullptr, nullptr);
  if (rc == 0) rc = mbedtls_mpi_write_binary(&s.q.X, publicKey->data(), publicKey->size());
  return rc;
}

int x25519SharedSecret(const X25519KeyPair& mine, const RelayKey& theirPublic, RandomSource& random,
                       RelayKey* shared) {
  EcpScope s;
  mbedtls_mpi z;
  mbedtls_mpi_init(&z);
  int rc = mbedtls_ecp_group_load(&s.group, MBEDTLS_ECP_DP_CURVE25519);
  if (rc == 0) rc = mbedtls_mpi_read_binary(&s.d, mine.secret.data(), mine.secret.size());
  if (rc == 0) rc = mbedtls_mpi_read_binary(&s.q.X, theirPublic.data(), theirPublic.size());
  if (rc == 0) rc = mbedtls_mpi_lset(&s.q.Z, 1);
  if (rc == 0) rc = mbedtls_ecdh_compute_shared(&s.group, &z, &s.q, &s.d, randomCallback, &random);
  if (rc == 0) rc = mbedtls_mpi_write_binary(&z, shared->data(), shared->size());
  mbedtls_mpi_free(&z);
  if (rc == 0 && std::all_of(shared->begin(), shared->end(), [](std::uint8_t b) { return b == 0; }))
    rc = MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
  return rc;
}

// --- Base58 --------------------------------------------------------------------------------------

std::string encodeBase58(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Digits, least significant first: repeated division of the big-endian number by 58.
  std::vector<std::uint8_t> number(bytes.begin() + static_cast<std::ptrdiff_t>(zeros), bytes.end());
  std::string digits;
  std::size_t start = 0;
  while (start < number.size()) {
    unsigned remainder = 0;
    for (std::size_t i = start; i < number.size(); ++i) {
      const unsigned value = (remainder << 8) | number[i];
      number[i] = static_cast<std::uint8_t>(value / 58);
      remainder = value % 58;
    }
    digits.push_back(kBase58Alphabet[remainder]);
    while (start < number.size() && number[start] == 0) ++start;
  }
  std::string text(zeros, '1');
  text.append(digits.rbegin(), digits.rend());
  return text;
}

bool decodeBase58(std::string_view text, std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  const std::size_t start = std::min(text.find_first_not_of('1'), text.size());
  for (char c : text.substr(start)) {
    const std::size_t digit = kBase58Alphabet.find(c);
    if (c == '\0' || digit == std::string_view::npos) {
      std::fill(out.begin(), out.end(), 0);
      return false;
    }
    // out = out * 58 + digit, big-endian, one byte at a time.
    unsigned carry = static_cast<unsigned>(digit);
    for (std::size_t i = out.size(); i-- > 0;) {
      carry += out[i] * 58u;
      out[i] = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
    if (carry != 0) {
      std::fill(out.begin(), out.end(), 0);
      return false;
    }
  }
  return true;
}

}  // namespace qv
