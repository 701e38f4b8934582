// The packet reader's re-framing: reads that line up with the peer's packets succeed, whole or a
// leading part and then exactly the rest; any other read fails and loses the packet.

#include "relay/packet_reader.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace qv {
namespace {

// A queue of packets as the link would hand them over; a missing packet ends the stream.
struct Feed {
  std::deque<Packet> packets;
  int taken = 0;
  void add(const std::string& bytes) { packets.push_back(std::make_unique<std::vector<std::uint8_t>>(bytes.begin(), bytes.end())); }
  std::function<Packet()> next() {
    return [this] {
      ++taken;
      if (packets.empty()) return Packet();
      Packet p = std::move(packets.front());
      packets.pop_front();
      return p;
    };
  }
};

TEST(PacketReader, ReadsThatLineUpWithThePacketsSucceedAndOthersFail) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    std::vector<std::size_t> reads;
    std::vector<ssize_t> results;
    std::string bytes;  // what the successful reads delivered, in order
  } cases[] = {
      {"whole packets", {"prefix..", "body"}, {8, 4}, {8, 4}, "prefix..body"},
      {"a prefix, then exactly the rest", {"prefix..body"}, {8, 4, 3}, {8, 4, 0}, "prefix..body"},
      {"a prefix, then less than the rest", {"prefix..body", "next"}, {8, 3, 4}, {8, -1, 4}, "prefix..next"},
      {"a prefix, then more than the rest", {"prefix..body", "next"}, {8, 5, 4}, {8, -1, 4}, "prefix..next"},
      {"more than the packet", {"abc", "defg"}, {4, 4}, {-1, 4}, "defg"},
      {"end of stream", {}, {8}, {0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed;
    for (const auto& p : c.packets) feed.add(p);
    PacketReader reader;
    std::string got;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      std::string buffer(c.reads[i], '\0');
      const ssize_t n = reader.read(buffer.data(), buffer.size(), feed.next());
      EXPECT_EQ(n, c.results[i]) << "read " << i;
      if (n > 0) got += buffer.substr(0, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, c.bytes);
    EXPECT_FALSE(reader.hasPending());
  }
}

TEST(PacketReader, APendingPacketIsFinishedBeforeTheNextIsTaken) {
  Feed feed;
  feed.add(std::string(200 * 1024, 'x') + "end");
  feed.add("second");
  PacketReader reader;
  std::string head(8, '\0');
  ASSERT_EQ(reader.read(head.data(), head.size(), feed.next()), 8);
  EXPECT_EQ(reader.pendingLeft(), 200u * 1024 + 3 - 8);
  EXPECT_EQ(feed.taken, 1);
  std::string rest(reader.pendingLeft(), '\0');
  ASSERT_EQ(reader.read(rest.data(), rest.size(), feed.next()), static_cast<ssize_t>(rest.size()));
  EXPECT_EQ(feed.taken, 1);  // the rest came from the pending packet
  EXPECT_EQ(rest.substr(rest.size() - 3), "end");
  std::string second(6, '\0');
  ASSERT_EQ(reader.read(second.data(), second.size(), feed.next()), 6);
  EXPECT_EQ(second, "second");
}

}  // namespace
}  // namespace qv
