#pragma once
#include <optional>
#include <string>

namespace qv {

// The server serial: "qz" followed by the value of the first line of `cpuinfoPath` that contains
// "Serial", taken from two characters after its first colon. Nothing when the file, the line or
// the colon is missing. A processor value over 31 characters is cut to 31, with a warning.
std::optional<std::string> loadServerSerial(const char* cpuinfoPath = "/proc/cpuinfo");

}  // namespace qv
