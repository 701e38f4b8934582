#include "relay_crypto.hpp"

#include <mbedtls/blowfish.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/entropy.h>

#include <cstring>

namespace qvrelay {
namespace {

// The vector every relay datagram is enciphered with; the server's relay client uses the same.
constexpr std::uint8_t kIv[8] = {'Q', 'V', 'R', 'E', 'L', 'A', 'Y', '1'};

void crypt(const Key& key, Datagram& d, int mode) {
  mbedtls_blowfish_context ctx;
  mbedtls_blowfish_init(&ctx);
  mbedtls_blowfish_setkey(&ctx, key.data(), 256);
  std::uint8_t iv[8];
  std::memcpy(iv, kIv, sizeof iv);
  std::size_t offset = 0;
  Datagram out{};
  mbedtls_blowfish_crypt_cfb64(&ctx, mode, d.size(), &offset, iv, d.data(), out.data());
  d = out;
  mbedtls_blowfish_free(&ctx);
}

}  // namespace

struct KeyMaker::Impl {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ecp_group group;
  bool ready = false;
};

KeyMaker::KeyMaker() : impl_(std::make_unique<Impl>()) {
  mbedtls_entropy_init(&impl_->entropy);
  mbedtls_ctr_drbg_init(&impl_->drbg);
  mbedtls_ecp_group_init(&impl_->group);
  static const char kPersonal[] = "qvrelay";
  impl_->ready = mbedtls_ctr_drbg_seed(&impl_->drbg, mbedtls_entropy_func, &impl_->entropy,
                                       reinterpret_cast<const unsigned char*>(kPersonal), sizeof kPersonal) == 0 &&
                 mbedtls_ecp_group_load(&impl_->group, MBEDTLS_ECP_DP_CURVE25519) == 0;
}

KeyMaker::~KeyMaker() {
  mbedtls_ecp_group_free(&impl_->group);
  mbedtls_ctr_drbg_free(&impl_->drbg);
  mbedtls_entropy_free(&impl_->entropy);
}

bool KeyMaker::ready() const { return impl_->ready; }

bool KeyMaker::generate(Key* secret, Key* ours) {
  if (!impl_->ready) return false;
  mbedtls_mpi d;
  mbedtls_ecp_point q;
  mbedtls_mpi_init(&d);
  mbedtls_ecp_point_init(&q);
  bool ok = mbedtls_ecp_gen_keypair(&impl_->group, &d, &q, mbedtls_ctr_drbg_random, &impl_->drbg) == 0 &&
            mbedtls_mpi_write_binary(&q.X, ours->data(), ours->size()) == 0 &&
            mbedtls_mpi_write_binary(&d, secret->data(), secret->size()) == 0;
  mbedtls_ecp_point_free(&q);
  mbedtls_mpi_free(&d);
  return ok;
}

bool KeyMaker::shared(const Key& secret, const Key& theirs, Key* out) {
  if (!impl_->ready) return false;
  mbedtls_mpi d, z;
  mbedtls_ecp_point peer;
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&z);
  mbedtls_ecp_point_init(&peer);
  bool ok = mbedtls_mpi_read_binary(&d, secret.data(), secret.size()) == 0 &&
            mbedtls_mpi_read_binary(&peer.X, theirs.data(), theirs.size()) == 0 &&
            mbedtls_mpi_lset(&peer.Z, 1) == 0 &&
            mbedtls_ecdh_compute_shared(&impl_->group, &z, &peer, &d, mbedtls_ctr_drbg_random, &impl_->drbg) == 0 &&
            mbedtls_mpi_write_binary(&z, out->data(), out->size()) == 0;
  mbedtls_ecp_point_free(&peer);
  mbedtls_mpi_free(&z);
  mbedtls_mpi_free(&d);
  return ok;
}

bool KeyMaker::agree(const Key& theirs, Key* ours, Key* out) {
  Key secret;
  bool ok = generate(&secret, ours) && shared(secret, theirs, out);
  secret.fill(0);
  return ok;
}

std::uint32_t KeyMaker::nonZeroNumber() {
  std::uint32_t n = 0;
  while (n == 0) {
    std::uint8_t b[4];
    if (mbedtls_ctr_drbg_random(&impl_->drbg, b, sizeof b) != 0) return 0;
    n = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  }
  return n;
}

void encryptDatagram(const Key& key, Datagram& d) { crypt(key, d, MBEDTLS_BLOWFISH_ENCRYPT); }
void decryptDatagram(const Key& key, Datagram& d) { crypt(key, d, MBEDTLS_BLOWFISH_DECRYPT); }

}  // namespace qvrelay
