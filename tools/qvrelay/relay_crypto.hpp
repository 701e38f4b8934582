#pragma once
// The key agreement and datagram cipher qvrelay speaks: X25519 with keys written big-endian and
// Blowfish CFB64 over the whole 90-byte datagram, the same as the server's relay client.

#include <array>
#include <cstdint>
#include <memory>

namespace qvrelay {

using Key = std::array<std::uint8_t, 32>;
using Datagram = std::array<std::uint8_t, 90>;

// A seeded generator and the one key pair of an exchange. Not thread-safe.
class KeyMaker {
 public:
  KeyMaker();
  ~KeyMaker();
  KeyMaker(const KeyMaker&) = delete;
  KeyMaker& operator=(const KeyMaker&) = delete;

  bool ready() const;
  // A fresh key pair: the private value in *secret, the public key in *ours.
  bool generate(Key* secret, Key* ours);
  // The shared key of our `secret` and their public key; false when theirs is not usable.
  bool shared(const Key& secret, const Key& theirs, Key* out);
  // Both at once, for the side that answers an exchange.
  bool agree(const Key& theirs, Key* ours, Key* out);
  // Four random bytes as a number, never zero.
  std::uint32_t nonZeroNumber();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

void encryptDatagram(const Key& key, Datagram& d);
void decryptDatagram(const Key& key, Datagram& d);

}  // namespace qvrelay
