#include "transfer_text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_use.hpp"

namespace qvusb {

std::string hexString(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> parseHex(const std::string& text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == ':') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(uint8_t(high << 4 | low));
    i += 2;
  }
  return out;
}

std::string hexDump(std::span<const uint8_t> bytes) {
  std::string out;
  char cell[24];
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    std::snprintf(cell, sizeof cell, "%08zx ", line);
    out += cell;
    std::string printable;
    for (std::size_t i = line; i < line + 16; ++i) {
      if (i == line + 8) out += ' ';
      if (i < bytes.size()) {
        std::snprintf(cell, sizeof cell, " %02x", bytes[i]);
        out += cell;
        printable += bytes[i] >= 0x20 && bytes[i] < 0x7f ? char(bytes[i]) : '.';
      } else {
        out += "   ";
      }
    }
    out += "  |" + printable + "|\n";
  }
  return out;
}

std::string bindResultText(int32_t code) {
  const std::string name = bindResultName(code);
  return std::to_string(code) + " " + (name.empty() ? "(refused by the authorization script)" : name);
}

std::string statusText(int32_t status) {
  const char* text = status == 0 ? "OK" : std::strerror(status < 0 ? -status : status);
  return std::string(text) + " (" + std::to_string(status) + ")";
}

std::optional<uint32_t> parseNumber(const std::string& text, uint32_t max) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > (hex ? 8 : 10) ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (value > max) return std::nullopt;
  return uint32_t(value);
}

}  // namespace qvusb
