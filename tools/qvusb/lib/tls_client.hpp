#pragma once
// TLS client sessions over a non-blocking socket. The server is always the TLS server, also on
// connections it opens itself towards a listening client.

#include <memory>
#include <string>

#include "stream.hpp"

namespace qvusb {

// Runs the client handshake on fd (already non-blocking; closed on failure). With caFile the server
// certificate must chain to it (its host name is not checked: servers are addressed by number);
// without, any certificate is accepted. certFile/keyFile are presented when the server asks.
// Loads the files named in options once, so that a client with a broken set-up fails before it
// opens a connection. False with a one-line reason in *error.
bool checkTlsOptions(const TlsOptions& options, std::string* error);

std::unique_ptr<Stream> tlsClientHandshake(int fd, const TlsOptions& options, const Deadline& deadline,
                                           std::string* error);

}  // namespace qvusb
