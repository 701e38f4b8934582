// Routing netlink notifications are outside input to the network change monitor: whatever one
// receive holds is walked. Besides memory safety, the walk must be monotone: bytes received after a
// prefix can add a new address to what the prefix showed, never take one away.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "discovery/network_change.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[size]);
  if (size) memcpy(input.get(), data, size);
  const bool whole = qv::sawNewLocalAddress(input.get(), size);

  const std::size_t half = size / 2;
  std::unique_ptr<std::uint8_t[]> prefix(new std::uint8_t[half]);
  if (half) memcpy(prefix.get(), data, half);
  if (qv::sawNewLocalAddress(prefix.get(), half) && !whole) abort();
  return 0;
}
