// Transports and listeners over loopback. The plain and TLS transports run against the other end
// of a real TCP connection (for TLS, an mbedTLS client session run by the test, with certificates
// openssl makes for the test run); the listener services run with the real connection registry
// and DeviceManager behind them, so an accepted client ends up as a registered connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/listener.hpp"
#include "net/tcp_transport.hpp"
#include "net/tls.hpp"
#include "runtime/server_state.hpp"
#include "sharing/lifecycle.hpp"
#include "test_support.hpp"
#include "tls_certificates.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- sockets ------------------------------------------------------------------------------------

struct Fd {
  // -1 means that nothing is owned; any other value is closed by this object alone. The declared
  // move operations suppress copying, so two objects cannot end up closing the same number.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Closes what is held before taking over, so assigning to a live object does not leak its
  // descriptor. The source is left at -1 and its destructor then does nothing.
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Gives up ownership without closing, for handing the socket to a transport or a TlsClient. The
  // caller has to see to it that the returned number is closed.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// A colon in `text` selects IPv6, otherwise IPv4. The text must be a numeric address, as no names
// are resolved, and `port` is in host order. Port 0 in a later bind() lets the kernel choose one.
sockaddr_storage loopbackAddress(const char* text, int port) {
  sockaddr_storage a{};
  if (strchr(text, ':')) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(std::uint16_t(port));
    inet_pton(AF_INET6, text, &in6.sin6_addr);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(std::uint16_t(port));
    inet_pton(AF_INET, text, &in.sin_addr);
  }
  return a;
}

// bind() and connect() get the size of the family in use, not that of sockaddr_storage, which has
// room for either.
socklen_t lengthOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A connected client socket, with reads bounded so that a broken test fails instead of hanging.
Fd connectTo(const char* address, int port) {
  // A failed connect is recorded and returns an empty Fd, while the local one closes its socket.
  // Callers that cannot go on must check for fd >= 0.
  const sockaddr_storage a = loopbackAddress(address, port);
  Fd fd(socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(fd.fd, reinterpret_cast<const sockaddr*>(&a), lengthOf(a)) != 0) {
    ADD_FAILURE() << "connect to " << address << ":" << port << ": " << strerror(errno);
    return Fd();
  }
  timeval tv{5, 0};
  setsockopt(fd.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// The two ends of one loopback TCP connection.
struct TcpPair {
  // `server` is the accepted end, which the tests hand to the transport under test; `client` is
  // the connecting end, through which they play the peer.
  Fd server, client;
};
// Binds to port 0 and reads the chosen port back with getsockname(). Connecting before accepting
// works on one thread because the kernel completes the connection in the listen backlog. The
// listener closes on return, which leaves the established pair untouched.
TcpPair loopbackPair() {
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage a = loopbackAddress("127.0.0.1", 0);
  socklen_t length = sizeof(sockaddr_in);
  EXPECT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&a), length), 0);
  EXPECT_EQ(listen(listener.fd, 1), 0);
  getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &length);
  TcpPair pair;
  pair.client = connectTo("127.0.0.1", ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port));
  pair.server = Fd(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  return pair;
}

// A port nobody listens on right now, on every loopback address.
int freePort() {
  // The kernel picks the port when binding to port 0 on the IPv6 wildcard address, which on Linux
  // covers IPv4 too by default. The socket is closed on return so that the listener under test can
  // bind the number itself.
  Fd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage a = loopbackAddress("::", 0);
  socklen_t length = sizeof(sockaddr_in6);
  bind(fd.fd, reinterpret_cast<sockaddr*>(&a), length);
  getsockname(fd.fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

// True also when the stream has ended or failed, since poll() reports those as events too. A false
// result therefore says both that nothing arrived and that the peer has not closed.
bool readableWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, int(timeout.count())) > 0;
}

// The peer goes away with a reset instead of an orderly close.
void resetConnection(Fd& fd) {
  // Linger on with a time of zero makes close() discard the connection and send a reset, which the
  // other end sees as ECONNRESET instead of an end of stream.
  linger l{1, 0};
  setsockopt(fd.fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  fd.reset();
}

// Stops early at the end of the stream, on an error or at the receive timeout set by connectTo(),
// and returns what it has. A comparison then fails showing the part that did arrive.
std::string recvAll(int fd, std::size_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = recv(fd, out.data() + got, length - got, 0);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  out.resize(got);
  return out;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  // `pred` runs on the calling thread, so it must read state that other threads may change
  // meanwhile, such as an atomic or the log.
  return pred();
}

// Writes to `transport` until a write blocks (the peer reads nothing), on a thread of its own.
// The future holds the result of the write that ended the loop.
std::future<ssize_t> writeUntilBlocked(qv::Transport& transport, std::atomic<bool>& started) {
  // The thread keeps references, so `transport` and `started` must outlive the future. The loop
  // ends when a write returns zero or less, which the tests bring about with shutdown().
  return std::async(std::launch::async, [&transport, &started] {
    const std::string chunk(64 * 1024, 'x');
    // Set before the first write, so it tells that the thread is running, not that it is blocked.
    // The tests sleep a little longer to let the socket buffers fill.
    started = true;
    for (;;) {
      const ssize_t n = transport.write(chunk.data(), chunk.size(), false);
      if (n <= 0) return n;
    }
  });
}

// Expected log lines are built with the library's own text, so the tests do not depend on its
// wording.
std::string tlsErrorText(int code) {
  char text[200];
  mbedtls_strerror(code, text, sizeof(text));
  return text;
}

// The attribute sits on a separate declaration because GCC does not take it in this place on a
// definition. It makes the compiler check the arguments against literal format strings.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer results are cut at 1023 characters.
  char text[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  return text;
}

// rfind() from position 0 can match just at the very start, so the rest of the text is not
// searched.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// --- plain transport ----------------------------------------------------------------------------

class PlainTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = loopbackPair();
    ASSERT_GE(pair_.server.fd, 0);
    // Kept so that a test can query the socket's options after ownership has moved to the
    // transport. It is a plain number here and must not be closed through this field.
    serverFd_ = pair_.server.fd;
    transport_ = qv::makeTcpTransport(pair_.server.release(), false);
  }
  TcpPair pair_;
  int serverFd_ = -1;
  std::unique_ptr<qv::Transport> transport_;
};

