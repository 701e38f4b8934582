// The transmit path's compression choice: which messages go compressed on a loopback and on a
// network connection, and that a compressed one comes back intact.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/compression_policy.hpp"
#include "net/framing.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (auto& x : b) x = std::uint8_t(random());
  return b;
}

// Text of a small vocabulary in every other 4 KiB block, zeros between: LZ4 takes it to about a
// third, between the two thresholds.
Bytes textAndZeros(std::size_t n) {
  static const char* const kWords[] = {"device", "server", "block", "file", "data", "stick", "read", "table"};
  std::mt19937 random(3);
  Bytes b(n, 0);
  for (std::size_t at = 0; at < n; at += 8192) {
    std::string text;
    while (text.size() < 4096) text += std::string(kWords[random() % 8]) + (random() % 5 ? " " : "\n");
    std::copy_n(text.begin(), std::min<std::size_t>(4096, n - at), b.begin() + std::ptrdiff_t(at));
  }
  return b;
}

TEST(CompressionPolicy, WhatPaysOnEachLink) {
  struct Case {
    std::uint32_t compressed, original;
    bool fastLink, pays;
  } cases[] = {
      {0, 1000, false, false},    // LZ4 gave up
      {750, 1000, false, true},   // a quarter saved pays on a network
      {751, 1000, false, false},
      {125, 1000, true, true},    // only an eighth or less pays on loopback
      {126, 1000, true, false},
      {750, 1000, true, false},
      {10, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.compressed) + "/" + std::to_string(c.original) + (c.fastLink ? " loopback" : " network"));
    EXPECT_EQ(qv::compressionPays(c.compressed, c.original, c.fastLink), c.pays);
  }
}

TEST(CompressionPolicy, EachKindOfReplyOnEachLink) {
  struct Case {
    const char* name;
    Bytes data;
    int limit;
    bool onLoopback, onNetwork;  // compressed?
  } cases[] = {
      {"random 1 MiB", randomBytes(1 << 20), 384, false, false},
      {"random 16 KiB", randomBytes(16384), 384, false, false},
      {"text and zeros 1 MiB", textAndZeros(1 << 20), 384, false, true},
      {"text and zeros 16 KiB", textAndZeros(16384), 384, false, true},
      // Up to 12 KiB: compressed whenever LZ4 makes it smaller, on any link.
      {"text and zeros 8 KiB", textAndZeros(8192), 384, true, true},
      {"random 8 KiB", randomBytes(8192), 384, false, false},
      {"zeros 1 MiB", Bytes(1 << 20, 0), 384, true, true},
      {"zeros 16 KiB", Bytes(16384, 0), 384, true, true},
      {"at the limit", Bytes(384, 0), 384, false, false},
      {"compression off", Bytes(1 << 20, 0), -1, false, false},
      // The sample sees random data at the start, the middle and the end: the zeros between
      // are not worth a whole attempt.
      {"random where it is sampled", [] {
         Bytes b(1 << 20, 0);
         for (std::size_t at : {std::size_t(0), (b.size() - 4096) / 2, b.size() - 4096}) {
           const Bytes r = randomBytes(4096, unsigned(at));
           std::copy(r.begin(), r.end(), b.begin() + std::ptrdiff_t(at));
         }
         return b;
       }(), 384, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fastLink : {true, false}) {
      SCOPED_TRACE(fastLink ? "loopback" : "network");
      qv::GrowBuffer block;
      const std::uint32_t n =
          qv::compressIfItPays(c.data.data(), std::uint32_t(c.data.size()), c.limit, fastLink, block);
      EXPECT_EQ(n != 0, fastLink ? c.onLoopback : c.onNetwork) << n << " of " << c.data.size();
      if (!n) continue;
      EXPECT_LT(n, c.data.size());
      if (c.data.size() > qv::kWholeTrialBytes) {
        EXPECT_TRUE(qv::compressionPays(n, std::uint32_t(c.data.size()), fastLink));
      }
      Bytes back(c.data.size());
      ASSERT_TRUE(qv::decompressMessage(block.data(), n, back.data(), std::uint32_t(back.size())));
      EXPECT_EQ(back, c.data);
    }
  }
}

}  // namespace
