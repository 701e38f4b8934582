// TLS state of a service and the TLS transport over one accepted or opened socket.
//
// The transport runs its TLS session over its own socket send and receive rather than the
// library's network layer: sends must never raise SIGPIPE, the handshake must end by a deadline even when
// the peer trickles bytes, and the close notification sent from shutdown must not block. While
// the handshake runs, each of them first waits (poll) for the socket no longer than what is left
// of the deadline; afterwards they are plain blocking send and recv.
//
// mbedTLS contexts allow one reader and one writer at a time, not two writers: application writes
// and the close notification take the transport's write mutex. The receive thread alone reads.

#include "net/tls.hpp"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/tls_session.hpp"
#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// A client that has not finished its handshake by then is dropped.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// shutdown() gives the close notification this many tries (about 10 ms apart) to leave.
constexpr int kCloseNotifyTries = 10;

void setSocketTimeouts(int fd, std::chrono::seconds timeout) {
  timeval tv{};
  tv.tv_sec = timeout.count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

// --- TlsState ------------------------------------------------------------------------------------

struct TlsState::Impl {
  mbedtls_x509_crt ownCert;
  mbedtls_x509_crt caChain;
  mbedtls_x509_crl crl;
  mbedtls_pk_context key;
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool initialised = false;
  bool loaded = false;

  void init() {
    mbedtls_x509_crt_init(&ownCert);
    mbedtls_x509_crt_init(&caChain);
    mbedtls_x509_crl_init(&crl);
    mbedtls_pk_init(&key);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    initialised = true;
  }

  void free() {
    if (!initialised) return;
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_pk_free(&key);
    mbedtls_x509_crl_free(&crl);
    mbedtls_x509_crt_free(&caChain);
    mbedtls_x509_crt_free(&ownCert);
    initialised = false;
    loaded = false;
  }
};

TlsState::TlsState() : impl_(std::make_unique<Impl>()) {}

TlsState::~TlsState() { release(); }

void TlsState::release() { impl_->free(); }

bool TlsState::loaded() const { return impl_->loaded; }

mbedtls_ssl_config* TlsState::sslConfig() { return &impl_->conf; }

bool TlsState::load() {
  release();
  Impl& s = *impl_;
  s.init();
  const StartupSettings& settings = startupSettings();
  const std::string certFile = settings.sslCert.value_or("");

  // Positive results of the parsers mean some certificates of the file were skipped; the rest
  // are usable.
  int ret = mbedtls_x509_crt_parse_file(&s.ownCert, certFile.c_str());
  if (ret < 0) {
    logError("Error -0x%04x loading SSL Certificate file %s, %s", tlsCodeMagnitude(ret), certFile.c_str(),
             tlsErrorText(ret).c_str());
    release();
    return false;
  }

  bool haveCa = false, haveCrl = false;
  if (settings.sslCAFile) {
    ret = mbedtls_x509_crt_parse_file(&s.caChain, settings.sslCAFile->c_str());
    if (ret < 0) {
      logError("Error %d loading SSL CA file %s, %s", ret, settings.sslCAFile->c_str(), tlsErrorText(ret).c_str());
      release();
      return false;
    }
    haveCa = true;
    if (settings.sslCRLFile) {
      ret = mbedtls_x509_crl_parse_file(&s.crl, settings.sslCRLFile->c_str());
      if (ret < 0) {
        logError("Error -0x%04x loading SSL CRL file %s, %s", tlsCodeMagnitude(ret), settings.sslCRLFile->c_str(),
                 tlsErrorText(ret).c_str());
        release();
        return false;
      }
      haveCrl = true;
    }
  }

  ret = mbedtls_pk_parse_keyfile(&s.key, certFile.c_str(), nullptr);
  if (ret == 0) ret = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy, nullptr, 0);
  if (ret != 0) {
    logError("Error -0x%04x loading SSL Certificate (key) file %s, %s", tlsCodeMagnitude(ret), certFile.c_str(),
             tlsErrorText(ret).c_str());
    release();
    return false;
  }

  ret = mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) {
    logError("Error -0x%04x setting SSL config defaults, %s", tlsCodeMagnitude(ret), tlsErrorText(ret).c_str());
    release();
    return false;
  }
  mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
  // Without a configured CA chain, client certificates cannot be verified.
  if (haveCa) mbedtls_ssl_conf_ca_chain(&s.conf, &s.caChain, haveCrl ? &s.crl : nullptr);
  mbedtls_ssl_conf_authmode(&s.conf, settings.sslUseClientCerts ? MBEDTLS_SSL_VERIFY_REQUIRED
                                                                : MBEDTLS_SSL_VERIFY_OPTIONAL);
  ret = mbedtls_ssl_conf_own_cert(&s.conf, &s.ownCert, &s.key);
  if (ret != 0) {
    logError("Error -0x%04x setting SSL config own cert, %s", tlsCodeMagnitude(ret), tlsErrorText(ret).c_str());
    release();
    return false;
  }
  s.loaded = true;
  return true;
}

// --- TLS transport -------------------------------------------------------------------------------

namespace {

class TlsTransport final : public Transport, private ByteIo {
 public:
  TlsTransport(int fd, TlsState& state, bool reverse) : state_(state), reverse_(reverse), session_(*this) {
    mbedtls_net_init(&net_);
    net_.fd = fd;
  }
  ~TlsTransport() override { close(); }

