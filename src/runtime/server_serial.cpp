#include "runtime/server_serial.hpp"

#include <algorithm>
#include <string_view>

#include "runtime/kernel_files.hpp"
#include "runtime/logging.hpp"

namespace qv {

namespace {
// The processor reports its serial in a 32-byte field.
constexpr std::size_t kMaxProcessorSerial = 31;
// Far beyond the cpuinfo of any machine; only a runaway file is cut.
constexpr std::size_t kMaxCpuinfo = std::size_t(1) << 24;
}  // namespace

std::optional<std::string> loadServerSerial(const char* cpuinfoPath) {
  std::string text;
  if (readKernelFile(cpuinfoPath, kMaxCpuinfo, &text) < 0) return std::nullopt;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string line(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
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
