// soak: connection churn against a freshly built qvusbd, and what it leaves in the server.
//
//   soak [--seconds S] [--after S] [--server PATH] [--set KEY=VALUE]... [--samples FILE] [--keep]
//
// 24 churning clients, each bound to its own loopback source address (127.0.0.2 to 127.0.0.25, so
// that a per-address limit never bounds the load), each in a loop for S seconds (default 90):
// connect; a hello four times in five, waiting for the server information; 1 to 40 requests of
// random types with random payloads, a quarter of them compressible and sent LZ4-compressed; then
// half of the time a reset (SO_LINGER 0) at once, otherwise an echo whose answer marks that the
// server has read everything, and a plain close. A steady 25th client on 127.0.0.1 connects once,
// says hello and sends an echo every second for the whole run, answering the server's pings.
// Meanwhile the server's threads, resident set and open descriptors are sampled every 100 ms,
// through the churn and for --after seconds (default 30) after it.
//
// The requests are ones that change no setting and reach nothing off the machine; the ignore
// requests among them are refused by an OnDeviceIgnore script (exit 0) after the DeviceManager
// has taken them. --set adds config.ini lines (they win over these defaults; not the ports).
//
// It prints what the load did, the figures, and each goal met or missed. Exit status: 0 when the
// run went through (whatever the goals say), 1 when it failed (the server did not start or ended
// during the run, the steady client could not connect), 2 usage.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "net/framing.hpp"
#include "net/message.hpp"
#include "soak_daemon.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qv::MessageType;

constexpr int kChurners = 24;
constexpr int kAnswerMs = 3000;        // a hello or echo of a churning client
constexpr int kSteadyAnswerMs = 3000;  // an echo of the steady client
constexpr auto kSamplePeriod = 100ms;
constexpr auto kBaselineWait = 2s;
// Hard bounds on the load, whatever the options say.
constexpr int kMaxSeconds = 3600;
constexpr long kMaxConnectionsPerClient = 2000000;
constexpr long kDefaultMaxConnections = 64;
constexpr double kMiB = 1024.0;  // /proc counts KiB

const char kUsage[] =
    "usage: soak [--seconds S] [--after S] [--server PATH] [--set KEY=VALUE]... [--samples FILE] [--keep]\n";

// Requests that touch no setting and send nothing off the machine, and two types without a handler.
constexpr std::uint8_t kChurnTypes[] = {
    qv::wire(MessageType::Echo),          qv::wire(MessageType::DeviceListRequest),
    qv::wire(MessageType::BareAck),       qv::wire(MessageType::Liveness),
    qv::wire(MessageType::FixedAnswerRequest), qv::wire(MessageType::IgnoreDevice),
    qv::wire(MessageType::DevicePassword), qv::wire(MessageType::NoOperation),
    qv::wire(MessageType::IgnoredListRequest), qv::wire(MessageType::TimeBound),
    qv::wire(MessageType::TimeIdle),      qv::wire(MessageType::CapableClientsRequest),
    3,                                    200,
};

// config.ini lines every run gets unless --set gives the key first.
const char* const kDefaultSettings[] = {"OnDeviceIgnore=exit 0"};

struct Options {
  int seconds = 90;
  int after = 30;
  std::string server = QVUSBD_BINARY;
  std::vector<std::string> settings;
  std::string samplesPath;
  bool keep = false;
};

struct Counters {
  std::atomic<long> connections{0};     // connect() succeeded
  std::atomic<long> connectFailed{0};   // refused, failed or not done within the answer time
  std::atomic<long> closedByServer{0};  // end of stream or reset seen before the client closed
  std::atomic<long> unanswered{0};      // a hello or final echo with no answer in time
  std::atomic<long> requests{0};        // requests sent, hellos and final echoes left out
  std::atomic<long> compressed{0};
  std::atomic<long> resets{0};
};

struct Sample {
  double t = 0;  // seconds from the start of the churn
  soak::Usage usage;
};

struct Echo {
  double seconds = 0;  // round trip; a failed echo counts with the time it was given
  bool ok = false;
};

