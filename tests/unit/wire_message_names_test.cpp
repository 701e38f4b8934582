// Message type names: every type has one, no two types share one, and numbers that are no type
// have none.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/wire/message_names.hpp"

namespace {

TEST(MessageTypeName, EveryTypeHasItsOwnNameAndOtherNumbersNone) {
  std::map<std::string, int> seen;
  int named = 0;
  for (int type = 0; type < 256; ++type) {
    const char* name = qv::messageTypeName(std::uint8_t(type));
    if (!name) continue;
    ++named;
    EXPECT_STRNE(name, "") << type;
    auto [at, fresh] = seen.emplace(name, type);
    EXPECT_TRUE(fresh) << "types " << at->second << " and " << type << " are both \"" << name << "\"";
  }
  EXPECT_EQ(named, 80) << "the protocol has 80 message types";
  struct Case {
    qv::MessageType type;
    const char* name;
  } cases[] = {
      {qv::MessageType::Hello, "hello"},
      {qv::MessageType::ErrorText, "notice"},
      {qv::MessageType::BindReply, "bind reply"},
      {qv::MessageType::BulkReply, "bulk reply"},
      {qv::MessageType::ForwardById, "forward by id"},
  };
  for (const Case& c : cases) EXPECT_STREQ(qv::messageTypeName(c.type), c.name);
  for (int none : {3, 4, 5, 6, 8, 38, 43, 44, 46, 52, 53, 58, 92, 255}) EXPECT_EQ(qv::messageTypeName(std::uint8_t(none)), nullptr) << none;
}

}  // namespace
