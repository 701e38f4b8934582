#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace qv {

inline constexpr std::uint32_t kSmallBulkChunk = 16384;
inline constexpr std::uint32_t kSmallIsoUrbBytes = 196608;
inline constexpr std::uint32_t kLargeUrbBytes = 52428800;

// The largest data length of one bulk, interrupt or control URB, and of one isochronous URB.
extern std::atomic<std::uint32_t> maxBulkChunk;
extern std::atomic<std::uint32_t> maxIsoUrbBytes;

// Back to the small defaults that every kernel accepts.
void resetUrbLimits();
// Kernels after 3.2 take large URBs: raises both limits when the release text says so.
void setUrbLimits(const std::string& release);

}  // namespace qv