sockaddr_in loopback(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A TCP connection from `source` to the server, or -1. connect() is bounded by `timeoutMs`.
int connectFrom(const sockaddr_in& source, const sockaddr_in& server, int timeoutMs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // The port is picked at connect(), by the whole 4-tuple: no early run out of ports per address.
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0;
  if (ok && connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ok = errno == EINPROGRESS;
    pollfd p{fd, POLLOUT, 0};
    int soError = 0;
    socklen_t len = sizeof soError;
    ok = ok && poll(&p, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 &&
         soError == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has already closed or reset the connection (checked without waiting).
bool peerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// One churning connection's life.
void churnOnce(const sockaddr_in& source, const sockaddr_in& server, int client, std::mt19937& rng, Counters& n) {
  const int fd = connectFrom(source, server, kAnswerMs);
  if (fd < 0) {
    ++n.connectFailed;
    std::this_thread::sleep_for(50ms);  // no busy loop against a listener that is not there
    return;
  }
  ++n.connections;
  std::string error;
  std::unique_ptr<qvusb::Connection> c = qvusb::Connection::adopt(fd, nullptr, &error, kAnswerMs);
  if (!c) return;  // adopt closed it

  bool gone = false;
  if (rng() % 5 != 0) {
    qvusb::Hello hello;
    hello.clientName = "churn" + std::to_string(client);
    hello.clientHost = "soak";
    if (!c->hello(hello, kAnswerMs)) {
      if (c->closed()) gone = true;
      else ++n.unanswered;
    }
  }
  const int requests = 1 + int(rng() % 40);
  std::vector<std::uint8_t> payload, frame;
  qv::GrowBuffer lz4;
  for (int i = 0; i < requests && !gone; ++i) {
    const std::uint8_t type = kChurnTypes[rng() % std::size(kChurnTypes)];
    const bool compress = rng() % 4 == 0;
    if (compress) {
      // A short random pattern repeated, with a few stray bytes: LZ4 shrinks it well.
      payload.resize(200 + rng() % 1800);
      std::uint8_t pattern[8];
      for (std::uint8_t& b : pattern) b = std::uint8_t(rng());
      for (std::size_t b = 0; b < payload.size(); ++b)
        payload[b] = rng() % 32 ? pattern[b % sizeof pattern] : std::uint8_t(rng());
    } else {
      payload.resize(rng() % 161);
      for (std::uint8_t& b : payload) b = std::uint8_t(rng());
    }
    qv::MessagePtr m = qvusb::makeRequest(MessageType(type), payload.data(), payload.size());
    m->setAddress(rng() % 4 ? std::uint32_t(rng() % 40) : std::uint32_t(rng()));
    // Framed here rather than by send(), to know that the block went out compressed.
    const std::uint32_t block = compress ? qv::compressMessage(m->data(), std::uint32_t(m->size()), lz4) : 0;
    bool sent;
    if (block) {
      frame.resize(qv::kPrefixLength + block);
      qv::encodePrefix(frame.data(), {block, std::uint32_t(m->size())});
      std::memcpy(frame.data() + qv::kPrefixLength, lz4.data(), block);
      sent = c->sendRaw(frame.data(), frame.size());
    } else {
      sent = c->send(*m, qvusb::Compression::Never);
    }
    if (!sent) {
      gone = true;
      break;
    }
    ++n.requests;
    n.compressed += block != 0;
  }
  if (!gone) {
    if (rng() % 2) {
      gone = peerGone(fd);
      const linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ++n.resets;
    } else if (!c->echo(kAnswerMs)) {
      // The server answers a connection's messages in order: once the echo is answered, every
      // reply is in, and the close goes out as a plain FIN.
      if (c->closed()) gone = true;
      else ++n.unanswered;
    }
  }
  n.closedByServer += gone;
}

// The steady client: an echo a second from 127.0.0.1 until `stop`, reconnecting when its
// connection is lost. Every echo is recorded; a failed connect records a failed echo.
void steadyLoop(const sockaddr_in& server, const std::atomic<bool>& stop, std::vector<Echo>& echoes,
                std::mutex& lock, std::unique_ptr<qvusb::Connection> c) {
  const sockaddr_in source = loopback("127.0.0.1", 0);
  auto next = Clock::now();
  while (!stop) {
    next += 1s;
    const auto t0 = Clock::now();
    bool ok = false;
    if (!c || c->closed()) {
      c.reset();
      const int fd = connectFrom(source, server, kSteadyAnswerMs);
      std::string error;
      if (fd >= 0) c = qvusb::Connection::adopt(fd, nullptr, &error, kSteadyAnswerMs);
      qvusb::Hello hello;
      hello.clientName = "steady";
      if (c && c->hello(hello, kSteadyAnswerMs)) c->setAutoLiveness(true);
      else c.reset();
    }
    if (c) ok = c->echo(kSteadyAnswerMs);
    const double rtt = std::chrono::duration<double>(Clock::now() - t0).count();
    {
      std::lock_guard<std::mutex> guard(lock);
      echoes.push_back({rtt, ok});
    }
    while (!stop && Clock::now() < next) std::this_thread::sleep_for(20ms);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::size_t(std::ceil(p * double(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

std::string mib(std::size_t kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", double(kib) / kMiB);
  return text;
}

std::string millis(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  return text;
}

void goal(const std::string& what, bool met, const std::string& measured) {
  std::printf("  %-48s %-6s (%s)\n", what.c_str(), met ? "met" : "MISSED", measured.c_str());
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--keep") o.keep = true;
    else if (a == "--seconds" && hasValue) o.seconds = std::atoi(argv[++i]);
    else if (a == "--after" && hasValue) o.after = std::atoi(argv[++i]);
    else if (a == "--server" && hasValue) o.server = argv[++i];
    else if (a == "--samples" && hasValue) o.samplesPath = argv[++i];
    else if (a == "--set" && hasValue && std::strchr(argv[i + 1], '=') && !std::strchr(argv[i + 1], '\n'))
      o.settings.push_back(argv[++i]);
    else return false;
  }
  return o.seconds >= 1 && o.seconds <= kMaxSeconds && o.after >= 0 && o.after <= kMaxSeconds;
}

std::vector<std::string> settingsFor(const Options& o) {
  std::vector<std::string> all = o.settings;
  for (const char* d : kDefaultSettings) {
    const std::string key(d, std::strchr(d, '=') + 1);
    const bool given = std::any_of(o.settings.begin(), o.settings.end(), [&](const std::string& s) {
      return s.size() >= key.size() && strncasecmp(s.c_str(), key.c_str(), key.size()) == 0;
    });
    if (!given) all.push_back(d);
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  soak::Daemon daemon;
  std::string error;
  const std::vector<std::string> settings = settingsFor(o);
  if (!daemon.prepare(o.server, settings, &error) || !daemon.start(&error)) {
    std::fprintf(stderr, "soak: %s\n", error.c_str());
    daemon.keep();
    std::fprintf(stderr, "soak: the server's directory is kept: %s\n", daemon.dir().c_str());
    return 1;
  }
  const long maxConnections = daemon.setting("MaxConnections", kDefaultMaxConnections);
  const sockaddr_in server = loopback("127.0.0.1", daemon.tcpPort());
  const pid_t pid = daemon.pid();

  // Whatever happens below, the run ends: past this point the server is killed and we leave.
  const auto hardEnd = Clock::now() + std::chrono::seconds(o.seconds + o.after + 120);
  std::thread([hardEnd, pid] {
    while (Clock::now() < hardEnd) std::this_thread::sleep_for(500ms);
    std::fprintf(stderr, "soak: the run did not end in time; stopping\n");
    kill(pid, SIGKILL);
    _exit(1);
  }).detach();

  std::printf("soak: %d s of churn by %d clients (127.0.0.2 to 127.0.0.%d), a steady client on 127.0.0.1,"
              " then %d s after; server %s\n", o.seconds, kChurners, kChurners + 1, o.after, o.server.c_str());
  std::printf("settings:");
  for (const std::string& s : settings) std::printf(" %s;", s.c_str());
  if (const char* arenas = std::getenv("MALLOC_ARENA_MAX")) std::printf(" MALLOC_ARENA_MAX=%s;", arenas);
  std::printf(" MaxConnections taken as %ld\n", maxConnections);
  std::fflush(stdout);

  // The steady client is connected before the baseline, so its own threads count in it.
  std::unique_ptr<qvusb::Connection> steady;
  {
    const int fd = connectFrom(loopback("127.0.0.1", 0), server, kSteadyAnswerMs);
    if (fd >= 0) steady = qvusb::Connection::adopt(fd, nullptr, &error, kSteadyAnswerMs);
    qvusb::Hello hello;
    hello.clientName = "steady";
    if (!steady || !steady->hello(hello, kSteadyAnswerMs)) {
      std::fprintf(stderr, "soak: the steady client cannot connect to the server\n");
      daemon.keep();
      return 1;
    }
    steady->setAutoLiveness(true);
  }

  std::mutex lock;
  std::vector<Sample> samples;
  std::vector<Echo> echoes;
  std::atomic<bool> stopSampling{false}, stopSteady{false}, stopChurn{false};
  std::atomic<bool> serverGone{false};
  const auto t0 = Clock::now() + kBaselineWait;  // the churn's start
  std::thread sampler([&] {
    for (auto next = Clock::now(); !stopSampling; next += kSamplePeriod) {
      Sample s;
      s.usage = soak::usageOf(pid);
      s.t = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!s.usage.valid) serverGone = true;
      else {
        std::lock_guard<std::mutex> guard(lock);
        samples.push_back(s);
      }
      std::this_thread::sleep_until(next + kSamplePeriod);
    }
  });
  std::thread steadyThread(steadyLoop, std::cref(server), std::cref(stopSteady), std::ref(echoes), std::ref(lock),
                           std::move(steady));

  std::this_thread::sleep_until(t0);
  soak::Usage baseline;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!samples.empty()) baseline = samples.back().usage;
  }
  Counters n;
  std::vector<std::thread> churners;
  for (int i = 0; i < kChurners; ++i) {
    churners.emplace_back([&, i] {
      const std::string address = "127.0.0." + std::to_string(2 + i);
      const sockaddr_in source = loopback(address.c_str(), 0);
      std::mt19937 rng(0x50A4u + unsigned(i));
      for (long k = 0; k < kMaxConnectionsPerClient && !stopChurn; ++k) churnOnce(source, server, i, rng, n);
    });
  }

  auto watch = [&](Clock::time_point until) {
    while (Clock::now() < until && !serverGone && daemon.running()) std::this_thread::sleep_for(100ms);
  };
  watch(t0 + std::chrono::seconds(o.seconds));
  stopChurn = true;
  for (std::thread& t : churners) t.join();
  const auto churnEnd = Clock::now();
  const double churnEndT = std::chrono::duration<double>(churnEnd - t0).count();
  watch(churnEnd + std::chrono::seconds(o.after));
  stopSteady = true;
  steadyThread.join();
  stopSampling = true;
  sampler.join();

  if (serverGone || !daemon.running()) {
    std::fprintf(stderr, "soak: the server ended during the run; its directory is kept: %s\n", daemon.dir().c_str());
    daemon.keep();
    return 1;
  }
  const bool cleanStop = daemon.stop();
  if (o.keep) daemon.keep();

  // --- Figures -----------------------------------------------------------------------------------
  soak::Usage peak, last;
  double threadsBackAt = -1, descriptorsBackAt = -1;
  for (const Sample& s : samples) {
    peak.threads = std::max(peak.threads, s.usage.threads);
    peak.rssKiB = std::max({peak.rssKiB, s.usage.rssKiB, s.usage.peakRssKiB});
    peak.descriptors = std::max(peak.descriptors, s.usage.descriptors);
    if (s.t >= churnEndT) {
      if (threadsBackAt < 0 && s.usage.threads <= baseline.threads) threadsBackAt = s.t - churnEndT;
      if (descriptorsBackAt < 0 && s.usage.descriptors <= baseline.descriptors) descriptorsBackAt = s.t - churnEndT;
    }
  }
  if (!samples.empty()) last = samples.back().usage;
  std::vector<double> rtts;
  long failed = 0;
  for (const Echo& e : echoes) {
    rtts.push_back(e.seconds);
    failed += !e.ok;
  }
  const double p50 = percentile(rtts, 0.5), p99 = percentile(rtts, 0.99);
  const double maxRtt = rtts.empty() ? NAN : *std::max_element(rtts.begin(), rtts.end());

  auto backAt = [](double t) {
    char text[48];
    if (t < 0) return std::string("not back within the wait");
    std::snprintf(text, sizeof text, "back %.1f s after the churn", t);
    return std::string(text);
  };
  std::printf("\nconnections     %ld made (%ld closed at once by the server), %ld connects failed\n",
              n.connections.load(), n.closedByServer.load(), n.connectFailed.load());
  std::printf("requests        %ld (%ld LZ4-compressed), %ld resets, %ld hellos/echoes unanswered in %d ms\n",
              n.requests.load(), n.compressed.load(), n.resets.load(), n.unanswered.load(), kAnswerMs);
  std::printf("threads         %zu baseline, %zu peak, %zu %d s after (%s)\n", baseline.threads, peak.threads,
              last.threads, o.after, backAt(threadsBackAt).c_str());
  std::printf("RSS             %s baseline, %s peak, %s %d s after\n", mib(baseline.rssKiB).c_str(),
              mib(peak.rssKiB).c_str(), mib(last.rssKiB).c_str(), o.after);
  std::printf("descriptors     %zu before, %zu peak, %zu %d s after (%s)\n", baseline.descriptors,
              peak.descriptors, last.descriptors, o.after, backAt(descriptorsBackAt).c_str());
  std::printf("steady client   %zu echoes, p50 %s, p99 %s, max %s, %ld failed\n", echoes.size(),
              millis(p50).c_str(), millis(p99).c_str(), millis(maxRtt).c_str(), failed);
  std::printf("server          stopped %s\n", cleanStop ? "cleanly (exit code 0)" : "NOT cleanly");

  const long threadBound = 5 * maxConnections + 64;
  std::printf("\ngoals (MaxConnections %ld)\n", maxConnections);
  goal("peak threads <= 5 x " + std::to_string(maxConnections) + " + 64 = " + std::to_string(threadBound),
       long(peak.threads) <= threadBound, std::to_string(peak.threads));
  goal("peak RSS <= 64 MiB", peak.rssKiB <= 64 * 1024, mib(peak.rssKiB));
  goal("RSS " + std::to_string(o.after) + " s after <= baseline + 8 MiB = " + mib(baseline.rssKiB + 8 * 1024),
       last.rssKiB <= baseline.rssKiB + 8 * 1024, mib(last.rssKiB));
  goal("threads back at baseline (" + std::to_string(baseline.threads) + ")", last.threads <= baseline.threads,
       std::to_string(last.threads));
  goal("descriptors back at baseline (" + std::to_string(baseline.descriptors) + ")",
       last.descriptors <= baseline.descriptors, std::to_string(last.descriptors));
  goal("steady client p99 < 500 ms", p99 < 0.5, millis(p99) + ", " + std::to_string(failed) + " failed");

  if (!o.samplesPath.empty()) {
    if (FILE* f = std::fopen(o.samplesPath.c_str(), "w")) {
      std::fprintf(f, "seconds,threads,rss_kib,descriptors\n");
      for (const Sample& s : samples)
        std::fprintf(f, "%.2f,%zu,%zu,%zu\n", s.t, s.usage.threads, s.usage.rssKiB, s.usage.descriptors);
      std::fclose(f);
    }
  }
  if (o.keep) std::printf("\nserver directory kept: %s\n", daemon.dir().c_str());
  return 0;
}
