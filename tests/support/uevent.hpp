#pragma once
// Forged uevents for the hotplug tests, and a second subscriber that shows they were delivered.
// Meant for a network namespace of the test's own: uevent multicasts stay inside it.

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qvtest {

// Multicasts `bytes` on the uevent family to `group`, optionally claiming credentials of `uid`
// (allowed to root).
inline void sendUevent(std::uint32_t group, const std::string& bytes, std::optional<uid_t> uid = std::nullopt) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(fd, 0) << strerror(errno);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0) << strerror(errno);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = group;
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  if (uid) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred creds{getpid(), *uid, *uid};
    std::memcpy(CMSG_DATA(c), &creds, sizeof creds);
  }
  EXPECT_EQ(sendmsg(fd, &m, 0), static_cast<ssize_t>(bytes.size())) << strerror(errno);
  close(fd);
}

// A listener on both uevent groups: counts what arrived, proof that a message was delivered to
// subscribers at all.
class Witness {
 public:
  Witness() {
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    self.nl_groups = 1 | 2;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self), 0) << strerror(errno);
  }
  ~Witness() { close(fd_); }
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;

  int received() {
    int n = 0;
    char buffer[1024];
    while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
};

}  // namespace qvtest
