#include "net/admin_cipher.hpp"

#include <mbedtls/blowfish.h>

#include <cstring>
#include <mutex>

#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"

namespace qv {
namespace {

constexpr std::size_t kMinKeyLength = 8;

std::once_flag initOnce;
bool enabled = false;
std::mutex passwordLock;
// Guarded by passwordLock; never destroyed, as connection threads may read it while the process
// exits.
std::string& password = *new std::string;

bool crypt(std::string_view pw, int mode, std::uint8_t* data, std::size_t length) {
  if (pw.empty() || pw.size() > kMaxAdminPasswordLength) return false;
  const std::string key = adminCipherKey(pw);
  mbedtls_blowfish_context ctx;
  mbedtls_blowfish_init(&ctx);
  bool ok = mbedtls_blowfish_setkey(&ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                    static_cast<unsigned>(key.size() * 8)) == 0;
  if (ok) {
    unsigned char iv[8];
    std::memcpy(iv, kAdminCipherIv, sizeof(iv));
    std::size_t offset = 0;
    ok = mbedtls_blowfish_crypt_cfb64(&ctx, mode, length, &offset, iv, data, data) == 0;
  }
  mbedtls_blowfish_free(&ctx);
  return ok;
}

}  // namespace

std::string adminCipherKey(std::string_view pw) {
  std::string key(pw);
  if (key.size() < kMinKeyLength) key.resize(kMinKeyLength, '\0');
  return key;
}

bool adminEncrypt(std::string_view pw, std::uint8_t* data, std::size_t length) {
  return crypt(pw, MBEDTLS_BLOWFISH_ENCRYPT, data, length);
}

bool adminDecrypt(std::string_view pw, std::uint8_t* data, std::size_t length) {
  return crypt(pw, MBEDTLS_BLOWFISH_DECRYPT, data, length);
}

bool acceptableAdminPassword(std::string_view pw) {
  return !pw.empty() && pw.size() <= kMaxAdminPasswordLength &&
         pw.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool decideRemoteAdmin(bool remoteAdmin, const std::optional<std::string>& pw) {
  if (!remoteAdmin || !pw || pw->empty()) return false;
  if (pw->size() > kMaxAdminPasswordLength) {
    logError("RemoteAdminPassword is longer than 56 bytes, remote administration is off");
    return false;
  }
  return true;
}

void initRemoteAdmin() {
  std::call_once(initOnce, [] {
    const StartupSettings& s = startupSettings();
    enabled = decideRemoteAdmin(s.remoteAdmin, s.remoteAdminPassword);
    if (enabled) {
      std::lock_guard<std::mutex> guard(passwordLock);
      password = *s.remoteAdminPassword;
    }
  });
}

bool remoteAdminEnabled() {
  initRemoteAdmin();
  return enabled;
}

std::string adminPassword() {
  std::lock_guard<std::mutex> guard(passwordLock);
  return password;
}

void setAdminPassword(std::string pw) {
  std::lock_guard<std::mutex> guard(passwordLock);
  password = std::move(pw);
}

}  // namespace qv
