// One mbedTLS context is shared by the session's reader and writer. mbedTLS contexts are not
// thread-safe, so every library call runs under contextMutex_; the socket is non-blocking, so each
// call is short and the waits for the network happen outside the lock.

#include "tls_client.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <mutex>

#include "client.hpp"
#include "known_servers.hpp"
#include "net/tls_session.hpp"

namespace qvusb {
namespace {

// A library failure as the client's reasons show it: the code, then the library's text.
std::string failureText(int code) {
  // The code is negated for printing, so -9984 shows as "-0x2700, " and the text; snprintf cuts
  // what exceeds the buffer.
  char out[240];
  std::snprintf(out, sizeof out, "-0x%04x, %s", unsigned(-code), qv::tlsErrorText(code).c_str());
  return out;
}

// The session's stream: the non-blocking socket, whose waits happen outside the session.
class SocketIo final : public qv::ByteIo {
 public:
  // Keeps a reference, not a copy, so the descriptor variable it is given must outlive this
  // object.
  explicit SocketIo(const int& fd) : fd_(fd) {}
  int send(const unsigned char* buffer, std::size_t length) override {
    ssize_t n;
    // Only an interrupted call is repeated here; a full socket goes back through socketIoResult,
    // so the wait can happen without the lock.
    while ((n = ::send(fd_, buffer, length, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return qv::socketIoResult(n, true);
  }
  int receive(unsigned char* buffer, std::size_t length) override {
    ssize_t n;
    while ((n = recv(fd_, buffer, length, 0)) < 0 && errno == EINTR) {
    }
    return qv::socketIoResult(n, true);
  }

 private:
  const int& fd_;
};

// Fills objects that the caller has initialised and will free, whether or not loading succeeds.
// With no file named it does nothing and succeeds.
bool loadFiles(const TlsOptions& options, mbedtls_x509_crt* ca, mbedtls_x509_crt* ownCert, mbedtls_pk_context* ownKey,
               std::string* error) {
  auto fail = [&](const std::string& reason) {
    if (error) *error = reason;
    return false;
  };
  if (!options.caFile.empty()) {
    // A positive result, the number of certificates in the file that could not be parsed, is
    // refused like an error.
    int rc = mbedtls_x509_crt_parse_file(ca, options.caFile.c_str());
    if (rc != 0) return fail("cannot load CA file " + options.caFile + ": " + failureText(rc));
  }
  if (!options.certFile.empty() || !options.keyFile.empty()) {
    // One PEM file may hold both, as the server's own certificate file does.
    const std::string& certFile = options.certFile.empty() ? options.keyFile : options.certFile;
    // Whichever name is missing takes the other: with only keyFile "me.pem", certificate and key
    // are both read from me.pem.
    const std::string& keyFile = options.keyFile.empty() ? options.certFile : options.keyFile;
    int rc = mbedtls_x509_crt_parse_file(ownCert, certFile.c_str());
    if (rc != 0) return fail("cannot load certificate file " + certFile + ": " + failureText(rc));
    // No password is passed, so an encrypted key file fails to load.
    rc = mbedtls_pk_parse_keyfile(ownKey, keyFile.c_str(), nullptr);
    if (rc != 0) return fail("cannot load key file " + keyFile + ": " + failureText(rc));
  }
  return true;
}

class TlsStream : public Stream {
 public:
  // io_ gets the member fd_, not the parameter, because it keeps a reference. All contexts are
  // initialised here so that the destructor can free them even when configure stops halfway.
  explicit TlsStream(int fd) : Stream(fd), io_(fd_), session_(io_) {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_x509_crt_init(&ca_);
    mbedtls_x509_crt_init(&ownCert_);
    mbedtls_pk_init(&ownKey_);
    mbedtls_ssl_config_init(&config_);
  }

  ~TlsStream() override {
    // Users go before what they use: the session points to the config, the config to the key,
    // certificates and generator, and the generator to the entropy source. The base destructor
    // closes the socket last.
    session_.release();
    mbedtls_ssl_config_free(&config_);
    mbedtls_pk_free(&ownKey_);
    mbedtls_x509_crt_free(&ownCert_);
    mbedtls_x509_crt_free(&ca_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }

  // Everything before the first handshake message; false with *error set.
  bool configure(const TlsOptions& options, std::string* error) {
    // The generator needs its seed before the handshake draws random numbers from it.
    int rc = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    if (rc != 0) return fail(error, "cannot seed the TLS random generator: " + failureText(rc));
    rc = mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) return fail(error, "cannot set the TLS defaults: " + failureText(rc));
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &drbg_);
    if (!loadFiles(options, &ca_, &ownCert_, &ownKey_, error)) return false;
    if (!options.caFile.empty()) {
      // With a CA file the handshake itself fails unless the server's chain verifies against it.
      mbedtls_ssl_conf_ca_chain(&config_, &ca_, nullptr);
      mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_REQUIRED);
    } else {
      // No chain is checked in this case; the fingerprint kept after the handshake is what a
      // caller can compare.
      mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_NONE);
    }
    if (!options.certFile.empty() || !options.keyFile.empty()) {
      rc = mbedtls_ssl_conf_own_cert(&config_, &ownCert_, &ownKey_);
      if (rc != 0) return fail(error, "cannot use the client certificate: " + failureText(rc));
    }
    // Comes last, since mbedTLS expects the config to stay unchanged once a session uses it.
    rc = session_.setup(&config_);
    if (rc != 0) return fail(error, "cannot set up the TLS session: " + failureText(rc));
    return true;
  }

