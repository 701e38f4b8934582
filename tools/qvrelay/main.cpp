// qvrelay: a relay server for qvusbd servers behind routers. It introduces a client to a server
// that registered with it, so that the two can open a UDP path to each other; it never carries the
// client protocol itself. One thread, one UDP socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "relay_table.hpp"

namespace {

const char kUsage[] =
    "usage: qvrelay --listen ADDR:PORT [--expiry S] [--rate N]\n"
    "       qvrelay --help | --version\n"
    "\n"
    "  --listen ADDR:PORT  IPv4 address and UDP port to serve on (port 0 picks a free one)\n"
    "  --expiry S          forget a server or client not heard from for S seconds (default 30)\n"
    "  --rate N            key exchanges one source address may start per minute (default 60);\n"
    "                      every PIN guess needs one\n";

std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

void logLine(const std::string& text) {
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm local;
  localtime_r(&t, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::printf("%s %s\n", stamp, text.c_str());
  std::fflush(stdout);
}

std::optional<long> number(const char* text, long low, long high) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text, &end, 10);
  if (errno || *end || n < low || n > high) return std::nullopt;
  return n;
}

bool parseListen(const std::string& text, sockaddr_in* out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  auto port = number(text.c_str() + colon + 1, 0, 65535);
  std::string host = text.substr(0, colon);
  if (!port || inet_pton(AF_INET, host.c_str(), &out->sin_addr) != 1) return false;
  out->sin_family = AF_INET;
  out->sin_port = htons(std::uint16_t(*port));
  return true;
}

int usage(const char* problem) {
  std::fprintf(stderr, "qvrelay: %s\n%s", problem, kUsage);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in listen{};
  bool haveListen = false;
  qvrelay::Limits limits;
  // Every option takes a value: the loop steps over option and value together.
  for (int i = 1; i < argc; i += 2) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("qvrelay %s\n", QV_VERSION);
      return 0;
    } else if (arg == "--listen") {
      if (!value || !parseListen(value, &listen)) return usage("--listen takes an IPv4 ADDR:PORT");
      haveListen = true;
    } else if (arg == "--expiry") {
      auto n = number(value, 1, 86400);
      if (!n) return usage("--expiry takes seconds from 1 to 86400");
      limits.expiry = std::chrono::seconds(*n);
    } else if (arg == "--rate") {
      auto n = number(value, 1, 100000);
      if (!n) return usage("--rate takes a number from 1 to 100000");
      limits.exchangesPerMinute = int(*n);
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }
  if (!haveListen) return usage("--listen is required");

  qv::SeededRandom random;
  if (random.seed("qvrelay") != 0) {
    std::fprintf(stderr, "qvrelay: cannot seed the random generator\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof listen;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&listen), &length) != 0) {
    std::fprintf(stderr, "qvrelay: cannot listen: %s\n", std::strerror(errno));
    return 2;
  }
  struct sigaction action{};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  qvrelay::RelayTable table(limits, random, logLine);
  logLine("listening on " + qvrelay::endpointText({ntohl(listen.sin_addr.s_addr), ntohs(listen.sin_port)}));
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 500);
    const auto now = qvrelay::Clock::now();
    table.expire(now);
    if (ready <= 0) continue;
    std::uint8_t buffer[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 || from.sin_family != AF_INET) continue;
    const qvrelay::Endpoint source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    for (const auto& out : table.handle(source, buffer, std::size_t(n), now)) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(out.to.address);
      to.sin_port = htons(out.to.port);
      if (sendto(fd, out.bytes.data(), out.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        logLine("cannot send to " + qvrelay::endpointText(out.to) + ": " + std::strerror(errno));
    }
  }
  logLine("stopped");
  close(fd);
  return 0;
}
