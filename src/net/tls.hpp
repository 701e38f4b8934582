#pragma once
// TLS for the listener and the reverse client service: the state a TLS service loads at `start`
// (its certificate chain, CA chain and revocation list, private key, configuration and random
// generator), shared by every TLS transport of that service, and the TLS transport itself.

#include <memory>
#include <string>

#include "net/transport.hpp"

struct mbedtls_ssl_config;
struct mbedtls_ssl_context;

namespace qv {

class TlsSession;

class TlsState {
 public:
  TlsState();
  ~TlsState();
  TlsState(const TlsState&) = delete;
  TlsState& operator=(const TlsState&) = delete;

  // Loads SSLCert, SSLCAFile, SSLCRLFile and sets up the server configuration; logs each failure
  // and returns false.
  bool load();
  // Frees everything load() set up; load() may be called again afterwards.
  void release();
  bool loaded() const;
  // The server configuration load() set up, for transports of other kinds (relay links); valid
  // while loaded().
  mbedtls_ssl_config* sslConfig();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// How a TLS client is connected, for the log: `withoutCert` when the session has no client
// certificate, else `withCertPrefix` + the certificate's description (newlines, tabs and
// carriage returns made blanks) + ")", cut to fit one log line.
std::string describeTlsPeer(const mbedtls_ssl_context* ssl, const char* withCertPrefix, const char* withoutCert);

// Binds `session` to the server configuration of `state` (loaded) with this server's client
// certificate policy; logs "Error 0x%04x calling ssl_setup, ..." and returns false when it cannot.
bool setupServerSession(TlsState& state, TlsSession& session);
// Logs a server handshake that ended with the library's `code`.
void logHandshakeFailure(int code);

// A TLS transport over `fd` (owned), acting as the TLS server; `reverse` selects the
// "(Reverse TCP SSL ...)" descriptions. `state` must outlive the transport.
std::unique_ptr<Transport> makeTlsTransport(int fd, TlsState& state, bool reverse);

}  // namespace qv
