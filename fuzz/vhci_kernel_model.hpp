#pragma once
// The kernel's side of a vhci socket, for the fuzz targets of the attach bridge: it follows the
// commands written to the bridge and checks every answer the bridge gives back against the rules
// vhci enforces by dropping the connection (and those that would hang a process):
//   - a RET_SUBMIT only for a seqnum submitted, not yet answered and not cancelled;
//   - IN data exactly actual_length, no more than the URB's buffer, number_of_packets echoed and
//     the packets' actual lengths adding up to actual_length;
//   - every CMD_UNLINK answered once; -ECONNRESET only while its target had no RET_SUBMIT, and
//     none after it.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "vhci_bridge.hpp"

namespace fuzzmodel {

using Bytes = std::vector<uint8_t>;

#define CHECK(cond)                                                                     \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      __builtin_fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);     \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Submit {
  bool in = false;
  uint32_t length = 0, packets = 0;
  bool answered = false, cancelled = false;
};

struct Model {
  Bytes stream;
  std::size_t at = 0;
  std::map<uint32_t, Submit> submits;
  std::map<uint32_t, uint32_t> unlinks;  // unlink seqnum -> target
  std::set<uint32_t> unlinksAnswered;
  bool ambiguous = false;  // an unlink seqnum came twice (the kernel never does): unlinks go unchecked

  // Follows the complete commands the kernel has sent so far.
  void follow(const uint8_t* bytes, std::size_t n) {
    stream.insert(stream.end(), bytes, bytes + n);
    while (stream.size() - at >= qvusb::kVhciHeaderLength) {
      const uint8_t* h = &stream[at];
      const uint32_t command = be32(h), seqnum = be32(h + 4), direction = be32(h + 12);
      const uint32_t length = be32(h + 24), packets = be32(h + 32);
      std::size_t body = 0;
      if (command == qvusb::kVhciCmdSubmit) body = (direction == 0 ? length : 0) + std::size_t(packets) * 16;
      if (stream.size() - at < qvusb::kVhciHeaderLength + body) return;
      if (command == qvusb::kVhciCmdSubmit) submits[seqnum] = Submit{direction == 1, length, packets};
      if (command == qvusb::kVhciCmdUnlink && !unlinks.emplace(seqnum, be32(h + 20)).second) ambiguous = true;
      at += qvusb::kVhciHeaderLength + body;
    }
  }

  // Checks the bridge's answers against what the kernel is waiting for.
  // Checks the bridge's answers; `onData(seqnum, bytes)` sees the IN data of each RET_SUBMIT.
  template <typename OnData>
  void check(std::deque<qvusb::KernelOutput> out, OnData onData) {
    for (auto& o : out) {
      Bytes b = o.head;
      b.insert(b.end(), o.data.begin(), o.data.end());
      b.insert(b.end(), o.tail.begin(), o.tail.end());
      CHECK(b.size() >= qvusb::kVhciHeaderLength);
      const uint8_t* h = b.data();
      const uint32_t command = be32(h), seqnum = be32(h + 4);
      const int32_t status = int32_t(be32(h + 20));
      if (command == qvusb::kVhciRetUnlink) {
        CHECK(b.size() == qvusb::kVhciHeaderLength);
        CHECK(status == 0 || status == -ECONNRESET);
        if (ambiguous) continue;
        CHECK(unlinks.count(seqnum) && unlinksAnswered.insert(seqnum).second);
        auto target = submits.find(unlinks[seqnum]);
        if (status == -ECONNRESET) {
          CHECK(target != submits.end() && !target->second.answered);
          target->second.cancelled = true;
        } else {
          CHECK(status == 0);
        }
        continue;
      }
      CHECK(command == qvusb::kVhciRetSubmit);
      auto s = submits.find(seqnum);
      CHECK(s != submits.end() && !s->second.answered && !s->second.cancelled);
      s->second.answered = true;
      const uint32_t actual = be32(h + 24), packets = be32(h + 32);
      CHECK(actual <= s->second.length);
      CHECK(packets == s->second.packets);
      const std::size_t data = s->second.in ? actual : 0;
      CHECK(b.size() == qvusb::kVhciHeaderLength + data + std::size_t(packets) * 16);
      uint64_t sum = 0;
      for (uint32_t i = 0; i < packets; ++i) sum += be32(&b[qvusb::kVhciHeaderLength + data + 16 * i + 8]);
      if (packets) CHECK(sum == actual);
      if (data) onData(seqnum, std::span<const uint8_t>(&b[qvusb::kVhciHeaderLength], data));
    }
  }
  void check(std::deque<qvusb::KernelOutput> out) {
    check(std::move(out), [](uint32_t, std::span<const uint8_t>) {});
  }
};


}  // namespace fuzzmodel
