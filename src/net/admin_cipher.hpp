#pragma once
// The remote administration cipher and its key.
//
// Blowfish in 64-bit cipher feedback mode (mbedTLS), keyed by the administration password. Every
// message is processed from a fresh state (feedback offset 0, the fixed vector below), the same
// way in both directions, so a message decrypts on its own whatever came before it. The password
// has to be kept in clear (here and in config.ini, which is written with mode 0600) because it is
// the key itself; it is never logged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Blowfish takes keys of at most 448 bits.
inline constexpr std::size_t kMaxAdminPasswordLength = 56;
// Shared with the clients: the bytes of "QVUSBD48".
inline constexpr std::uint8_t kAdminCipherIv[8] = {'Q', 'V', 'U', 'S', 'B', 'D', '4', '8'};

// The password's bytes, extended with zero bytes to 8 when shorter.
std::string adminCipherKey(std::string_view password);

// Encrypt or decrypt `length` bytes in place. False, and nothing changed, when the password is
// empty or longer than 56 bytes.
bool adminEncrypt(std::string_view password, std::uint8_t* data, std::size_t length);
bool adminDecrypt(std::string_view password, std::uint8_t* data, std::size_t length);

// Whether a client may set `password`: 1 to 56 bytes, without NUL, CR or LF (it must survive
// config.ini and be a Blowfish key).
bool acceptableAdminPassword(std::string_view password);

// Whether remote administration is on for RemoteAdmin and RemoteAdminPassword as read at start-up:
// RemoteAdmin "1" and a password of 1 to 56 bytes. A longer password is logged as an error.
bool decideRemoteAdmin(bool remoteAdmin, const std::optional<std::string>& password);

// Works the remote administration state out from startupSettings() on the first call (later calls
// do nothing). remoteAdminEnabled() calls it too, so calling it at start-up only moves the
// password's error line there.
void initRemoteAdmin();
bool remoteAdminEnabled();

// The current administration password ("" while remote administration is off), and a change of
// it (type 69). Both are safe from any thread.
std::string adminPassword();
void setAdminPassword(std::string password);

}  // namespace qv
