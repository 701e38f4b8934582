// The handler table as start-up fills it, and what the dispatch loop does with a handler's result.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/dispatch.hpp"
#include "pair_connection.hpp"
#include "test_support.hpp"

namespace {

using qv::MessageType;

// The request types of the protocol's list; every other type value has no handler.
TEST(HandlerTable, HoldsAHandlerForEachRequestTypeAndNoOther) {
  const std::set<unsigned> requests = {0,  2,  9,  10, 13, 15, 18, 20, 22, 25, 26, 28, 30, 33, 35, 36,
                                       40, 42, 45, 47, 48, 50, 51, 54, 56, 59, 61, 62, 63, 64, 66, 68,
                                       69, 70, 72, 74, 75, 77, 78, 80, 81, 83, 84, 85, 87, 88, 89, 91};
  qv::clearHandlers();
  qv::registerHandlers();
  std::set<unsigned> handled;
  for (unsigned type = 0; type < 256; ++type)
    if (qv::handlerFor(std::uint8_t(type))) handled.insert(type);
  qv::clearHandlers();
  EXPECT_EQ(handled, requests);
}

// What a stand-in handler of type 68 does with the message it gets.
enum class Outcome { Done, TakenOver, ClaimedButLeft };

std::mutex kept_lock;
std::vector<qv::MessagePtr> kept;  // messages a handler took over
Outcome outcome = Outcome::Done;

bool standIn(std::uint16_t, qv::MessagePtr& m) {
  switch (outcome) {
    case Outcome::Done:
      return true;
    case Outcome::TakenOver: {
      std::lock_guard<std::mutex> guard(kept_lock);
      kept.push_back(std::move(m));
      return false;
    }
    case Outcome::ClaimedButLeft:
      return false;
  }
  return true;
}

class DispatchResult : public qvtest::PairConnectionTest {
 protected:
  void SetUp() override {
    PairConnectionTest::SetUp();
    qv::registerHandlers();
    qv::setHandler(MessageType::NoOperation, standIn);
    kept.clear();
  }
  void TearDown() override {
    PairConnectionTest::TearDown();
    kept.clear();
  }
};

// A handler that returns false owns the message from then on; one that returns false but left
// the message with the dispatcher is a fault the log names. Either way the next message follows.
TEST_F(DispatchResult, FalseMeansTheHandlerOwnsTheMessage) {
  const std::string fault = "LOG_ERR Error, the handler of message type 68 kept no hold of its message";
  struct Case {
    Outcome outcome;
    std::size_t kept;
    int faultLines;
  } cases[] = {
      {Outcome::Done, 0, 0},
      {Outcome::TakenOver, 1, 0},
      {Outcome::ClaimedButLeft, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.outcome));
    kept.clear();
    outcome = c.outcome;
    qvtest::LogCapture log;
    int peer;
    connect(&peer);
    qv::Message noop(MessageType::NoOperation, 0), echo(MessageType::Echo, 0);
    noop.data()[5] = 0x5c;
    send(peer, noop);
    send(peer, echo);
    // Handled in arrival order: the echo reply comes after the stand-in has run.
    ASSERT_TRUE(receive(peer, MessageType::EchoReply));
    std::lock_guard<std::mutex> guard(kept_lock);
    ASSERT_EQ(kept.size(), c.kept);
    if (c.kept) {
      EXPECT_EQ(kept[0]->data()[5], 0x5c);  // untouched by the dispatcher
    }
    EXPECT_EQ(log.count(fault), c.faultLines) << log.text();
  }
}

}  // namespace
