#pragma once
// Certificates for the TLS tests, made once per test process with openssl: the server's own, a CA
// with a client certificate it signed and one it signed and then revoked in its revocation list,
// a self-signed client certificate, and one whose description is far beyond one log line.

#include <cstdlib>
#include <string>

#include "test_support.hpp"

namespace qvtest {

struct Certificates {
  TempDir dir;
  std::string server;                   // SSLCert: self-signed key and certificate in one file
  std::string ca;                       // the CA that signed the client certificates
  std::string crl;                      // the CA's revocation list: `revokedCert` is on it
  std::string clientCert, clientKey;    // CN=qvusbd-client, signed by `ca`
  std::string revokedCert, revokedKey;  // CN=qvusbd-revoked, signed by `ca`, revoked
  std::string selfCert, selfKey;        // self-signed client certificate, signed by nobody we trust
  std::string longCert, longKey;        // a description far beyond one log line
  std::string serverCertOnly;           // the server's certificate without its key
  bool ok = false;

  Certificates() {
    const std::string d = dir.path;
    std::string names;
    for (int i = 0; i < 60; ++i) names += (i ? ",DNS:" : "DNS:") + std::string("host-") + std::to_string(i) + ".example";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const std::string signedByCa = " -CA ca.crt -CAkey ca.key -CAcreateserial -days 2";
    const std::string script =
        "set -e; cd " + d + ";"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout k -out c -days 2 -subj /CN=qvusbd-test;"
        "cat k c > server.pem;"
        "openssl req -x509" + ec + " -keyout ca.key -out ca.crt -days 2 -subj /CN=qvusbd-test-ca;"
        "openssl req" + ec + " -keyout client.key -out client.csr -subj /CN=qvusbd-client;"
        "openssl x509 -req -in client.csr" + signedByCa + " -out client.crt;"
        "openssl req" + ec + " -keyout revoked.key -out revoked.csr -subj /CN=qvusbd-revoked;"
        "openssl x509 -req -in revoked.csr" + signedByCa + " -out revoked.crt;"
        // The smallest CA database `openssl ca` accepts, for the revocation and the list.
        "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\n"
        "default_md=sha256\\ndefault_crl_days=2\\n' > ca.cnf;"
        ": > index.txt; echo 01 > crlnumber;"
        "openssl ca -config ca.cnf -keyfile ca.key -cert ca.crt -revoke revoked.crt;"
        "openssl ca -config ca.cnf -keyfile ca.key -cert ca.crt -gencrl -out ca.crl;"
        "openssl req -x509" + ec + " -keyout self.key -out self.crt -days 2 -subj /CN=qvusbd-self;"
        "openssl req -x509" + ec + " -keyout long.key -out long.crt -days 2 -subj /CN=qvusbd-long"
        " -addext subjectAltName=" + names + ";"
        ") >/dev/null 2>&1";
    ok = std::system(("(" + script).c_str()) == 0;
    server = d + "/server.pem";
    serverCertOnly = d + "/c";
    ca = d + "/ca.crt";
    crl = d + "/ca.crl";
    clientCert = d + "/client.crt";
    clientKey = d + "/client.key";
    revokedCert = d + "/revoked.crt";
    revokedKey = d + "/revoked.key";
    selfCert = d + "/self.crt";
    selfKey = d + "/self.key";
    longCert = d + "/long.crt";
    longKey = d + "/long.key";
  }
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;
};

inline const Certificates& certificates() {
  static Certificates certs;
  return certs;
}

}  // namespace qvtest
