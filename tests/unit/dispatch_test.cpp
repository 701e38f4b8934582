// The handler table as start-up fills it.

#include <gtest/gtest.h>

#include <set>

#include "net/dispatch.hpp"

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

}  // namespace