  // Runs without the lock because tlsClientHandshake has not yet handed the stream to anyone else.
  // Each step either finishes, names the direction to wait for, or fails.
  bool handshake(const Deadline& deadline, std::string* error) {
    for (;;) {
      int rc = session_.handshakeStep();
      if (rc == 0) return keepFingerprint(error);
      if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
        // The same deadline is used in every round, so a slow peer cannot stretch the handshake by
        // sending little by little.
        int ready = waitFor(fd_, rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (ready == 0) return fail(error, "TLS handshake timed out");
        if (ready < 0) return fail(error, "TLS handshake failed: cannot wait on the socket");
        continue;
      }
      std::string reason = "TLS handshake failed: " + failureText(rc);
      uint32_t flags = mbedtls_ssl_get_verify_result(session_.context());
      // All bits set means that mbedTLS has no verification result, so there are no reasons to
      // list.
      if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != uint32_t(-1)) {
        char info[512];
        int n = mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
        std::string text(info, n > 0 ? std::size_t(n) : 0);
        // The library writes one reason per line; "A\nB\n" becomes "A;B;" and, once the end is
        // trimmed, "A;B", which keeps the error on one line.
        for (char& c : text) c = c == '\n' ? ';' : c;
        while (!text.empty() && (text.back() == ';' || text.back() == ' ')) text.pop_back();
        reason += " (" + text + ")";
      }
      return fail(error, reason);
    }
  }

  // Needs no lock: the text is set during the handshake and not changed afterwards.
  std::string peerFingerprint() const override { return fingerprint_; }

  Io readSome(std::uint8_t* buffer, std::size_t length, std::size_t* moved) override {
    std::lock_guard lock(contextMutex_);
    int rc = session_.readStep(buffer, length);
    if (rc > 0) {
      *moved = std::size_t(rc);
      return Io::Done;
    }
    // A close notification and a bare end of the connection both count as the end of the stream.
    if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return Io::End;
    return translate(rc);
  }

  Io writeSome(const std::uint8_t* buffer, std::size_t length, std::size_t* moved) override {
    // Held for one step only. When the step wants the socket, readUntil and writeAll wait after it
    // has returned, so the other direction can go on meanwhile.
    std::lock_guard lock(contextMutex_);
    // After a want result mbedTLS expects the same data again; writeAll does so, as its position
    // moves only on Done.
    int rc = session_.writeStep(buffer, length);
    if (rc > 0) {
      *moved = std::size_t(rc);
      return Io::Done;
    }
    return rc == 0 ? Io::Failed : translate(rc);
  }

  void closeNotify() override {
    std::lock_guard lock(contextMutex_);
    // One attempt: the socket is non-blocking and a peer that is gone must not delay the close.
    session_.closeNotify();
  }

 private:
  // A read may want to write and a write may want to read, since TLS has messages of its own, so
  // both directions use this mapping.
  static Io translate(int rc) {
    if (rc == MBEDTLS_ERR_SSL_WANT_READ) return Io::WantRead;
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) return Io::WantWrite;
    return Io::Failed;
  }

  static bool fail(std::string* error, const std::string& reason) {
    if (error) *error = reason;
    return false;
  }

  // Runs once, when the handshake is complete, and can still make it fail: without a certificate
  // there is nothing to identify the server by.
  bool keepFingerprint(std::string* error) {
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(session_.context());
    if (!peer || !peer->raw.p) return fail(error, "TLS handshake failed: the server presented no certificate");
    unsigned char digest[32];
    // raw holds the certificate's DER bytes; the final 0 selects SHA-256 rather than SHA-224.
    if (mbedtls_sha256_ret(peer->raw.p, peer->raw.len, digest, 0) != 0)
      return fail(error, "cannot take the SHA-256 of the server's certificate");
    fingerprint_ = fingerprintText(digest);
    return true;
  }

  std::mutex contextMutex_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_x509_crt ca_;
  mbedtls_x509_crt ownCert_;
  mbedtls_pk_context ownKey_;
  mbedtls_ssl_config config_;
  // Declared before session_, which is built on it and so is destroyed first.
  SocketIo io_;
  qv::TlsSession session_;
  std::string fingerprint_;
};

}  // namespace

// Loads the files just as a connection would, into temporary objects, so bad paths or contents
// show up without a socket.
bool checkTlsOptions(const TlsOptions& options, std::string* error) {
  mbedtls_x509_crt ca, ownCert;
  mbedtls_pk_context ownKey;
  mbedtls_x509_crt_init(&ca);
  mbedtls_x509_crt_init(&ownCert);
  mbedtls_pk_init(&ownKey);
  bool ok = loadFiles(options, &ca, &ownCert, &ownKey, error);
  mbedtls_pk_free(&ownKey);
  mbedtls_x509_crt_free(&ownCert);
  mbedtls_x509_crt_free(&ca);
  return ok;
}

std::unique_ptr<Stream> tlsClientHandshake(int fd, const TlsOptions& options, const Deadline& deadline,
                                           std::string* error) {
  auto stream = std::make_unique<TlsStream>(fd);  // owns fd from here on
  // On failure the unique_ptr destroys the stream, which also closes the socket, as openStream
  // promises its callers.
  if (!stream->configure(options, error) || !stream->handshake(deadline, error)) return nullptr;
  return stream;
}

}  // namespace qvusb
