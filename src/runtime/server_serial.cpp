#include "runtime/server_serial.hpp"

#include <fstream>

#include "runtime/logging.hpp"

namespace qv {

namespace {
// The processor reports its serial in a 32-byte field.
constexpr std::size_t kMaxProcessorSerial = 31;
}  // namespace

std::optional<std::string> loadServerSerial(const char* cpuinfoPath) {
  std::ifstream in(cpuinfoPath);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Serial") == std::string::npos) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(std::min(colon + 2, line.size()));
    if (value.size() > kMaxProcessorSerial) {
      logWarning("Warning, processor serial number '%s' is longer than %zu characters, using the first %zu",
                 value.c_str(), kMaxProcessorSerial, kMaxProcessorSerial);
      value.resize(kMaxProcessorSerial);
    }
    return "qz" + value;
  }
  return std::nullopt;
}

}  // namespace qv