// Three bytes are there at once and five more follow 100 ms later. A read that returned what was
// available would give 3 instead of 8.
TEST_F(PlainTransport, ReadWaitsUntilTheWholeLengthHasArrived) {
  ASSERT_EQ(send(pair_.client.fd, "abc", 3, 0), 3);
  std::thread late([this] {
    std::this_thread::sleep_for(100ms);
    send(pair_.client.fd, "defgh", 5, 0);
  });
  char buffer[8];
  EXPECT_EQ(transport_->read(buffer, 8), 8);
  // The thread must be joined before the test returns, because destroying a joinable std::thread
  // ends the process.
  late.join();
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
}

struct PeerEndCase {
  const char* name;
  // A plain function pointer, so the cases can use resetConnection or a lambda without captures.
  void (*end)(Fd& client);
  ssize_t expected;
};
// gtest finds this by the argument's type and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const PeerEndCase& c, std::ostream* os) { *os << c.name; }

class PlainTransportPeerEnd : public PlainTransport, public ::testing::WithParamInterface<PeerEndCase> {};

TEST_P(PlainTransportPeerEnd, ReadReportsHowTheStreamEnded) {
  // The stream has ended before the read begins. An orderly close reads as 0, while a reset comes
  // back as a negated errno, here -ECONNRESET.
  GetParam().end(pair_.client);
  char buffer[4];
  EXPECT_EQ(transport_->read(buffer, sizeof(buffer)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Ends, PlainTransportPeerEnd,
                         ::testing::Values(PeerEndCase{"Close", [](Fd& c) { c.reset(); }, 0},
                                           PeerEndCase{"Reset", resetConnection, -ECONNRESET}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlainTransport, WriteWithMoreHoldsTheBytesBackUntilAWriteWithout) {
  // No-delay switches off the kernel's own gathering of small writes, so the `true` passed for
  // "head" is the one reason left for it to be held back. The silent check after it must stay
  // short, since Linux sends corked data by itself after about 200 ms.
  ASSERT_TRUE(transport_->setNoDelay());
  EXPECT_EQ(transport_->write("head", 4, true), 4);
  // Corked: nothing leaves yet, although no-delay is on.
  EXPECT_FALSE(readableWithin(pair_.client.fd, 100ms));
  EXPECT_EQ(transport_->write("body", 4, false), 4);
  ASSERT_TRUE(readableWithin(pair_.client.fd, 1000ms));
  EXPECT_EQ(recvAll(pair_.client.fd, 8), "headbody");
}

TEST_F(PlainTransport, WriteAfterShutdownFailsWithoutSigpipe) {
  // Once the sending side is shut, a write has to fail with EPIPE. By default the kernel would
  // raise SIGPIPE as well, which ends the process, and the rest of the test finds out whether it
  // did.
  transport_->shutdown();
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocked, a SIGPIPE would stay pending for this thread instead of ending the test run.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &old), 0);
  const ssize_t n = transport_->write("data", 4, false);
  sigset_t pending;
  // A SIGPIPE caused by a write is directed at the writing thread, so it shows up in this thread's
  // pending set while blocked.
  sigpending(&pending);
  const bool raised = sigismember(&pending, SIGPIPE);
  if (raised) {
    const timespec now{0, 0};
    // Takes the pending signal off the queue without waiting. Left there, it would be delivered as
    // soon as the old mask is restored and end the whole test run.
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(n, -EPIPE);
  EXPECT_FALSE(raised);
}

// One thread reads while another writes on the same transport, and a third shuts it down.
TEST_F(PlainTransport, ShutdownWakesABlockedReadAndABlockedWrite) {
  std::atomic<bool> writing{false};
  auto reader = std::async(std::launch::async, [this] {
    char buffer[16];
    return transport_->read(buffer, sizeof(buffer));
  });
  auto writer = writeUntilBlocked(*transport_, writing);
  ASSERT_TRUE(eventually([&] { return writing.load(); }));
  // Time for the 64 KiB writes to fill both sockets' buffers. The zero-length waits that follow
  // confirm that both threads really are stuck, as otherwise the shutdown would prove nothing.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(reader.wait_for(0ms), std::future_status::timeout) << "the read did not block";
  ASSERT_EQ(writer.wait_for(0ms), std::future_status::timeout) << "the writes never blocked";

  transport_->shutdown();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
  // The woken read sees an ordinary end of stream, while the woken write must report an error,
  // because its data did not go out.
  EXPECT_EQ(reader.get(), 0);
  EXPECT_LT(writer.get(), 0);
}

TEST_F(PlainTransport, SocketOptionsAndAddresses) {
  ASSERT_TRUE(transport_->setNoDelay());
  int on = 0;
  socklen_t length = sizeof(on);
  ASSERT_EQ(getsockopt(serverFd_, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
  EXPECT_NE(on, 0);

  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof(local), peerLength = sizeof(peer);
  ASSERT_TRUE(transport_->localAddress(&local, &localLength));
  // The server's local address is the address the client is connected to, so the two must agree in
  // family, address and port. The comparison covers just the length the kernel reported, not the
  // whole storage.
  ASSERT_EQ(getpeername(pair_.client.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength), 0);
  EXPECT_EQ(localLength, peerLength);
  EXPECT_EQ(memcmp(&local, &peer, localLength), 0);
  // Plain TCP has nothing to negotiate, so this returns at once although the client has sent
  // nothing.
  EXPECT_TRUE(transport_->handshake());
}

TEST(PlainTransportDescribe, NamesTheDirection) {
  // The description depends on the direction flag and not on a live socket, so -1 will do as the
  // descriptor.
  EXPECT_EQ(qv::makeTcpTransport(-1, false)->describe(), "(Standard TCP)");
  EXPECT_EQ(qv::makeTcpTransport(-1, true)->describe(), "(Reverse TCP)");
}

// --- certificates -------------------------------------------------------------------------------

using qvtest::Certificates;
using qvtest::certificates;

// --- the test's TLS client ----------------------------------------------------------------------

// An mbedTLS client session over a connected socket (which it owns). It verifies nothing: the
// tests are about the server side.
class TlsClient {
 public:
  // All contexts are initialised before the first call that can fail, so the destructor may free
  // each of them whatever happens here. Failures are recorded by EXPECT and do not stop the
  // constructor. Without a `certFile` the client has no certificate to offer.
  explicit TlsClient(Fd fd, const std::string& certFile = "", const std::string& keyFile = "") {
    mbedtls_net_init(&net_);
    net_.fd = fd.release();
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0), 0);
    EXPECT_EQ(mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              0);
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    if (!certFile.empty()) {
      EXPECT_EQ(mbedtls_x509_crt_parse_file(&cert_, certFile.c_str()), 0);
      EXPECT_EQ(mbedtls_pk_parse_keyfile(&key_, keyFile.c_str(), nullptr), 0);
      EXPECT_EQ(mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_), 0);
    }
    // The configuration has to be complete by now: the session keeps a pointer to conf_, and
    // mbedTLS does not allow changes to it once a session uses it.
    EXPECT_EQ(mbedtls_ssl_setup(&ssl_, &conf_), 0);
    mbedtls_ssl_set_bio(&ssl_, &net_, send, mbedtls_net_recv, nullptr);
  }
  // The session goes first because it refers to the configuration, which in turn refers to the
  // generator and the certificate. mbedtls_net_free() closes the socket unless its number is
  // already -1, as it is after reset() or close().
  ~TlsClient() {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_pk_free(&key_);
    mbedtls_net_free(&net_);
  }
  // The contexts point at one another inside this object, conf_ at drbg_ and ssl_ at conf_ and
  // net_, so a copy would refer to the original's members.
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Repeats while the library merely asks to be called again. The result is 0 on success or the
  // library's negative error code, which tlsErrorText() can name.
  int handshake() {
    int ret;
    while ((ret = mbedtls_ssl_handshake(&ssl_)) == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
    }
    return ret;
  }
  // One call may take just part of the data, as a TLS record holds at most 16384 bytes of it, so
  // the loop goes on from `done`. False means that the session failed before everything was handed
  // over.
  bool write(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const int n = mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char*>(data.data()) + done,
                                      data.size() - done);
      if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  // Up to `length` bytes, fewer when the stream ends first.
  std::string read(std::size_t length) {
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const int n = readSome(out.data() + got, length - got);
      // The peer's close notification arrives as a negative code and an end of stream as 0; both
      // end the loop.
      if (n <= 0) break;
      got += std::size_t(n);
    }
    out.resize(got);
    return out;
  }
  // mbedtls_ssl_read's own result.
  int readSome(char* buffer, std::size_t length) {
    int n;
    while ((n = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(buffer), length)) ==
               MBEDTLS_ERR_SSL_WANT_READ ||
           n == MBEDTLS_ERR_SSL_WANT_WRITE) {
    }
    return n;
  }
  int closeNotify() { return mbedtls_ssl_close_notify(&ssl_); }
  int fd() const { return net_.fd; }
  void reset() {
    // The socket is moved out of net_ first, so the destructor finds -1 there and does not close
    // the number a second time.
    Fd own(net_.fd);
    net_.fd = -1;
    resetConnection(own);
  }
  // Closes the TCP connection without a TLS close notification; closeNotify() is the orderly
  // counterpart.
  void close() { mbedtls_net_free(&net_); }

 private:
  // Stands in for the library's own send callback in order to pass MSG_NOSIGNAL, so that writing
  // to a server that has hung up gives an error instead of a SIGPIPE that ends the test run. The
  // `::` is needed because this member hides the system call's name.
  static int send(void* context, const unsigned char* buffer, std::size_t length) {
    const ssize_t n = ::send(static_cast<mbedtls_net_context*>(context)->fd, buffer, length, MSG_NOSIGNAL);
    if (n >= 0) return int(n);
    return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
  }

  mbedtls_net_context net_;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_x509_crt cert_;
  mbedtls_pk_context key_;
};

