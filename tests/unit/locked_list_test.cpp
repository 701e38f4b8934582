#include "runtime/locked_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Item = std::unique_ptr<int>;

// Long enough that a correct wake-up always arrives in time on a loaded machine; a lost wake-up
// shows as a failed wait instead of a hung test.
constexpr auto kWakeTimeout = 5s;
// Time given to consumer threads to reach their wait before items are appended. A consumer that
// is late merely finds the items already there, which cannot make a test fail.
constexpr auto kSettle = 100ms;

// A consumer in the shape every queue worker of the server has: pop until a null item.
std::vector<int> consumeUntilStop(LockedList<Item>& list) {
  std::vector<int> seen;
  while (Item item = list.pop()) seen.push_back(*item);
  return seen;
}

int popValue(LockedList<Item>& queue) {
  Item item = queue.pop();
  return item ? *item : -1;
}

// After a lost wake-up, wakes the threads still blocked in pop or waitUntilEmpty so that a failing
// test ends instead of hanging: a clear signals `drained`, an append to the empty list `nonEmpty`
// (the null item stops a consumer).
template <typename... Futures>
void unstick(LockedList<Item>& queue, Futures&... blocked) {
  for (int i = 0; i < 300; ++i) {
    if ((... && (blocked.wait_for(0s) == std::future_status::ready))) return;
    queue.clearFree();
    std::this_thread::sleep_for(5ms);
    queue.append(nullptr);
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<int> contents(LockedList<Item>& list) {
  std::vector<int> values;
  list.forEach(nullptr, [&](const Item& item) { values.push_back(item ? *item : -1); }, false);
  return values;
}

TEST(LockedListQueue, AppendWakesABlockedConsumer) {
  LockedList<Item> queue;
  auto consumer = std::async(std::launch::async, [&] { return popValue(queue); });
  std::this_thread::sleep_for(kSettle);
  queue.append(std::make_unique<int>(42));
  const bool woken = consumer.wait_for(kWakeTimeout) == std::future_status::ready;
  if (!woken) unstick(queue, consumer);
  ASSERT_TRUE(woken) << "consumer was not woken";
  EXPECT_EQ(consumer.get(), 42);
  EXPECT_TRUE(queue.empty());
}

TEST(LockedListQueue, ItemsComeOutInAppendOrder) {
  LockedList<Item> queue;
  for (int i = 1; i <= 5; ++i) queue.append(std::make_unique<int>(i));
  queue.append(nullptr);
  EXPECT_EQ(consumeUntilStop(queue), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(LockedListQueue, NullItemStopsConsumerAndLeavesLaterItemsQueued) {
  LockedList<Item> queue;
  queue.append(std::make_unique<int>(1));
  queue.append(nullptr);
  queue.append(std::make_unique<int>(2));
  queue.append(std::make_unique<int>(3));

  EXPECT_EQ(consumeUntilStop(queue), std::vector<int>{1});
  EXPECT_EQ(contents(queue), (std::vector<int>{2, 3}));
  // The owning list frees what is still queued when it goes away (checked by the sanitizer build).
}

// Two items appended under one lock hold signal `nonEmpty` only once (the list was empty only for
// the first). The consumer that wakes must pass the signal on, or the second consumer sleeps
// while an item waits for it.
TEST(LockedListQueue, TwoBlockedConsumersBothGetABurstOfTwo) {
  LockedList<Item> queue;
  auto first = std::async(std::launch::async, [&] { return popValue(queue); });
  auto second = std::async(std::launch::async, [&] { return popValue(queue); });
  std::this_thread::sleep_for(kSettle);

  queue.withLock([](LockedList<Item>::Chain& chain) {
    chain.append(std::make_unique<int>(1));
    chain.append(std::make_unique<int>(2));
  });

  const bool firstDone = first.wait_for(kWakeTimeout) == std::future_status::ready;
  const bool secondDone = second.wait_for(kWakeTimeout) == std::future_status::ready;
  if (!firstDone || !secondDone) unstick(queue, first, second);
  ASSERT_TRUE(firstDone && secondDone) << "an item was stranded while a consumer slept";
  const int a = first.get();
  const int b = second.get();
  EXPECT_EQ(a + b, 3);
  EXPECT_NE(a, b);
}

TEST(LockedListQueue, TwoConsumersUnderLoadLoseAndDuplicateNothing) {
  constexpr int kItems = 20000;
  LockedList<Item> queue;
  auto c1 = std::async(std::launch::async, [&] { return consumeUntilStop(queue); });
  auto c2 = std::async(std::launch::async, [&] { return consumeUntilStop(queue); });
  for (int i = 0; i < kItems; ++i) {
    queue.append(std::make_unique<int>(i));
    if (i % 64 == 0) std::this_thread::yield();  // let the queue run empty now and then
  }
  queue.append(nullptr);
  queue.append(nullptr);

  const bool done1 = c1.wait_for(kWakeTimeout * 2) == std::future_status::ready;
  const bool done2 = c2.wait_for(kWakeTimeout * 2) == std::future_status::ready;
  if (!done1 || !done2) unstick(queue, c1, c2);
  ASSERT_TRUE(done1 && done2) << "a consumer slept while items were queued";
  std::vector<int> seen1 = c1.get();
  std::vector<int> seen2 = c2.get();

  std::vector<int> counts(kItems, 0);
  for (const auto* seen : {&seen1, &seen2}) {
    for (size_t i = 1; i < seen->size(); ++i)
      EXPECT_LT((*seen)[i - 1], (*seen)[i]) << "a consumer saw items out of order";
    for (int v : *seen) ++counts[v];
  }
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(counts[i], 1) << "item " << i;
  EXPECT_TRUE(queue.empty());
}

TEST(LockedListQueue, WaitUntilEmptyReturnsOnlyAfterTheLastPop) {
  LockedList<Item> queue;
  for (int i = 0; i < 3; ++i) queue.append(std::make_unique<int>(i));
  // Counted before each pop, so a waiter woken by the last pop always reads 3, and one woken early
  // reads less.
  std::atomic<int> popsStarted{0};

  auto waiter = std::async(std::launch::async, [&] {
    queue.waitUntilEmpty();
    return popsStarted.load();
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout) << "returned while items were queued";

  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(20ms);  // an early wake-up would be seen between pops
    ++popsStarted;
    Item item = queue.pop();
  }
  const bool drained = waiter.wait_for(kWakeTimeout) == std::future_status::ready;
  if (!drained) unstick(queue, waiter);
  ASSERT_TRUE(drained) << "drained was never signalled";
  EXPECT_EQ(waiter.get(), 3);
}

TEST(LockedListQueue, WaitUntilEmptyOnAnEmptyListReturnsAtOnce) {
  LockedList<Item> queue;
  auto waiter = std::async(std::launch::async, [&] { queue.waitUntilEmpty(); });
  const bool drained = waiter.wait_for(kWakeTimeout) == std::future_status::ready;
  if (!drained) unstick(queue, waiter);
  ASSERT_TRUE(drained);
}

TEST(LockedListClear, ClearWithHandsOverEveryItemInOrderAndWakesADrainWaiter) {
  LockedList<Item> queue;
  for (int i = 1; i <= 3; ++i) queue.append(std::make_unique<int>(i));
  auto waiter = std::async(std::launch::async, [&] { queue.waitUntilEmpty(); });
  std::this_thread::sleep_for(kSettle);

  std::vector<Item> taken;
  queue.clearWith([&](Item&& item) { taken.push_back(std::move(item)); });

  const bool drained = waiter.wait_for(kWakeTimeout) == std::future_status::ready;
  if (!drained) unstick(queue, waiter);
  ASSERT_TRUE(drained) << "drained was not signalled";
  ASSERT_EQ(taken.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*taken[i], i + 1);
  EXPECT_TRUE(queue.empty());
}

TEST(LockedListClear, ClearWithOnAnEmptyListCallsNothingAndLeavesItUsable) {
  LockedList<Item> queue;
  int calls = 0;
  queue.clearWith([&](Item&&) { ++calls; });
  EXPECT_EQ(calls, 0);
  queue.append(std::make_unique<int>(7));
  EXPECT_EQ(*queue.pop(), 7);
}

TEST(LockedListClear, ClearFreeDestroysOwnedItems) {
  LockedList<std::shared_ptr<int>> list;
  auto watched = std::make_shared<int>(5);
  list.append(watched);
  list.append(watched);
  ASSERT_EQ(watched.use_count(), 3);
  list.clearFree();
  EXPECT_EQ(watched.use_count(), 1);
  EXPECT_TRUE(list.empty());
}

struct ForEachCase {
  const char* name;
  bool withMatch;  // match: even values only
  bool firstOnly;
  std::vector<int> expected;
};

void PrintTo(const ForEachCase& c, std::ostream* os) { *os << c.name; }

class LockedListForEach : public ::testing::TestWithParam<ForEachCase> {};

TEST_P(LockedListForEach, VisitsWhatTheModeSelects) {
  const ForEachCase& c = GetParam();
  LockedList<Item> list;
  for (int v : {1, 2, 3, 4, 5, 6}) list.append(std::make_unique<int>(v));

  std::vector<int> visited;
  auto action = [&](const Item& item) { visited.push_back(*item); };
  if (c.withMatch)
    list.forEach([](const Item& item) { return *item % 2 == 0; }, action, c.firstOnly);
  else
    list.forEach(nullptr, action, c.firstOnly);

  EXPECT_EQ(visited, c.expected);
  EXPECT_EQ(list.count(), 6u) << "forEach must not change the list";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LockedListForEach,
    ::testing::Values(ForEachCase{"All", false, false, {1, 2, 3, 4, 5, 6}},
                      ForEachCase{"FirstOnly", false, true, {1}},
                      ForEachCase{"Matching", true, false, {2, 4, 6}},
                      ForEachCase{"FirstMatching", true, true, {2}}),
    [](const ::testing::TestParamInfo<ForEachCase>& info) { return info.param.name; });

TEST(LockedListForEachEdges, EmptyListCallsNothingInAnyMode) {
  LockedList<Item> list;
  int matches = 0;
  int actions = 0;
  auto match = [&](const Item&) {
    ++matches;
    return true;
  };
  auto action = [&](const Item&) { ++actions; };
  for (bool firstOnly : {false, true}) {
    list.forEach(nullptr, action, firstOnly);
    list.forEach(match, action, firstOnly);
  }
  EXPECT_EQ(matches, 0);
  EXPECT_EQ(actions, 0);
}

TEST(LockedListForEachEdges, FirstMatchingWithNoMatchCallsNoAction) {
  LockedList<Item> list;
  for (int v : {1, 3, 5}) list.append(std::make_unique<int>(v));
  int actions = 0;
  list.forEach([](const Item& item) { return *item % 2 == 0; }, [&](const Item&) { ++actions; },
               true);
  EXPECT_EQ(actions, 0);
}

TEST(LockedListRegistry, RemoveIfUnlinksMatchesInOrderAndAppendGoesToTheEnd) {
  LockedList<Item> registry;
  for (int v : {1, 2, 3, 4, 5}) registry.append(std::make_unique<int>(v));

  std::vector<Item> removed;
  const std::size_t n = registry.withLock([&](LockedList<Item>::Chain& chain) {
    std::size_t count = chain.removeIf([](const Item& item) { return *item % 2 == 1; },
                                       [&](Item&& item) { removed.push_back(std::move(item)); });
    chain.append(std::make_unique<int>(9));
    return count;
  });

  EXPECT_EQ(n, 3u);
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(*removed[0], 1);
  EXPECT_EQ(*removed[1], 3);
  EXPECT_EQ(*removed[2], 5);
  EXPECT_EQ(contents(registry), (std::vector<int>{2, 4, 9}));
}

TEST(LockedListRegistry, RemoveIfThatEmptiesTheListWakesADrainWaiter) {
  LockedList<Item> registry;
  for (int v : {1, 2}) registry.append(std::make_unique<int>(v));
  auto waiter = std::async(std::launch::async, [&] { registry.waitUntilEmpty(); });
  std::this_thread::sleep_for(kSettle);

  registry.withLock([](LockedList<Item>::Chain& chain) {
    return chain.removeIf([](const Item&) { return true; });
  });
  const bool drained = waiter.wait_for(kWakeTimeout) == std::future_status::ready;
  if (!drained) unstick(registry, waiter);
  ASSERT_TRUE(drained) << "drained was not signalled";
  EXPECT_TRUE(registry.empty());
}

TEST(LockedListRegistry, ChainAppendOnAnEmptyListWakesAConsumer) {
  LockedList<Item> queue;
  auto consumer = std::async(std::launch::async, [&] { return popValue(queue); });
  std::this_thread::sleep_for(kSettle);
  queue.withLock([](LockedList<Item>::Chain& chain) { chain.append(std::make_unique<int>(8)); });
  const bool woken = consumer.wait_for(kWakeTimeout) == std::future_status::ready;
  if (!woken) unstick(queue, consumer);
  ASSERT_TRUE(woken) << "consumer was not woken";
  EXPECT_EQ(consumer.get(), 8);
}

TEST(LockedListRegistry, FindReturnsTheFirstMatch) {
  LockedList<Item> registry;
  for (int v : {10, 21, 31}) registry.append(std::make_unique<int>(v));
  const int found = registry.withLock([](LockedList<Item>::Chain& chain) {
    Item* hit = chain.find([](const Item& item) { return *item % 2 == 1; });
    return hit ? **hit : -1;
  });
  EXPECT_EQ(found, 21);
}

}  // namespace
}  // namespace qv
