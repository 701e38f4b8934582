#include "net/compression_policy.hpp"

#include <lz4.h>

namespace qv {

bool compressionPays(std::uint32_t compressed, std::uint32_t original, bool fastLink) {
  if (compressed == 0 || original == 0) return false;
  const std::uint64_t c = compressed, o = original;
  return fastLink ? c * 8 <= o : c * 4 <= o * 3;
}

std::uint32_t sampledCompressedLength(const std::uint8_t* message, std::uint32_t length) {
  if (length < kWholeTrialBytes) return length;
  char block[kSampleBytes];
  std::uint64_t compressed = 0;
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    // First piece at the start, last at the end, the others evenly between.
    const std::uint64_t at = std::uint64_t(length - kSampleBytes) * i / (kSamples - 1);
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(message + at), block, int(kSampleBytes),
                                       int(kSampleBytes));
    compressed += n > 0 ? std::uint32_t(n) : kSampleBytes;
  }
  return std::uint32_t(compressed * length / (std::uint64_t(kSamples) * kSampleBytes));
}

std::uint32_t compressIfItPays(const std::uint8_t* message, std::uint32_t length, int limit, bool fastLink,
                               GrowBuffer& out) {
  if (limit < 0 || length <= std::uint32_t(limit)) return 0;
  // A few microseconds either way: compressed whenever it gets smaller, as it always was.
  if (length <= kWholeTrialBytes) return compressMessage(message, length, out);
  if (!compressionPays(sampledCompressedLength(message, length), length, fastLink)) return 0;
  const std::uint32_t n = compressMessage(message, length, out);
  return compressionPays(n, length, fastLink) ? n : 0;
}

}  // namespace qv