  bool setNoDelay() override {
    const int on = 1;
    return setsockopt(net_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
  }

  void shutdown() override {
    // When the transmit thread is inside a write, the notification would be a second writer on
    // the context; the socket shutdown below wakes that write and the read alike.
    if (session_.established() && writeLock_.try_lock()) {
      nonBlockingSend_ = true;
      for (int i = 0; i < kCloseNotifyTries; ++i) {
        if (!tlsRetryable(session_.closeNotify())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      nonBlockingSend_ = false;
      writeLock_.unlock();
    }
    if (net_.fd >= 0) ::shutdown(net_.fd, SHUT_RDWR);
  }

  bool localAddress(sockaddr_storage* out, socklen_t* length) override {
    return getsockname(net_.fd, reinterpret_cast<sockaddr*>(out), length) == 0;
  }

  bool handshake() override;

  ssize_t read(void* buffer, std::size_t length) override {
    return session_.read(buffer, length);
  }

  ssize_t write(const void* buffer, std::size_t length, bool /*more*/) override {
    std::lock_guard<std::mutex> lock(writeLock_);
    return session_.write(buffer, length);
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    session_.release();
    mbedtls_net_free(&net_);
  }

  std::string describe() override;

 private:
  int send(const unsigned char* buffer, std::size_t length) override;
  int receive(unsigned char* buffer, std::size_t length) override;
  // While a deadline is set: waits until the socket is ready for `events` or the deadline passes
  // (false, errno ETIMEDOUT) or poll fails (false).
  bool waitReady(short events) const;

  TlsState& state_;
  const bool reverse_;
  mbedtls_net_context net_;
  TlsSession session_;
  std::mutex writeLock_;
  std::atomic<bool> nonBlockingSend_{false};
  std::optional<Clock::time_point> deadline_;
  bool closed_ = false;
};

bool TlsTransport::waitReady(short events) const {
  if (!deadline_) return true;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd pfd{net_.fd, events, 0};
    const int r = poll(&pfd, 1, int(std::min<long long>(left.count(), INT_MAX)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

int TlsTransport::send(const unsigned char* buffer, std::size_t length) {
  if (!waitReady(POLLOUT)) return kIoFailed;
  const bool nonBlocking = nonBlockingSend_;
  return socketIoResult(::send(net_.fd, buffer, length, MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0)),
                        nonBlocking);
}

int TlsTransport::receive(unsigned char* buffer, std::size_t length) {
  if (!waitReady(POLLIN)) return kIoFailed;
  return socketIoResult(::recv(net_.fd, buffer, length, 0), false);
}

bool TlsTransport::handshake() {
  if (!setupServerSession(state_, session_)) return false;
  // A client that connects and then stalls must not hold its handshake thread for ever.
  setSocketTimeouts(net_.fd, kHandshakeTimeout);
  deadline_ = Clock::now() + kHandshakeTimeout;
  const int ret = session_.handshake();
  deadline_.reset();
  if (ret != 0) {
    logHandshakeFailure(ret);
    return false;
  }
  setSocketTimeouts(net_.fd, std::chrono::seconds(0));
  return true;
}

std::string TlsTransport::describe() {
  const mbedtls_ssl_context* ssl = session_.established() ? session_.context() : nullptr;
  return reverse_ ? describeTlsPeer(ssl, "(Reverse TCP SSL with Client Certificate:",
                                    "(Reverse TCP SSL with no Client Certificate)")
                  : describeTlsPeer(ssl, "(TCP SSL with Client Certificate:", "(TCP SSL with no Client Certificate)");
}

}  // namespace

std::string describeTlsPeer(const mbedtls_ssl_context* ssl, const char* withCertPrefix, const char* withoutCert) {
  const mbedtls_x509_crt* peer = ssl ? mbedtls_ssl_get_peer_cert(ssl) : nullptr;
  if (!peer) return withoutCert;

  // One log line's worth: the whole text, closing parenthesis included, fits 1023 characters;
  // a description that does not fit is cut.
  char text[1024] = {};
  const int used = snprintf(text, sizeof(text), "%s", withCertPrefix);
  char* info = text + used;
  const std::size_t room = sizeof(text) - used - 1;  // keeps one byte for ')'
  const int n = mbedtls_x509_crt_info(info, room, "", peer);
  std::size_t length = n >= 0 ? std::size_t(n) : strnlen(info, room);
  length = std::min(length, room - 1);
  std::replace_if(
      info, info + length, [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
  return std::string(text, used + length) + ")";
}

bool setupServerSession(TlsState& state, TlsSession& session) {
  if (!state.loaded()) {
    const int code = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    logError("Error 0x%04x calling ssl_setup, %s", tlsCodeMagnitude(code), tlsErrorText(code).c_str());
    return false;
  }
  const int ret = session.setup(state.sslConfig());
  if (ret != 0) {
    logError("Error 0x%04x calling ssl_setup, %s", tlsCodeMagnitude(ret), tlsErrorText(ret).c_str());
    return false;
  }
  // Per session, so that concurrent handshakes never write the shared configuration.
  mbedtls_ssl_set_hs_authmode(session.context(), startupSettings().sslUseClientCerts ? MBEDTLS_SSL_VERIFY_REQUIRED
                                                                                      : MBEDTLS_SSL_VERIFY_OPTIONAL);
  return true;
}

void logHandshakeFailure(int code) {
  logError("Error -0x%04x during SSL handshake, %s", tlsCodeMagnitude(code), tlsErrorText(code).c_str());
}

std::unique_ptr<Transport> makeTlsTransport(int fd, TlsState& state, bool reverse) {
  return std::make_unique<TlsTransport>(fd, state, reverse);
}

}  // namespace qv
