#pragma once
// Facts about this host's loopback that tests adapt to.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

// Whether this host can use IPv6 on loopback (some CI containers cannot); tests of dual-stack
// listeners need it.
inline bool ipv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

}  // namespace qvtest
