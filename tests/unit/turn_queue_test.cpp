// The turn queue: items handled inline by their producer or by the consumer keep one order, and
// the stop marker waits for an item handled inline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/turn_queue.hpp"

namespace {

using namespace std::chrono_literals;

// Drives the queue through its turn protocol: a successful tryTakeTurn or a take that yields an
// item is paired with a later endTurn or pushFrontAndEndTurn. The first test steps through this on
// one thread, the second sets a consumer thread against a producer that holds the turn.
TEST(TurnQueue, TheTurnIsFreeOnlyWithNothingQueuedAndNobodyHandling) {
  qv::TurnQueue<std::unique_ptr<int>> q;
  ASSERT_TRUE(q.tryTakeTurn());
  EXPECT_FALSE(q.tryTakeTurn()) << "two holders of one turn";
  q.append(std::make_unique<int>(1));
  q.endTurn();
  EXPECT_FALSE(q.tryTakeTurn()) << "an item waits: a producer would overtake it";
  auto first = q.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  EXPECT_FALSE(q.tryTakeTurn()) << "the consumer holds the turn with its item";
  q.endTurn();
  EXPECT_TRUE(q.tryTakeTurn());
  q.endTurn();
}

TEST(TurnQueue, WhatTheHolderLeavesGoesFirstAndTheStopWaitsForIt) {
  qv::TurnQueue<std::unique_ptr<int>> q;
  std::vector<int> order;
  std::mutex orderLock;
  ASSERT_TRUE(q.tryTakeTurn());
  std::thread consumer([&] {
    // A null item ends the loop, so the stop marker gets no endTurn call.
    while (auto item = q.take()) {
      {
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(*item);
      }
      q.endTurn();
    }
  });
  q.append(std::make_unique<int>(2));
  q.append(nullptr);
  // Gives the consumer time to take 2 too early, if the held turn did not block it.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<std::mutex> guard(orderLock);
    EXPECT_TRUE(order.empty()) << "the consumer took an item while the turn was held";
  }
  // The queue becomes 1, 2, null, so the consumer records both numbers before it stops.
  q.pushFrontAndEndTurn(std::make_unique<int>(1));
  consumer.join();
  // Read without orderLock: the join has ended the only other user.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  q.waitUntilIdle();
  EXPECT_TRUE(q.empty());
}

}  // namespace