// Startup settings a test changes, put back afterwards.
class TlsSettings {
 public:
  TlsSettings() : saved_(qv::startupSettings()) {}
  ~TlsSettings() { qv::startupSettings() = saved_; }
  // Sets all four TLS settings at once: what is left out goes back to "not set", so nothing
  // remains from an earlier call. It has to run before TlsState::load() or the start of a listener
  // to have an effect there.
  void use(const std::string& cert, const std::optional<std::string>& ca = std::nullopt,
           const std::optional<std::string>& crl = std::nullopt, bool clientCertsRequired = false) {
    qv::StartupSettings& s = qv::startupSettings();
    s.sslCert = cert;
    s.sslCAFile = ca;
    s.sslCRLFile = crl;
    s.sslUseClientCerts = clientCertsRequired;
  }

 private:
  // A full copy, so changes that a test makes to other startup settings during this object's
  // lifetime are undone too.
  qv::StartupSettings saved_;
};

// --- TLS state ----------------------------------------------------------------------------------

struct LoadCase {
  const char* name;
  // SSLCert, SSLCAFile, SSLCRLFile for the certificates made; returns the expected error line.
  std::string (*prepare)(const Certificates& c, const std::string& missing, TlsSettings& s);
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class TlsStateLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(TlsStateLoad, FailureNamesTheFileAndTheLibraryError) {
  const Certificates& certs = certificates();
  ASSERT_TRUE(certs.ok) << "openssl could not make the certificates";
  qvtest::LogCapture log;
  TlsSettings settings;
  // missing.pem is never created, but its directory exists, so the open fails for lack of the file
  // alone. The capture already runs when load() is called, and its whole content must be the one
  // expected line.
  const std::string expected = GetParam().prepare(certs, log.dir / "missing.pem", settings);
  qv::TlsState state;
  EXPECT_FALSE(state.load());
  EXPECT_FALSE(state.loaded());
  EXPECT_EQ(log.lines(), std::vector<std::string>{expected});
}

// mbedTLS error codes are negative, so the lines print a minus sign and the negated code in hex.
// The file error is a PK code for certificates, CA files and revocation lists alike: -0x3E00
// appears as -0x3e00, or as -15872 in the decimal CA line.
INSTANTIATE_TEST_SUITE_P(
    Files, TlsStateLoad,
    ::testing::Values(
        LoadCase{"MissingCertificate",
                 [](const Certificates&, const std::string& missing, TlsSettings& s) {
                   s.use(missing);
                   return format("LOG_ERR Error -0x%04x loading SSL Certificate file %s, %s",
                                 -MBEDTLS_ERR_PK_FILE_IO_ERROR, missing.c_str(),
                                 tlsErrorText(MBEDTLS_ERR_PK_FILE_IO_ERROR).c_str());
                 }},
        LoadCase{"CertificateWithoutKey",
                 [](const Certificates& c, const std::string&, TlsSettings& s) {
                   s.use(c.serverCertOnly);
                   // Whatever the library makes of a file without a key.
                   mbedtls_pk_context key;
                   mbedtls_pk_init(&key);
                   // Makes the same library call on the same file to learn the code to expect. The
                   // certificate in that file is valid, so loading gets past it and fails at the
                   // key.
                   const int code = mbedtls_pk_parse_keyfile(&key, c.serverCertOnly.c_str(), nullptr);
                   mbedtls_pk_free(&key);
                   EXPECT_LT(code, 0);
                   return format("LOG_ERR Error -0x%04x loading SSL Certificate (key) file %s, %s", -code,
                                 c.serverCertOnly.c_str(), tlsErrorText(code).c_str());
                 }},
        // The CA file's error is the only one logged in decimal.
        LoadCase{"MissingCaFile",
                 [](const Certificates& c, const std::string& missing, TlsSettings& s) {
                   s.use(c.server, missing);
                   return format("LOG_ERR Error %d loading SSL CA file %s, %s", MBEDTLS_ERR_PK_FILE_IO_ERROR,
                                 missing.c_str(), tlsErrorText(MBEDTLS_ERR_PK_FILE_IO_ERROR).c_str());
                 }},
        LoadCase{"MissingCrlFile",
                 [](const Certificates& c, const std::string& missing, TlsSettings& s) {
                   // The server file and the CA are valid, which leaves the revocation list as the
                   // one thing that can fail.
                   s.use(c.server, c.ca, missing);
                   return format("LOG_ERR Error -0x%04x loading SSL CRL file %s, %s", -MBEDTLS_ERR_PK_FILE_IO_ERROR,
                                 missing.c_str(), tlsErrorText(MBEDTLS_ERR_PK_FILE_IO_ERROR).c_str());
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- TLS transport ------------------------------------------------------------------------------

class TlsTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificates().ok) << "openssl could not make the certificates";
    settings_.use(certificates().server);
  }

  // Loads the state, then runs the server handshake of a new transport against `client`'s.
  // Returns the server's and the client's results.
  std::pair<bool, int> connect(const std::string& clientCert = "", const std::string& clientKey = "",
                               bool reverse = false) {
    // Loading waits until the first connect(), so a test can still change settings_ after SetUp().
    // Further calls reuse the loaded state and ignore later changes to the settings.
    if (!state_.loaded()) {
      EXPECT_TRUE(state_.load());
    }
    TcpPair pair = loopbackPair();
    transport_ = qv::makeTlsTransport(pair.server.release(), state_, reverse);
    client_ = std::make_unique<TlsClient>(std::move(pair.client), clientCert, clientKey);
    // Both handshakes wait for each other's messages, so the server's side needs a thread of its
    // own while the client's runs here. get() below waits for the server's result before anything
    // else touches the transport.
    auto server = std::async(std::launch::async, [this] { return transport_->handshake(); });
    const int clientResult = client_->handshake();
    return {server.get(), clientResult};
  }

  // Reads exactly `length` bytes through the transport.
  std::string readAll(std::size_t length) {
    // Loops because a read may deliver less than was asked for. An error or the end of the stream
    // leaves the result short.
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = transport_->read(out.data() + got, length - got);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    out.resize(got);
    return out;
  }

  qvtest::LogCapture log_;
  TlsSettings settings_;
  // Declared before transport_, so it is destroyed after it: the transport was made with this
  // state and must not outlive it.
  qv::TlsState state_;
  std::unique_ptr<qv::Transport> transport_;
  std::unique_ptr<TlsClient> client_;
};

TEST_F(TlsTransport, HandshakeThenDataBothWays) {
  const auto [server, client] = connect();
  ASSERT_TRUE(server);
  ASSERT_EQ(client, 0) << tlsErrorText(client);

  ASSERT_TRUE(client_->write("hello server"));
  EXPECT_EQ(readAll(12), "hello server");

  // More than one TLS record: the writes may each take only part of it.
  std::string big(100000, '\0');
  // The repeating alphabet makes a lost or shifted piece show up in the comparison, which equal
  // bytes would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  // The client has to read at the same time, or the server's writes could block once the socket
  // buffers are full. At 16384 bytes a record at most, 100000 bytes need at least 7 records.
  auto reader = std::async(std::launch::async, [this, n = big.size()] { return client_->read(n); });
  std::size_t done = 0;
  while (done < big.size()) {
    // Each piece is written with the "more" flag set, the last one included, and the client must
    // still receive all of it.
    const ssize_t n = transport_->write(big.data() + done, big.size() - done, true);
    ASSERT_GT(n, 0);
    done += std::size_t(n);
  }
  EXPECT_EQ(reader.get(), big);
  EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

struct DescribeCase {
  const char* name;
  bool reverse;
  bool clientCertificate;
  const char* expected;  // exact without a certificate, else the opening text
};
void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.name; }

class TlsDescribe : public TlsTransport, public ::testing::WithParamInterface<DescribeCase> {};

TEST_P(TlsDescribe, IsOneLineNamingThePeerCertificate) {
  const DescribeCase& c = GetParam();
  const Certificates& certs = certificates();
  const auto [server, client] =
      c.clientCertificate ? connect(certs.clientCert, certs.clientKey, c.reverse) : connect("", "", c.reverse);
  ASSERT_TRUE(server);
  ASSERT_EQ(client, 0) << tlsErrorText(client);
  const std::string text = transport_->describe();
  // Without a certificate the text is fixed and compared whole. With one it holds details that
  // change with each set of certificates, so the opening, the subject, the issuer and the closing
  // bracket are checked instead.
  if (!c.clientCertificate) {
    EXPECT_EQ(text, c.expected);
    return;
  }
  EXPECT_TRUE(startsWith(text, c.expected)) << text;
  EXPECT_TRUE(endsWith(text, ")")) << text;
  EXPECT_NE(text.find("CN=qvusbd-client"), std::string::npos) << text;
  EXPECT_NE(text.find("CN=qvusbd-test-ca"), std::string::npos) << text;
  // The library describes a certificate over several lines, but the text goes into a single log
  // line, so no line break or tab may be left in it.
  EXPECT_EQ(text.find_first_of("\n\t\r"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TlsDescribe,
    ::testing::Values(DescribeCase{"NoCertificate", false, false, "(TCP SSL with no Client Certificate)"},
                      DescribeCase{"ReverseNoCertificate", true, false, "(Reverse TCP SSL with no Client Certificate)"},
                      DescribeCase{"Certificate", false, true, "(TCP SSL with Client Certificate:"},
                      DescribeCase{"ReverseCertificate", true, true, "(Reverse TCP SSL with Client Certificate:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTransport, DescriptionOfALargeCertificateIsCutToOneLogLine) {
  const Certificates& certs = certificates();
  const auto [server, client] = connect(certs.longCert, certs.longKey);
  ASSERT_TRUE(server);
  ASSERT_EQ(client, 0) << tlsErrorText(client);
  const std::string text = transport_->describe();
  EXPECT_TRUE(startsWith(text, "(TCP SSL with Client Certificate:cert. version")) << text;
  // An early name is present and, further down, the last one is not, which shows that the text was
  // cut at its end and not dropped as a whole.
  EXPECT_NE(text.find("host-3.example"), std::string::npos) << text;
  // Sixty names do not fit: cut, closed, and no longer than 1023 characters.
  EXPECT_EQ(text.find("host-59.example"), std::string::npos);
  // The lower bound makes sure that the space is used up to nearly the limit, not cut far too
  // early.
  EXPECT_GE(text.size(), 1000u);
  EXPECT_LE(text.size(), 1023u);
  EXPECT_TRUE(endsWith(text, ")"));
  EXPECT_EQ(text.find_first_of("\n\t\r"), std::string::npos);
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

struct ClientCertCase {
  const char* name;
  bool required;
  int client;  // 0 none, 1 signed by the CA, 2 self-signed, 3 signed by the CA and revoked
  bool accepted;
  bool crl = false;  // SSLCRLFile set to the CA's revocation list
};
void PrintTo(const ClientCertCase& c, std::ostream* os) { *os << c.name; }

class TlsClientCertificates : public TlsTransport, public ::testing::WithParamInterface<ClientCertCase> {};

TEST_P(TlsClientCertificates, RequiredOnlyWhenTheSettingSaysSo) {
  const ClientCertCase& c = GetParam();
  const Certificates& certs = certificates();
  // Replaces the settings from SetUp() before connect() loads the state, so each case gets its own
  // CA, revocation list and requirement.
  settings_.use(certs.server, certs.ca, c.crl ? std::optional<std::string>(certs.crl) : std::nullopt, c.required);
  const auto [server, client] = c.client == 1   ? connect(certs.clientCert, certs.clientKey)
                                : c.client == 2 ? connect(certs.selfCert, certs.selfKey)
                                : c.client == 3 ? connect(certs.revokedCert, certs.revokedKey)
                                                : connect();
  EXPECT_EQ(server, c.accepted);
  if (c.accepted) {
    EXPECT_TRUE(log_.lines().empty()) << log_.text();
    return;
  }
  // The client must notice the refusal too, and the server logs it exactly once. The code differs
  // from one cause to the next, so just the shape of the line is checked.
  EXPECT_NE(client, 0);
  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u) << log_.text();
  EXPECT_TRUE(startsWith(lines[0], "LOG_ERR Error -0x")) << lines[0];
  EXPECT_NE(lines[0].find(" during SSL handshake, "), std::string::npos) << lines[0];
}

// The same revoked certificate appears twice: refused with the list configured, accepted without
// it. The certificate signed by the CA is tried with the list as well, so a list that turned
// everyone away would fail.
INSTANTIATE_TEST_SUITE_P(
    Modes, TlsClientCertificates,
    ::testing::Values(ClientCertCase{"RequiredRefusesNone", true, 0, false},
                      ClientCertCase{"RequiredAcceptsSignedByTheCa", true, 1, true},
                      ClientCertCase{"RequiredRefusesUnknownSigner", true, 2, false},
                      ClientCertCase{"OptionalAcceptsNone", false, 0, true},
                      // Sent but not verifiable: optional lets the client in all the same.
                      ClientCertCase{"OptionalAcceptsUnknownSigner", false, 2, true},
                      ClientCertCase{"RequiredRefusesRevoked", true, 3, false, true},
                      ClientCertCase{"RequiredAcceptsOneTheListDoesNotName", true, 1, true, true},
                      // Without the list the revocation is unknown.
                      ClientCertCase{"RequiredAcceptsRevokedWithoutTheList", true, 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTransport, ClientCertificateWithoutConfiguredCaIsStillShown) {
  const Certificates& certs = certificates();
  // SetUp() configured no CA, so the server cannot verify the certificate. It still has to ask for
  // one, let the client in and name it in the description.
  const auto [server, client] = connect(certs.selfCert, certs.selfKey);
  ASSERT_TRUE(server);
  ASSERT_EQ(client, 0) << tlsErrorText(client);
  EXPECT_NE(transport_->describe().find("CN=qvusbd-self"), std::string::npos) << transport_->describe();
}

struct TlsEndCase {
  const char* name;
  void (*end)(TlsClient& client);
  ssize_t expected;
};
void PrintTo(const TlsEndCase& c, std::ostream* os) { *os << c.name; }

class TlsPeerEnd : public TlsTransport, public ::testing::WithParamInterface<TlsEndCase> {};

TEST_P(TlsPeerEnd, ReadReportsHowTheStreamEnded) {
  const auto [server, client] = connect();
  ASSERT_TRUE(server);
  ASSERT_EQ(client, 0);
  // The end happens before the server reads, so the read meets it straight away.
  GetParam().end(*client_);
  char buffer[16];
  EXPECT_EQ(transport_->read(buffer, sizeof(buffer)), GetParam().expected);
  // However the peer leaves, even with garbage, the transport reports it through the result alone
  // and logs nothing.
  EXPECT_TRUE(log_.lines().empty()) << log_.text();
}

// A TCP close counts as an ordinary end whether or not a close notification came first. A reset
// keeps its own error, and a protocol error turns into -EIO.
INSTANTIATE_TEST_SUITE_P(
    Ends, TlsPeerEnd,
    ::testing::Values(TlsEndCase{"CloseNotify", [](TlsClient& c) { c.closeNotify(); }, 0},
                      TlsEndCase{"CloseWithoutNotify", [](TlsClient& c) { c.close(); }, 0},
                      TlsEndCase{"Reset", [](TlsClient& c) { c.reset(); }, -ECONNRESET},
                      // Bytes that are no TLS record.
                      TlsEndCase{"Garbage",
                                 [](TlsClient& c) {
                                   // 'z' is 0x7a, which is no TLS record type. The bytes go
                                   // straight to the socket, past the session, so they arrive
                                   // unencrypted.
                                   const std::string junk(64, 'z');
                                   ::send(c.fd(), junk.data(), junk.size(), MSG_NOSIGNAL);
                                 },
                                 -EIO}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTransport, ShutdownSendsTheCloseNotificationWhenNoWriteIsBlocked) {
  const auto [server, client] = connect();
  ASSERT_TRUE(server);
  ASSERT_EQ(client, 0);
  transport_->shutdown();
  char buffer[4];
  // This particular code proves that the notification was sent: a bare close of the socket would
  // not produce it.
  EXPECT_EQ(client_->readSome(buffer, sizeof(buffer)), MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY);
}

// The transmit thread is stuck in a write to a client that reads nothing while the receive thread
// waits for data: shutdown must not wait for the write and must wake both.
TEST_F(TlsTransport, ShutdownWakesABlockedReadAndABlockedWrite) {
  const auto [server, client] = connect();
  ASSERT_TRUE(server);
  ASSERT_EQ(client, 0);
  std::atomic<bool> writing{false};
  auto reader = std::async(std::launch::async, [this] {
    char buffer[16];
    return transport_->read(buffer, sizeof(buffer));
  });
  auto writer = writeUntilBlocked(*transport_, writing);
  ASSERT_TRUE(eventually([&] { return writing.load(); }));
  // Gives the writer time to fill the socket buffers and get stuck, which the next two checks
  // confirm.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(reader.wait_for(0ms), std::future_status::timeout) << "the read did not block";
  ASSERT_EQ(writer.wait_for(0ms), std::future_status::timeout) << "the writes never blocked";

  const auto begin = Clock::now();
  transport_->shutdown();
  // The writer still holds up its write at this moment, so a shutdown that waited for it would not
  // return in time.
  EXPECT_LT(Clock::now() - begin, 1s);
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
  // Unlike in the plain transport's test, both an end of stream and an error are accepted for the
  // read.
  EXPECT_LE(reader.get(), 0);
  EXPECT_LT(writer.get(), 0);
}

// A client that keeps sending a byte now and then never lets a per-read timeout expire; the
// handshake as a whole still ends at its deadline.
TEST_F(TlsTransport, HandshakeEndsAtItsDeadlineHoweverSlowlyTheClientTalks) {
  // connect() is of no use here, because it runs a complete client handshake. The bare client
  // socket plays the slow peer instead.
  ASSERT_TRUE(state_.load());
  TcpPair pair = loopbackPair();
  transport_ = qv::makeTlsTransport(pair.server.release(), state_, false);
  const auto begin = Clock::now();
  auto server = std::async(std::launch::async, [this] { return transport_->handshake(); });
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // A handshake record header announcing 512 bytes, then the body a byte at a time.
    const unsigned char header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
    ::send(pair.client.fd, header, sizeof(header), MSG_NOSIGNAL);
    // At two bytes a second the announced 512 would take 256 seconds, so the record stays
    // incomplete throughout. The 14 second limit lies beyond the 13 second wait below and ends the
    // thread even if the handshake does not return.
    while (!done && Clock::now() - begin < 14s) {
      std::this_thread::sleep_for(500ms);
      if (::send(pair.client.fd, "\0", 1, MSG_NOSIGNAL) != 1) break;
    }
  });
  const bool ready = server.wait_for(13s) == std::future_status::ready;
  // Taken before join(), which can add up to another half second of the sender's sleep.
  const auto waited = Clock::now() - begin;
  done = true;
  // Joined before the ASSERT, which returns from the test when it fails and would otherwise
  // destroy a running std::thread.
  trickle.join();
  ASSERT_TRUE(ready) << "the handshake outlived its deadline";
  EXPECT_FALSE(server.get());
  // The lower bound shows that the deadline ended the handshake and not an early error; the wait
  // above sets the upper one at 13 seconds.
  EXPECT_GE(waited, 9s);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{format("LOG_ERR Error -0x%04x during SSL handshake, %s",
                                                          -MBEDTLS_ERR_NET_RECV_FAILED,
                                                          tlsErrorText(MBEDTLS_ERR_NET_RECV_FAILED).c_str())});
}

TEST_F(TlsTransport, ReadAndWriteBeforeTheHandshakeFail) {
  ASSERT_TRUE(state_.load());
  // The client's end stays open for the whole test, so the failures below come from the missing
  // handshake and not from a lost peer.
  TcpPair pair = loopbackPair();
  auto transport = qv::makeTlsTransport(pair.server.release(), state_, false);
  char buffer[4];
  EXPECT_LT(transport->read(buffer, sizeof(buffer)), 0);
  EXPECT_LT(transport->write("data", 4, false), 0);
  EXPECT_EQ(transport->describe(), "(TCP SSL with no Client Certificate)");
}

// --- listeners ----------------------------------------------------------------------------------

class ListenerTest : public ::testing::Test {
 protected:
  // Configuration, startup settings, handlers and the connection list are global, so each test
  // sets them up afresh. settings_ was constructed before this runs, so it also puts back the ping
  // timeout and IPv6 preference changed here.
  void SetUp() override {
    qv::config().clear();
    // Connections stay registered however quiet the test keeps them.
    qv::config().set("PingInterval", "100");
    qv::startupSettings().pingTimeout = 100;
    qv::startupSettings().preferIPv6 = false;
    qv::clearHandlers();
    qv::createConnectionList();
    ASSERT_TRUE(qv::startDeviceManager());
  }
  void TearDown() override {
    // The server's order: connections go before the services that made them (a TLS transport
    // uses its service's configuration to the end).
    if (service_) service_->stop();
    qv::removeAllConnections("server shutdown");
    // There is no service when a test was skipped or failed before startListener().
    if (service_) {
      service_->release();
      service_->deinit();
      service_.reset();
    }
    qv::stopDeviceManager();
    qv::config().clear();
  }

  // Creates and starts the listener; the port it reports, or 0 when start fails.
  int startListener(bool tls) {
    service_ = qv::createListenerService(tls);
    int port = 0;
    // service_ is kept when the start fails, so TearDown() still takes it down in order. With a
    // configured port of 0 the value returned is the one the system chose.
    if (!service_->init() || !service_->start(&port)) return 0;
    return port;
  }

  // The messages of every "... connected as connection ..." line so far.
  std::vector<std::string> connectedLines() const {
    // Reads the captured log anew on each call, so it can be polled with eventually() while the
    // server's threads are still adding lines.
    std::vector<std::string> out;
    for (const std::string& line : log_.lines())
      if (line.find(" connected as connection ") != std::string::npos) out.push_back(line);
    return out;
  }

  qvtest::LogCapture log_;
  TlsSettings settings_;
  std::unique_ptr<qv::NetworkService> service_;
};

struct StartCase {
  const char* name;
  bool tls;
  const char* address;  // NetworkInterface, or nullptr
  bool preferIPv6;
  const char* listening;  // expected "Listening on ..." line, %d for the port
  const char* client;     // where the test connects
  const char* peerText;   // how the server logs that client
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class ListenerStart : public ListenerTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ListenerStart, ListensWhereConfiguredAndRegistersClients) {
  const StartCase& c = GetParam();
  // The cases that need IPv6 are recognised by their own expected texts: the dual-stack listening
  // line or a client shown as ::1.
  if ((std::string(c.listening).find("IPv6") != std::string::npos || std::string(c.peerText) == "::1") &&
      !qvtest::ipv6Loopback())
    GTEST_SKIP() << "no IPv6 on this host";
  if (c.tls) {
    ASSERT_TRUE(certificates().ok);
    settings_.use(certificates().server);
  }
  const int port = freePort();
  qv::config().set(c.tls ? "SSLPort" : "TCPPort", std::to_string(port));
  if (c.address) qv::config().set("NetworkInterface", c.address);
  qv::startupSettings().preferIPv6 = c.preferIPv6;

  ASSERT_EQ(startListener(c.tls), port) << log_.text();
  // The port is bound and announced by init() and start() alone; clients are accepted after run(),
  // so no other line may be there yet.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{format(c.listening, port)});
  ASSERT_TRUE(service_->run());

  Fd fd = connectTo(c.client, port);
  ASSERT_GE(fd.fd, 0);
  std::unique_ptr<TlsClient> tls;
  if (c.tls) {
    tls = std::make_unique<TlsClient>(std::move(fd));
    ASSERT_EQ(tls->handshake(), 0);
  }
  // Registration happens on the server's side and may come a little after the client's connect or
  // handshake has returned.
  ASSERT_TRUE(eventually([&] { return connectedLines().size() == 1; })) << log_.text();
  const std::string line = connectedLines()[0];
  const std::string prefix = std::string("LOG_INFO ") + c.peerText + " connected as connection ";
  EXPECT_TRUE(startsWith(line, prefix)) << line;
  EXPECT_TRUE(endsWith(line, c.tls ? " (TCP SSL with no Client Certificate)" : " (Standard TCP)")) << line;
  EXPECT_EQ(qv::connectionIds().size(), 1u);

  // The accept loop looks at its stop flag at least once a second.
  const auto begin = Clock::now();
  service_->stop();
  // Up to one second for the flag to be noticed, plus room for a slow machine.
  EXPECT_LT(Clock::now() - begin, 2500ms);
}

// The space at the end of some expected lines belongs there: the server writes a space after the
// port and then the dual-stack note, which is empty for a single address.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ListenerStart,
    ::testing::Values(
        StartCase{"Address", false, "127.0.0.1", false, "LOG_INFO Listening on 127.0.0.1 at TCP port %d ",
                  "127.0.0.1", "127.0.0.1"},
        // -i only picks among the wildcard's candidates.
        StartCase{"AddressWithPreferIPv6", false, "127.0.0.1", true,
                  "LOG_INFO Listening on 127.0.0.1 at TCP port %d ", "127.0.0.1", "127.0.0.1"},
        StartCase{"IPv6Address", false, "::1", false, "LOG_INFO Listening on ::1 at TCP port %d ", "::1", "::1"},
        // IPv4 clients of a dual-stack socket arrive mapped and are shown in IPv4 form.
        StartCase{"DualStack", false, nullptr, true,
                  "LOG_INFO Listening on all network interfaces at TCP port %d (IPv6 dual-stack)", "127.0.0.1",
                  "127.0.0.1"},
        StartCase{"TlsAddress", true, "127.0.0.1", false, "LOG_INFO Listening on 127.0.0.1 at TCP SSL port %d ",
                  "127.0.0.1", "127.0.0.1"},
        // TLS takes the IPv6 candidate without -i.
        StartCase{"TlsPrefersIPv6", true, nullptr, false,
                  "LOG_INFO Listening on all network interfaces at TCP SSL port %d (IPv6 dual-stack)", "127.0.0.1",
                  "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an address and without -i the first candidate of the resolver wins.
TEST_F(ListenerTest, WildcardWithoutPreferenceTakesTheResolversFirstCandidate) {
  // Which family comes first depends on the host, so the test asks the resolver itself with a null
  // host and AI_PASSIVE, which yields the wildcard addresses, and expects the server to agree.
  const int port = freePort();
  qv::config().set("TCPPort", std::to_string(port));
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  ASSERT_EQ(getaddrinfo(nullptr, std::to_string(port).c_str(), &hints, &list), 0);
  const bool firstIsIPv6 = list->ai_family == AF_INET6;
  freeaddrinfo(list);

  ASSERT_EQ(startListener(false), port);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{format("LOG_INFO Listening on all network interfaces at TCP port %d %s",
                                                          port, firstIsIPv6 ? "(IPv6 dual-stack)" : "")});
}

TEST_F(ListenerTest, PortInUseFailsStartWithTheBindError) {
  // Holds the port as a listening socket until the test ends, so the server's bind to the same
  // address must fail. The port is chosen by the kernel and read back to configure the server with
  // it.
  Fd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage a = loopbackAddress("127.0.0.1", 0);
  socklen_t length = sizeof(sockaddr_in);
  ASSERT_EQ(bind(holder.fd, reinterpret_cast<sockaddr*>(&a), length), 0);
  ASSERT_EQ(listen(holder.fd, 1), 0);
  getsockname(holder.fd, reinterpret_cast<sockaddr*>(&a), &length);
  const int port = ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  qv::config().set("NetworkInterface", "127.0.0.1");
  qv::config().set("TCPPort", std::to_string(port));

  // 0 is how startListener() reports a failed start, and the bind error is the one line logged, at
  // info level.
  EXPECT_EQ(startListener(false), 0);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{format("LOG_INFO Error %d binding socket, %s", EADDRINUSE,
                                                          strerror(EADDRINUSE))});
}

class TlsListener : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    ASSERT_TRUE(certificates().ok) << "openssl could not make the certificates";
    settings_.use(certificates().server);
    qv::config().set("NetworkInterface", "127.0.0.1");
    // Port 0 lets the system choose, and port_ takes the number that the service reports.
    qv::config().set("SSLPort", "0");
    port_ = startListener(true);
    ASSERT_GT(port_, 0) << log_.text();
    ASSERT_TRUE(service_->run());
  }
  int port_ = 0;
};

// A client that connects and never starts its handshake holds only its own handshake thread:
// others are served meanwhile, and at the deadline only the silent one is dropped.
TEST_F(TlsListener, SilentClientDelaysNobodyAndIsDroppedAtTheDeadline) {
  // Taken before connecting, so the time measured below cannot come out shorter than the server's
  // own.
  const auto silentSince = Clock::now();
  Fd silent = connectTo("127.0.0.1", port_);
  ASSERT_GE(silent.fd, 0);
  // Lets the server take up the silent client first. If handshakes ran one after another, the
  // second client would then be stuck behind it.
  std::this_thread::sleep_for(200ms);

  TlsClient other(connectTo("127.0.0.1", port_));
  ASSERT_EQ(other.handshake(), 0);
  ASSERT_TRUE(eventually([&] { return connectedLines().size() == 1; }, 3000ms)) << log_.text();
  // Well before the silent client's deadline, which is at least 9 seconds away, so the second
  // client cannot have been let in merely because the first was dropped.
  EXPECT_LT(Clock::now() - silentSince, 5s);

  const std::string timeout = format("LOG_ERR Error -0x%04x during SSL handshake, %s", -MBEDTLS_ERR_NET_RECV_FAILED,
                                     tlsErrorText(MBEDTLS_ERR_NET_RECV_FAILED).c_str());
  ASSERT_TRUE(eventually([&] { return log_.count(timeout) == 1; }, 15s)) << log_.text();
  const auto waited = Clock::now() - silentSince;
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 13s);
  // The silent client's stream is closed; the other one's stays registered and open.
  char byte;
  // 0 is an orderly close by the server. If the stream were still open, the receive timeout would
  // make this -1.
  EXPECT_EQ(recv(silent.fd, &byte, 1, 0), 0);
  EXPECT_EQ(qv::connectionIds().size(), 1u);
  // An unreadable socket means that this client was neither closed nor sent anything when the
  // other one was dropped.
  EXPECT_FALSE(readableWithin(other.fd(), 100ms));
  EXPECT_EQ(connectedLines().size(), 1u);
}

// stop() must not wait out the deadline of a handshake in progress, nor leave its client behind.
TEST_F(TlsListener, StopEndsAHandshakeInProgressAtOnce) {
  Fd silent = connectTo("127.0.0.1", port_);
  ASSERT_GE(silent.fd, 0);
  // Time for the server to accept the client, so that stop() meets a handshake in progress.
  std::this_thread::sleep_for(300ms);

  const auto begin = Clock::now();
  service_->stop();
  // Far below the 9 seconds or more that the handshake would otherwise take to run out.
  EXPECT_LT(Clock::now() - begin, 3s);
  char byte;
  EXPECT_EQ(recv(silent.fd, &byte, 1, 0), 0);
  EXPECT_TRUE(connectedLines().empty()) << log_.text();
  // The abandoned handshake must not have ended up as a registered connection.
  EXPECT_TRUE(qv::connectionIds().empty());
}

TEST_F(TlsListener, ClientCertificateIsShownOnTheConnectedLine) {
  const Certificates& certs = certificates();
  TlsClient client(connectTo("127.0.0.1", port_), certs.clientCert, certs.clientKey);
  ASSERT_EQ(client.handshake(), 0);
  ASSERT_TRUE(eventually([&] { return connectedLines().size() == 1; })) << log_.text();
  const std::string line = connectedLines()[0];
  // The peer's address opens the line and the transport's description closes it, so one line ties
  // the connection to its certificate.
  EXPECT_TRUE(startsWith(line, "LOG_INFO 127.0.0.1 connected as connection ")) << line;
  EXPECT_NE(line.find(" (TCP SSL with Client Certificate:"), std::string::npos) << line;
  EXPECT_NE(line.find("CN=qvusbd-client"), std::string::npos) << line;
}

}  // namespace
