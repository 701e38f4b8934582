// The relay switch of the wire layer: one byte at 33, any non-zero value meaning on, and a switch
// without it leaving the server's reader failed.

#include <gtest/gtest.h>

#include "net/wire/relay_switch.hpp"

namespace {

TEST(WireRelaySwitch, OneByteAnyNonZeroValueMeaningOn) {
  for (bool on : {true, false}) {
    auto m = qv::proto::encodeRelaySwitch(on);
    EXPECT_EQ(m->type(), 75);
    ASSERT_EQ(m->payloadLength(), 1u);
    EXPECT_EQ(m->data()[33], on ? 1 : 0);
    qv::PayloadReader reader(*m);
    EXPECT_EQ(qv::proto::readRelaySwitch(reader), on);
    EXPECT_FALSE(reader.failed());
  }
  qv::Message seven(qv::MessageType::RelaySwitch, 1);
  seven.data()[33] = 7;
  qv::PayloadReader sevenReader(seven);
  EXPECT_TRUE(qv::proto::readRelaySwitch(sevenReader));

  qv::Message empty(qv::MessageType::RelaySwitch, 0);
  qv::PayloadReader emptyReader(empty);
  EXPECT_FALSE(qv::proto::readRelaySwitch(emptyReader));
  EXPECT_TRUE(emptyReader.failed());
}

}  // namespace
