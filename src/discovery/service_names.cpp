#include "discovery/service_names.hpp"

#include <cctype>

namespace qv {

namespace {

// `text` cut to at most `limit` bytes, backing off to the start of a UTF-8 character so that no
// multi-byte character is split (a continuation byte is 10xxxxxx).
std::string cutAtCharacter(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The number N of a trailing " (N)" (N of one to nine digits, no leading zero), or 0.
unsigned long conflictNumber(const std::string& name, std::size_t* baseLength) {
  if (name.size() < 4 || name.back() != ')') return 0;
  const std::size_t open = name.rfind(" (");
  if (open == std::string::npos) return 0;
  const std::string digits = name.substr(open + 2, name.size() - open - 3);
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return 0;
  for (char c : digits)
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  *baseLength = open;
  return std::stoul(digits);
}

}  // namespace

std::string advertisedFriendlyName(const std::string& configured, bool tls) {
  return cutAtCharacter(configured + (tls ? " (SSL)" : ""), kFriendlyNameMax);
}

std::string cutToLabel(const std::string& name) { return cutAtCharacter(name, kLabelMax); }

std::string advertisedServiceType(const std::string& configured, bool tls) {
  // Service types are ASCII by rule; a plain byte cut is what the 32-byte buffer always did.
  return (std::string(tls ? "_ssl" : "") + configured).substr(0, kServiceTypeMax);
}

std::string nextConflictName(const std::string& name) {
  std::size_t baseLength = name.size();
  const unsigned long number = conflictNumber(name, &baseLength);
  const std::string suffix = " (" + std::to_string(number ? number + 1 : 2) + ")";
  const std::string base = name.substr(0, number ? baseLength : name.size());
  return cutAtCharacter(base, kLabelMax - suffix.size()) + suffix;
}

}  // namespace qv
