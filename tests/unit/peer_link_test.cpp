// The relay transports on a loopback packet link: "(Tethra)" passes frames both ways and reports
// the link's local address; "(Tethra SSL ...)" runs the server side of a TLS handshake against an
// mbedTLS client on the other end, carries data, holds client certificates to SSLCAFile,
// SSLCRLFile and SSLUseClientCerts as the TLS listener does, and gives up its handshake at once
// when the relay is switched off while the client stays silent.

#include "relay/peer_link.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "net/tls.hpp"
#include "runtime/server_state.hpp"
#include "test_support.hpp"
#include "tls_certificates.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

int boundSocket(sockaddr_storage* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a = toSockaddr({0x7f000001, 0});
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
  socklen_t n = sizeof(*address);
  getsockname(fd, reinterpret_cast<sockaddr*>(address), &n);
  return fd;
}

// Two ends of a packet link: `server` waits, `client` connects.
struct Links {
  std::unique_ptr<PacketLink> server, client;
  Links() {
    sockaddr_storage a{}, b{};
    PacketLinkSetup s, c;
    s.socket = boundSocket(&a);
    c.socket = boundSocket(&b);
    s.localAddress = a;
    s.peerEndpoint = b;
    s.waitForPeer = true;
    c.localAddress = b;
    c.peerEndpoint = a;
    auto waiting = std::async(std::launch::async, [&] { return PacketLink::open(s, nullptr); });
    client = PacketLink::open(c, nullptr);
    server = waiting.get();
  }
};

TEST(RelayTransport, CarriesFramesAndReportsTheLinksAddress) {
  Links links;
  ASSERT_TRUE(links.server && links.client);
  const sockaddr_storage expectedLocal = links.server->localAddress();
  auto transport = makeRelayTransport(std::move(links.server));
  EXPECT_EQ(transport->describe(), "(Tethra)");
  EXPECT_TRUE(transport->handshake());
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  ASSERT_TRUE(transport->localAddress(&local, &length));
  EXPECT_TRUE(sameEndpoint(local, expectedLocal));
  socklen_t tooShort = sizeof(sockaddr_in);
  EXPECT_FALSE(transport->localAddress(&local, &tooShort));

  ASSERT_EQ(links.client->write("prefix..", 8), 8);
  ASSERT_EQ(links.client->write("body", 4), 4);
  char head[8], body[4];
  ASSERT_EQ(transport->read(head, 8), 8);
  ASSERT_EQ(transport->read(body, 4), 4);
  EXPECT_EQ(std::string(body, 4), "body");
  ASSERT_EQ(transport->write("reply", 5, false), 5);
  char reply[5];
  ASSERT_EQ(links.client->read(reply, 5), 5);
  // A read that does not line up is a broken stream, as a negative errno.
  ASSERT_EQ(links.client->write("0123456789", 10), 10);
  ASSERT_EQ(transport->read(head, 8), 8);
  EXPECT_LT(transport->read(body, 1), 0);
  transport->shutdown();
  EXPECT_LT(transport->write("x", 1, false), 0);
  transport->close();
}

// A server certificate made once per test process.
const std::string& serverPem() {
  static const std::string path = [] {
    static qvtest::TempDir dir;
    const std::string cmd = "cd " + dir.path +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k"
                            " -out c -days 2 -subj /CN=qvusbd-relay-test 2>/dev/null && cat k c > server.pem";
    return std::system(cmd.c_str()) == 0 ? dir / "server.pem" : std::string();
  }();
  return path;
}

// The client side of TLS over the other end of the link, with a client certificate when given.
struct TlsClient {
  PacketLink& link;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  explicit TlsClient(PacketLink& l, const std::string& certFile = "", const std::string& keyFile = "") : link(l) {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
    EXPECT_EQ(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              0);
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    if (!certFile.empty()) {
      EXPECT_EQ(mbedtls_x509_crt_parse_file(&cert, certFile.c_str()), 0);
      EXPECT_EQ(mbedtls_pk_parse_keyfile(&key, keyFile.c_str(), nullptr), 0);
      EXPECT_EQ(mbedtls_ssl_conf_own_cert(&conf, &cert, &key), 0);
    }
    EXPECT_EQ(mbedtls_ssl_setup(&ssl, &conf), 0);
    mbedtls_ssl_set_bio(
        &ssl, &link,
        [](void* l, const unsigned char* b, std::size_t n) {
          return static_cast<int>(static_cast<PacketLink*>(l)->write(b, n));
        },
        [](void* l, unsigned char* b, std::size_t n) {
          return static_cast<int>(static_cast<PacketLink*>(l)->read(b, n));
        },
        nullptr);
  }
  ~TlsClient() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&cert);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  int handshake() {
    int ret;
    while ((ret = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
    }
    return ret;
  }
};

class RelayTlsTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(serverPem().empty()) << "openssl could not make the certificate";
    startupSettings().sslCert = serverPem();
    startupSettings().sslUseClientCerts = false;
    ASSERT_TRUE(tls.load());
  }
  void TearDown() override {
    tls.release();
    startupSettings() = saved_;
  }
  TlsState tls;

 private:
  const StartupSettings saved_ = startupSettings();
};

TEST_F(RelayTlsTransport, HandshakesAsTheServerAndCarriesData) {
  Links links;
  ASSERT_TRUE(links.server && links.client);
  std::atomic<bool> abort{false};
  auto transport = makeRelayTlsTransport(std::move(links.server), tls, &abort);
  TlsClient client(*links.client);
  auto clientDone = std::async(std::launch::async, [&] { return client.handshake(); });
  ASSERT_TRUE(transport->handshake());
  ASSERT_EQ(clientDone.get(), 0);
  EXPECT_EQ(transport->describe(), "(Tethra SSL with no Client Certificate)");

  const std::string request = "hello over TLS over ENet";
  ASSERT_EQ(mbedtls_ssl_write(&client.ssl, reinterpret_cast<const unsigned char*>(request.data()), request.size()),
            static_cast<int>(request.size()));
  std::string got(request.size(), '\0');
  ASSERT_EQ(transport->read(got.data(), got.size()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, request);
  const std::string big(40000, 'r');  // more than one TLS record
  std::size_t sent = 0;
  while (sent < big.size()) {
    const ssize_t n = transport->write(big.data() + sent, big.size() - sent, false);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  std::string back;
  while (back.size() < big.size()) {
    unsigned char b[16384];
    const int n = mbedtls_ssl_read(&client.ssl, b, sizeof(b));
    ASSERT_GT(n, 0);
    back.append(reinterpret_cast<char*>(b), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(back, big);
  transport->shutdown();
  transport->close();
}

enum class ClientCert { None, SignedByTheCa, SelfSigned, Revoked };

struct RelayCertCase {
  const char* name;
  bool required;  // SSLUseClientCerts=1
  bool crl;       // SSLCRLFile set (SSLCAFile always is)
  ClientCert client;
  bool accepted;
};
void PrintTo(const RelayCertCase& c, std::ostream* os) { *os << c.name; }

class RelayTlsClientCertificates : public RelayTlsTransport, public ::testing::WithParamInterface<RelayCertCase> {};

TEST_P(RelayTlsClientCertificates, AreHeldToTheSettingsAsOnTheListener) {
  const RelayCertCase& c = GetParam();
  const qvtest::Certificates& certs = qvtest::certificates();
  ASSERT_TRUE(certs.ok) << "openssl could not make the certificates";
  startupSettings().sslCAFile = certs.ca;
  if (c.crl) startupSettings().sslCRLFile = certs.crl;
  startupSettings().sslUseClientCerts = c.required;
  ASSERT_TRUE(tls.load());

  Links links;
  ASSERT_TRUE(links.server && links.client);
  std::atomic<bool> abort{false};
  auto transport = makeRelayTlsTransport(std::move(links.server), tls, &abort);
  const std::pair<std::string, std::string> files =
      c.client == ClientCert::SignedByTheCa ? std::pair{certs.clientCert, certs.clientKey}
      : c.client == ClientCert::SelfSigned  ? std::pair{certs.selfCert, certs.selfKey}
      : c.client == ClientCert::Revoked     ? std::pair{certs.revokedCert, certs.revokedKey}
                                            : std::pair{std::string(), std::string()};
  TlsClient client(*links.client, files.first, files.second);
  qvtest::LogCapture log;
  auto clientDone = std::async(std::launch::async, [&] { return client.handshake(); });
  const bool accepted = transport->handshake();
  if (!accepted) transport->shutdown();  // a client still waiting sees the link end
  ASSERT_EQ(clientDone.wait_for(10s), std::future_status::ready);
  const int clientResult = clientDone.get();
  EXPECT_EQ(accepted, c.accepted);
  if (!c.accepted) {
    EXPECT_NE(clientResult, 0);
    EXPECT_NE(log.text().find(" during SSL handshake, "), std::string::npos) << log.text();
  } else {
    EXPECT_EQ(clientResult, 0);
    const std::string described = transport->describe();
    if (c.client == ClientCert::None) {
      EXPECT_EQ(described, "(Tethra SSL with no Client Certificate)");
    } else {
      EXPECT_EQ(described.rfind("(Tethra SSL with Client Certificate:", 0), 0u) << described;
      EXPECT_NE(described.find(c.client == ClientCert::SelfSigned ? "CN=qvusbd-self" : "CN=qvusbd-client"),
                std::string::npos)
          << described;
    }
  }
  transport->shutdown();
  transport->close();
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayTlsClientCertificates,
    ::testing::Values(RelayCertCase{"RequiredRefusesNone", true, false, ClientCert::None, false},
                      RelayCertCase{"RequiredAcceptsSignedByTheCa", true, true, ClientCert::SignedByTheCa, true},
                      RelayCertCase{"RequiredRefusesUnknownSigner", true, false, ClientCert::SelfSigned, false},
                      RelayCertCase{"RequiredRefusesRevoked", true, true, ClientCert::Revoked, false},
                      RelayCertCase{"OptionalAcceptsNone", false, false, ClientCert::None, true},
                      // Sent but not verifiable: optional lets the client in all the same.
                      RelayCertCase{"OptionalAcceptsUnknownSigner", false, false, ClientCert::SelfSigned, true}),
    [](const auto& info) { return std::string(info.param.name); });

// SSLUseClientCerts counts at each handshake, not only when the TLS state was loaded.
TEST_F(RelayTlsTransport, TheClientCertificateSettingIsReadAtEachHandshake) {
  const qvtest::Certificates& certs = qvtest::certificates();
  ASSERT_TRUE(certs.ok) << "openssl could not make the certificates";
  for (const bool loadedRequired : {false, true}) {
    SCOPED_TRACE(loadedRequired ? "loaded required, then optional" : "loaded optional, then required");
    startupSettings().sslCAFile = certs.ca;
    startupSettings().sslUseClientCerts = loadedRequired;
    ASSERT_TRUE(tls.load());
    startupSettings().sslUseClientCerts = !loadedRequired;
    Links links;
    ASSERT_TRUE(links.server && links.client);
    std::atomic<bool> abort{false};
    auto transport = makeRelayTlsTransport(std::move(links.server), tls, &abort);
    TlsClient client(*links.client);
    qvtest::LogCapture log;
    auto clientDone = std::async(std::launch::async, [&] { return client.handshake(); });
    const bool accepted = transport->handshake();
    if (!accepted) transport->shutdown();
    ASSERT_EQ(clientDone.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(accepted, loadedRequired) << "a client without a certificate, " << log.text();
    transport->shutdown();
    transport->close();
  }
}

TEST_F(RelayTlsTransport, ASilentClientsHandshakeEndsWhenTheRelayIsSwitchedOff) {
  Links links;
  ASSERT_TRUE(links.server && links.client);
  std::atomic<bool> abort{false};
  auto transport = makeRelayTlsTransport(std::move(links.server), tls, &abort);
  qvtest::LogCapture log;
  auto handshake = std::async(std::launch::async, [&] { return transport->handshake(); });
  ASSERT_EQ(handshake.wait_for(300ms), std::future_status::timeout);
  abort = true;
  ASSERT_EQ(handshake.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(handshake.get());
  EXPECT_NE(log.text().find("during SSL handshake"), std::string::npos) << log.text();
  transport->shutdown();
  transport->close();
}

}  // namespace
}  // namespace qv
