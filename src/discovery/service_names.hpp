#pragma once
// The names the advertisement registers, worked out from the settings. Pure functions, so that
// the cuts and the renaming rule are tested without a network.

#include <string>

namespace qv {

// The longest instance name kept from the settings, and the longest DNS label.
constexpr std::size_t kFriendlyNameMax = 127;
constexpr std::size_t kLabelMax = 63;
constexpr std::size_t kServiceTypeMax = 31;

// `configured` (DNSFriendlyName), with " (SSL)" in TLS mode, cut to kFriendlyNameMax bytes without
// splitting a UTF-8 character.
std::string advertisedFriendlyName(const std::string& configured, bool tls);

// `name` cut to one DNS label (kLabelMax bytes) without splitting a UTF-8 character: the instance
// label the responder registers, and its host label.
std::string cutToLabel(const std::string& name);

// "_ssl" glued to `configured` (MDNSServiceName) in TLS mode, cut to kServiceTypeMax bytes.
std::string advertisedServiceType(const std::string& configured, bool tls);

// The name to try after a name conflict: "Name" becomes "Name (2)", "Name (N)" becomes
// "Name (N+1)". The result fits one label: the base is cut (at a character boundary) to make room
// for the suffix.
std::string nextConflictName(const std::string& name);

}  // namespace qv
