#pragma once
// Runs a client session over a relay packet link. The packet link keeps the packets its peer
// wrote, and a read must line up with them; a client session wants a byte stream it can poll.
// The bridge gives the session one end of a socket pair and moves bytes between the other end
// and the link on two threads, cutting the byte stream into the units the server reads one at a
// time: a frame prefix and a frame body (plain sessions), or a TLS record (TLS sessions, whose
// records the server's TLS library reads header first, then the rest).
//
// The session sees the end of the stream when the link ends; closing the session's end ends the
// link. Each byte is copied twice on the way (socket pair and packet).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace qv {
class PacketLink;
}

namespace qvusb {

enum class LinkFraming { Frames, TlsRecords };

// Bytes of a unit's head that tell its length: 8 (frame prefix) or 5 (TLS record header).
std::size_t unitHeadLength(LinkFraming framing);

// The units at the start of a byte stream, in order. For Frames a prefix is a unit of 8 bytes and
// is followed by its body as a unit of its own; for TLS records a unit is a whole record.
class UnitSplitter {
 public:
  explicit UnitSplitter(LinkFraming framing) : framing_(framing) {}
  // Length of the next unit given the bytes that start it (at least unitHeadLength bytes, or
  // fewer, then 0 is "not yet known"); -1 when those bytes cannot start a unit (a frame over the
  // size limit, a record over the TLS limit): the stream is broken.
  long nextLength(const std::uint8_t* bytes, std::size_t available) const;
  // Tells the splitter that the unit of `length` bytes starting with `bytes` was taken.
  void took(const std::uint8_t* bytes, std::size_t length);

 private:
  LinkFraming framing_;
  std::size_t bodyLength_ = 0;  // Frames: the body owed after the prefix just taken; 0 for none
  bool bodyNext_ = false;
};

class LinkBridge {
 public:
  // Takes the link over. *sessionFd receives the session's end of the socket pair (the caller
  // owns it). Null when the socket pair cannot be made, with the link shut down.
  static std::unique_ptr<LinkBridge> start(std::unique_ptr<qv::PacketLink> link, LinkFraming framing,
                                           int* sessionFd, std::string* error);
  // Ends the link and joins both threads.
  ~LinkBridge();
  LinkBridge(const LinkBridge&) = delete;
  LinkBridge& operator=(const LinkBridge&) = delete;

 private:
  LinkBridge(std::unique_ptr<qv::PacketLink> link, LinkFraming framing, int fd);
  void towardsSession();
  void towardsLink();

  std::unique_ptr<qv::PacketLink> link_;
  LinkFraming framing_;
  int fd_;  // the bridge's end of the socket pair
  std::thread down_, up_;
};

}  // namespace qvusb
