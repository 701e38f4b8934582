/*
 * Reads the HOST[:PORT] argument and turns server data into terminal lines or JSON. Text from a
 * server passes through one of two filters: printable() for people, which replaces control
 * characters, or jsonString() for programs, which escapes them and replaces broken UTF-8. The
 * functions keep no state and touch no connection, so they can be called in any order.
 */
#include "cli_text.hpp"

#include <cstdio>
#include <cstdlib>

#include "relay/relay_datagram.hpp"

namespace qvusb {
namespace {

std::string versionText(const uint8_t v[3]) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// Length of the valid UTF-8 sequence at s[i], or 0. Overlong forms and surrogates are invalid.
std::size_t utf8Length(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  // Lead bytes 0x80 to 0xc1 and above 0xf4 give 0: they are continuation bytes, could only start
  // an overlong form, or lie beyond Unicode's range.
  std::size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  // Must come before the reads below, as a sequence may be cut off by the end of the text.
  if (length == 0 || i + length > n) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((s[i + k] & 0xc0) != 0x80) return 0;
  // The second byte settles four borders: after e0, below a0 is overlong; after ed, a0 and up is a
  // surrogate; after f0, below 90 is overlong; after f4, 90 and up exceeds U+10FFFF.
  if (c == 0xe0 && s[i + 1] < 0xa0) return 0;
  if (c == 0xed && s[i + 1] >= 0xa0) return 0;
  if (c == 0xf0 && s[i + 1] < 0x90) return 0;
  if (c == 0xf4 && s[i + 1] >= 0x90) return 0;
  return length;
}

}  // namespace

std::string hexText(const std::array<uint8_t, 16>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Exactly one colon splits host and port, so "hub:80" gives port 80 while "fe80::1" is a host as a
// whole. An IPv6 address with a port needs brackets, as in "[fe80::1]:80".
std::optional<Target> parseTarget(const std::string& text) {
  Target t;
  std::string portText;
  bool portGiven = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    t.host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
      // Kept apart from portText so that "hub:" is refused instead of passing as a host without a
      // port.
      portGiven = true;
    }
  } else if (const std::size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    t.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    portGiven = true;
  } else {
    t.host = text;  // no colon, or several: a bare IPv6 address
  }
  if (t.host.empty()) return std::nullopt;
  if (portGiven) {
    // Digits only and at most five of them, so atoi cannot overflow; 99999 still fits and then
    // fails the range check.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    t.port = std::atoi(portText.c_str());
    if (t.port < 1 || t.port > 65535) return std::nullopt;
  }
  return t;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c >= 0x80) {
      if (std::size_t length = utf8Length(s, i, n)) {
        // A valid sequence is copied whole, and the index skips past it instead of taking the
        // single step at the end of the loop.
        out.append(text, i, length);
        i += length;
        continue;
      }
      // One replacement per bad byte, then reading resumes at the next one: e2 82 followed by "A"
      // gives two replacements and "A".
      out += "\\ufffd";
    } else {
      out += char(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string printable(const std::string& text) {
  std::string out = text;
  // Works byte by byte, yet leaves UTF-8 letters whole, since their bytes are 0x80 or higher.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    // Treating the end as a comma handles the last entry and ends the loop. "a,,b" gives "a" and
    // "b"; an empty list gives nothing.
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string serverInfoText(const ServerInfo& info) {
  std::string out;
  out += "Server   " + printable(info.name) + " (" + printable(info.serial) + ")\n";
  out += "Version  " + versionText(info.version) + "\n";
  out += "Host     " + printable(info.hostName) + "\n";
  out += "Session  " + uuidText(info.uuid) + (info.interfaceName.empty() ? "" : " on " + printable(info.interfaceName)) +
         "\n";
  out += std::string("Admin    ") + (info.remoteAdmin ? "on" : "off") + "\n";
  // Without a relay the id and pin are left out here, while the JSON form writes its relay object
  // either way.
  if (!info.relayPresent) return out + "Relay    absent\n";
  // In Base58, as the server logs them and as `qvusb --relay` takes them.
  const std::uint8_t pin[4] = {std::uint8_t(info.relayPin >> 24), std::uint8_t(info.relayPin >> 16),
                               std::uint8_t(info.relayPin >> 8), std::uint8_t(info.relayPin)};
  out += std::string("Relay    present, ") + (info.relayEnabled ? "enabled" : "disabled") + ", " +
         (info.relayAccepted ? "accepted" : "not accepted") + " (--id " + qv::encodeBase58(info.relayId) +
         " --pin " + qv::encodeBase58(pin) + ")\n";
  return out;
}

// The id is hex and the pin a plain number here, where the text form shows both in Base58.
std::string serverInfoJson(const ServerInfo& info) {
  return "{\"name\":" + jsonString(info.name) + ",\"serial\":" + jsonString(info.serial) + ",\"version\":\"" +
         versionText(info.version) + "\",\"host\":" + jsonString(info.hostName) +
         ",\"interface\":" + jsonString(info.interfaceName) + ",\"uuid\":\"" + uuidText(info.uuid) +
         "\",\"remoteAdmin\":" + boolText(info.remoteAdmin) + ",\"relay\":{\"present\":" +
         boolText(info.relayPresent) + ",\"enabled\":" + boolText(info.relayEnabled) +
         ",\"accepted\":" + boolText(info.relayAccepted) + ",\"id\":\"" + hexText(info.relayId) +
         "\",\"pin\":" + std::to_string(info.relayPin) + "}}";
}

}  // namespace qvusb
