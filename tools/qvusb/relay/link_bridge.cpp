#include "link_bridge.hpp"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "net/framing.hpp"
#include "net/message.hpp"
#include "relay/packet_link.hpp"

namespace qvusb {
namespace {

constexpr std::size_t kTlsHeadLength = 5;
// The largest TLS record body: 2^14 bytes of plaintext plus what a cipher may add.
constexpr std::size_t kTlsMaxRecordBody = 16384 + 2048;

bool sendAll(int fd, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= std::size_t(n);
  }
  return true;
}

}  // namespace

std::size_t unitHeadLength(LinkFraming framing) {
  return framing == LinkFraming::Frames ? qv::kPrefixLength : kTlsHeadLength;
}

long UnitSplitter::nextLength(const std::uint8_t* bytes, std::size_t available) const {
  if (bodyNext_) return long(bodyLength_);
  const std::size_t head = unitHeadLength(framing_);
  if (available < head) return 0;
  if (framing_ == LinkFraming::TlsRecords) {
    const std::size_t body = std::size_t(bytes[3]) << 8 | bytes[4];
    return body > kTlsMaxRecordBody ? -1 : long(head + body);
  }
  const qv::FramePrefix prefix = qv::decodePrefix(bytes);
  if (qv::prefixTooBig(prefix) || prefix.messageLength < qv::kHeaderLength) return -1;
  return long(head);
}

void UnitSplitter::took(const std::uint8_t* bytes, std::size_t length) {
  if (framing_ == LinkFraming::TlsRecords) return;
  if (bodyNext_) {
    bodyNext_ = false;
    return;
  }
  (void)length;
  const qv::FramePrefix prefix = qv::decodePrefix(bytes);
  bodyLength_ = prefix.compressedLength ? prefix.compressedLength : prefix.messageLength;
  bodyNext_ = true;
}

LinkBridge::LinkBridge(std::unique_ptr<qv::PacketLink> link, LinkFraming framing, int fd)
    : link_(std::move(link)), framing_(framing), fd_(fd) {}

std::unique_ptr<LinkBridge> LinkBridge::start(std::unique_ptr<qv::PacketLink> link, LinkFraming framing,
                                              int* sessionFd, std::string* error) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    if (error) *error = std::string("cannot make a socket pair: ") + std::strerror(errno);
    link->shutdown();
    return nullptr;
  }
  std::unique_ptr<LinkBridge> bridge(new LinkBridge(std::move(link), framing, pair[1]));
  *sessionFd = pair[0];
  bridge->down_ = std::thread([b = bridge.get()] { b->towardsSession(); });
  bridge->up_ = std::thread([b = bridge.get()] { b->towardsLink(); });
  return bridge;
}

LinkBridge::~LinkBridge() {
  ::shutdown(fd_, SHUT_RDWR);  // wakes the thread reading the session
  link_->shutdown();           // wakes the thread reading the link
  if (down_.joinable()) down_.join();
  if (up_.joinable()) up_.join();
  close(fd_);
}

// Reads unit by unit from the link, so that every read lines up with what the server wrote.
void LinkBridge::towardsSession() {
  pthread_setname_np(pthread_self(), "RelayDown");
  UnitSplitter splitter(framing_);
  const std::size_t head = unitHeadLength(framing_);
  std::vector<std::uint8_t> unit;
  for (;;) {
    long length = splitter.nextLength(nullptr, 0);
    std::size_t have = 0;
    if (length == 0) {
      unit.resize(head);
      if (link_->read(unit.data(), head) != ssize_t(head)) break;
      length = splitter.nextLength(unit.data(), head);
      have = head;
      if (length <= 0) break;
    }
    unit.resize(std::size_t(length));
    const std::size_t rest = std::size_t(length) - have;
    if (rest > 0 && link_->read(unit.data() + have, rest) != ssize_t(rest)) break;
    if (!sendAll(fd_, unit.data(), unit.size())) break;
    splitter.took(unit.data(), unit.size());
  }
  ::shutdown(fd_, SHUT_WR);  // the session sees the end of the stream
}

// Collects the session's bytes until a unit is whole, and sends each unit as one packet.
void LinkBridge::towardsLink() {
  pthread_setname_np(pthread_self(), "RelayUp");
  UnitSplitter splitter(framing_);
  std::vector<std::uint8_t> pending;
  std::size_t start = 0;
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.insert(pending.end(), chunk, chunk + n);
    bool broken = false;
    for (;;) {
      const std::size_t available = pending.size() - start;
      const long length = splitter.nextLength(pending.data() + start, available);
      if (length < 0) {
        broken = true;
        break;
      }
      if (length == 0 || available < std::size_t(length)) break;
      if (link_->write(pending.data() + start, std::size_t(length)) != length) {
        broken = true;
        break;
      }
      splitter.took(pending.data() + start, std::size_t(length));
      start += std::size_t(length);
    }
    if (broken) break;
    if (start == pending.size()) {
      pending.clear();
      start = 0;
    } else if (start > pending.size() / 2) {
      pending.erase(pending.begin(), pending.begin() + long(start));
      start = 0;
    }
  }
  link_->shutdown();  // the session is gone or the link broke: either way the link ends
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace qvusb
