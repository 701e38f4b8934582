#include "usb/urb_limits.hpp"

#include <cctype>

#include "runtime/logging.hpp"

namespace qv {

std::atomic<std::uint32_t> maxBulkChunk{kSmallBulkChunk};
std::atomic<std::uint32_t> maxIsoUrbBytes{kSmallIsoUrbBytes};

void resetUrbLimits() {
  maxBulkChunk = kSmallBulkChunk;
  maxIsoUrbBytes = kSmallIsoUrbBytes;
}

namespace {
// The next '.'-separated piece starting at `pos` as a decimal number, if it has any digits.
bool nextPiece(const std::string& text, std::size_t& pos, long& value) {
  if (pos >= text.size()) return false;
  std::size_t end = text.find('.', pos);
  std::string piece = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  pos = end == std::string::npos ? text.size() : end + 1;
  if (piece.empty() || !isdigit(static_cast<unsigned char>(piece[0]))) return false;
  value = strtol(piece.c_str(), nullptr, 10);
  return true;
}
}  // namespace

void setUrbLimits(const std::string& release) {
  std::size_t pos = 0;
  long major = 0, minor = 0;
  if (!nextPiece(release, pos, major)) {
    logWarning("Warning, failed quering major linux version '%s', defaulting to small URB sizes", release.c_str());
    return;
  }
  if (!nextPiece(release, pos, minor)) {
    logWarning("Warning, failed quering minor linux version '%s', defaulting to small URB sizes", release.c_str());
    return;
  }
  if (major > 3 || (major == 3 && minor > 2)) {
    maxBulkChunk = kLargeUrbBytes;
    maxIsoUrbBytes = kLargeUrbBytes;
  } else {
    logInfo("Using small URB's!");
  }
}

}  // namespace qv
