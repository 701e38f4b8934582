#pragma once
// Whether a message goes on the stream compressed: only where LZ4 pays for itself.
//
// LZ4 costs the server the compression and the client the decompression, about 1 ns a byte
// together on stick-like data (0.45-0.5 ms and 0.53-0.59 ms for 1 MiB in the appliance), and
// saves the time the removed bytes would take on the link. On loopback that time is smaller than
// the cost for everything but near-empty data; on a network of 1 Gbit/s or less anything that
// shrinks by a quarter pays. Random or already compressed data never pays, and a failed attempt
// on 1 MiB still costs 0.1 ms.
//
// So: a message above the CompressionLimit of up to kWholeTrialBytes is compressed whenever LZ4
// makes it smaller, as it always was (it costs a few microseconds either way). A larger one is
// first sampled, kSamples pieces of kSampleBytes spread over it (about 10 us for three), and
// compressed whole only when the sample's ratio (compressed / original size) pays on the
// connection's link; the whole block then goes out only when its own ratio pays too. Cost: one
// sample per large message; the frame format is unchanged, so clients see no difference other
// than which frames are compressed.

#include <cstdint>

#include "net/framing.hpp"

namespace qv {

inline constexpr std::uint32_t kSampleBytes = 4096;
inline constexpr std::uint32_t kSamples = 3;
inline constexpr std::uint32_t kWholeTrialBytes = kSamples * kSampleBytes;

// A link with no bandwidth worth saving (loopback): only near-empty data pays (ratio <= 1/8).
// Any other link: a ratio of 3/4 or better pays.
bool compressionPays(std::uint32_t compressed, std::uint32_t original, bool fastLink);

// The sample's ratio as compressed bytes per original byte, scaled to `length` (a piece that LZ4
// cannot shrink counts in full). Messages shorter than kWholeTrialBytes are not sampled.
std::uint32_t sampledCompressedLength(const std::uint8_t* message, std::uint32_t length);

// The frame body for `length` bytes of a message: the compressed length with the block in `out`,
// or 0 when it goes plain (limit < 0 turns compression off, and lengths up to `limit` go plain).
// `fastLink` counts only for messages over kWholeTrialBytes.
std::uint32_t compressIfItPays(const std::uint8_t* message, std::uint32_t length, int limit, bool fastLink,
                               GrowBuffer& out);

}  // namespace qv
